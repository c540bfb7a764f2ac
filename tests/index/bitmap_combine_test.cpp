// Bitmap combination: cluster writes, union, intersection and difference
// (new bitmap, limited, in place on persistent and temporary stores) against
// a model, copies between stores and the common-element search.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <iterator>
#include <map>
#include <random>
#include <string>

#include "index/bitmap_test_env.h"

namespace kuvtest {
namespace {

Model Apply(int op, const Model& a, const Model& b) {
  Model r;
  if (op == Bitmap::kUnion) {
    std::set_union(a.begin(), a.end(), b.begin(), b.end(), std::inserter(r, r.end()));
  } else if (op == Bitmap::kIntersection) {
    std::set_intersection(a.begin(), a.end(), b.begin(), b.end(), std::inserter(r, r.end()));
  } else {
    std::set_difference(a.begin(), a.end(), b.begin(), b.end(), std::inserter(r, r.end()));
  }
  return r;
}

// The lowest clusters whole, then the highest elements of the last one.
Model Limit(const Model& m, uint64_t limit) {
  std::map<uint64_t, std::vector<uint64_t>> clusters;
  for (uint64_t x : m) clusters[x >> 5].push_back(x);
  Model r;
  for (auto& c : clusters) {
    if (limit == 0) break;
    size_t take = std::min<uint64_t>(limit, c.second.size());
    r.insert(c.second.end() - take, c.second.end());
    limit -= take;
  }
  return r;
}

TEST(BitmapClusterWriteTest, AddClusterCountsOnlyNewBitsAndKeepsOnePair) {
  BitmapEnv e;
  Bitmap* bm = e.bm.get();
  uint64_t id = bm->Create();
  ASSERT_TRUE(bm->Set_NoLock(id, 32 * 5 + 1));  // level 0, cluster 5
  EXPECT_TRUE(bm->AddCluster_NoLock(id, 5, 0x6));  // same base: one pair of both
  EXPECT_EQ(LevelOf(bm, id), 1);
  EXPECT_EQ(RootEntries(bm, id), 1u);
  EXPECT_EQ(bm->Count(id), 2u);
  EXPECT_TRUE(bm->AddCluster_NoLock(id, 5, 0x0C));  // 0x4 already held
  EXPECT_EQ(bm->Count(id), 3u);
  EXPECT_FALSE(bm->AddCluster_NoLock(id, 9, 0));
  EXPECT_TRUE(bm->AddCluster_NoLock(id, 2, 0x1));
  EXPECT_TRUE(bm->Check(id));
  EXPECT_EQ(Elements(bm, id), (std::vector<uint64_t>{64, 161, 162, 163}));

  // Set and union from level 0, replacing or merging the element.
  struct Case {
    bool set;
    uint32_t base;
    uint32_t bits;
    uint64_t count;
    uint32_t pairs;
  } cases[] = {{true, 5, 0x10, 1, 1}, {false, 5, 0x10, 2, 1}, {true, 6, 0, 1, 2},
               {false, 4, 0, 1, 2}};
  for (const Case& c : cases) {
    uint64_t x = bm->Create();
    ASSERT_TRUE(bm->Set_NoLock(x, 32 * 5 + 1));
    EXPECT_TRUE(c.set ? bm->SetCluster(x, c.base, c.bits) : bm->UnionCluster(x, c.base, c.bits));
    EXPECT_EQ(LevelOf(bm, x), 1);
    EXPECT_EQ(bm->Count(x), c.count);
    EXPECT_EQ(RootEntries(bm, x), c.pairs);
    EXPECT_TRUE(bm->Check(x));
  }
}

TEST(BitmapCombineTest, SmallCasesOfEveryForm) {
  BitmapEnv e;
  BitmapEnv t(8, true);
  Model a = {1025, 1100}, b = {1100, 5000};
  for (int op = 0; op < 3; ++op) {
    SCOPED_TRACE(op);
    Model want = Apply(op, a, b);
    uint64_t ia = FromModel(e.bm.get(), a), ib = FromModel(e.bm.get(), b);
    uint64_t nid;
    EXPECT_EQ(e.bm->Combine(op, e.bm.get(), ia, e.bm.get(), ib, nid), want.size());
    EXPECT_EQ(Elements(e.bm.get(), nid), ToVector(want));
    for (BitmapEnv* env : {&e, &t}) {
      uint64_t pa = FromModel(env->bm.get(), a);
      uint64_t pb = FromModel(env->bm.get(), b);
      EXPECT_EQ(env->bm->Combine(op, pa, env->bm.get(), pb), want.size());
      EXPECT_EQ(Elements(env->bm.get(), pa), ToVector(want));
      EXPECT_TRUE(env->bm->Check(pa));
    }
  }
  // Persistent in-place intersection keeps the zero pair of cluster 32.
  uint64_t pa = FromModel(e.bm.get(), a), pb = FromModel(e.bm.get(), {1100});
  EXPECT_EQ(e.bm->Combine(Bitmap::kIntersection, pa, e.bm.get(), pb), 1u);
  uint32_t bits = 99;
  EXPECT_TRUE(e.bm->GetBaseBits(pa, 32, bits));
  EXPECT_EQ(bits, 0u);
  // Temporary in-place intersection with an empty B: level 0, count 0.
  uint64_t ta = FromModel(t.bm.get(), a), empty = t.bm->Create();
  EXPECT_EQ(t.bm->Combine(Bitmap::kIntersection, ta, t.bm.get(), empty), 0u);
  EXPECT_EQ(LevelOf(t.bm.get(), ta), 0);
  // Difference with itself zeroes every pair.
  uint64_t self = FromModel(e.bm.get(), a);
  EXPECT_EQ(e.bm->Combine(Bitmap::kDifference, self, e.bm.get(), self), 0u);
  EXPECT_EQ(RootEntries(e.bm.get(), self), 2u);
  EXPECT_TRUE(e.bm->Check(self));
  // Union and intersection with itself change nothing.
  for (int op : {Bitmap::kUnion, Bitmap::kIntersection}) {
    uint64_t s = FromModel(t.bm.get(), a);
    EXPECT_EQ(t.bm->Combine(op, s, t.bm.get(), s), 2u);
    EXPECT_EQ(Elements(t.bm.get(), s), ToVector(a));
  }
  EXPECT_EQ(e.Pinned(), 0u);
  EXPECT_EQ(t.Pinned(), 0u);
}

TEST(BitmapCombineTest, LimitKeepsLowClustersAndTheHighestOfTheLast) {
  BitmapEnv e;
  Bitmap* bm = e.bm.get();
  uint64_t a = FromModel(bm, {1024, 1025, 1026});
  uint64_t b = FromModel(bm, {1024, 1025, 1026, 5000});
  uint64_t r = Bitmap::DoCombine_NoLock(Bitmap::kIntersection, bm, bm, a, bm, b, 1);
  EXPECT_EQ(Elements(bm, r), (std::vector<uint64_t>{1026}));

  std::mt19937_64 rng(5);
  Model ma, mb;
  for (int i = 0; i < 3000; ++i) ma.insert(rng() % 20000), mb.insert(rng() % 20000);
  uint64_t ia = FromModel(bm, ma), ib = FromModel(bm, mb);
  for (int op = 0; op < 3; ++op) {
    Model full = Apply(op, ma, mb);
    for (uint32_t limit : {1u, 7u, 31u, 32u, 33u, 500u, uint32_t(full.size()), uint32_t(full.size() + 9)}) {
      SCOPED_TRACE(limit);
      uint64_t id = Bitmap::DoCombine_NoLock(op, bm, bm, ia, bm, ib, limit);
      ASSERT_EQ(Elements(bm, id), ToVector(Limit(full, limit)));
      ASSERT_TRUE(bm->Destroy_NoLock(id));
    }
  }
}

// Random operands of several size ratios, in one store and across stores,
// in every form, against the model.
TEST(BitmapCombineTest, RandomOperandsMatchTheModel) {
  BitmapEnv e(6);
  BitmapEnv t(6, true);
  Bitmap other(e.GetPool(), e.GetMngr(), kuvcore::kNoSid);
  ASSERT_TRUE(other.IsOk());
  std::mt19937_64 rng(31337);
  struct Shape {
    size_t na, nb;
    uint64_t spanA, spanB, offsetB;
  } shapes[] = {
      {2000, 2000, 100000, 100000, 0},          // 1:1
      {20000, 20, 1u << 22, 1u << 22, 0},       // 1:1000
      {20, 20000, 1u << 22, 1u << 22, 0},       // 1000:1
      {3000, 3000, 50000, 50000, 60000},        // disjoint ranges
      {1, 400, 64, 1000, 0},                    // a level-0 operand
      {0, 500, 10, 5000, 0},                    // an empty operand
      {300000, 3000, 1u << 24, 1u << 24, 0},    // level 2 against level 1
  };
  for (const Shape& s : shapes) {
    SCOPED_TRACE(s.na);
    Model ma, mb;
    while (ma.size() < s.na) ma.insert(rng() % s.spanA);
    while (mb.size() < s.nb) mb.insert(s.offsetB + rng() % s.spanB);
    uint64_t a = FromModel(e.bm.get(), ma);
    uint64_t bHere = FromModel(e.bm.get(), mb);
    uint64_t bThere = FromModel(&other, mb);
    uint64_t aTemp = FromModel(t.bm.get(), ma);
    uint64_t bTemp = FromModel(t.bm.get(), mb);
    for (int op = 0; op < 3; ++op) {
      SCOPED_TRACE(op);
      Model want = Apply(op, ma, mb);
      uint64_t nid;
      ASSERT_EQ(e.bm->Combine(op, e.bm.get(), a, &other, bThere, nid), want.size());
      ASSERT_EQ(Elements(e.bm.get(), nid), ToVector(want));
      ASSERT_TRUE(e.bm->Check(nid));
      ASSERT_EQ(other.Combine(op, e.bm.get(), a, e.bm.get(), bHere, nid), want.size());
      ASSERT_EQ(Elements(&other, nid), ToVector(want));
      // In place on a persistent store, B in another store.
      uint64_t pa = e.bm->Copy(a, e.bm.get());
      ASSERT_EQ(e.bm->Combine(op, pa, &other, bThere), want.size());
      ASSERT_TRUE(e.bm->Check(pa));
      ASSERT_EQ(Elements(e.bm.get(), pa), ToVector(want));
      // In place on a temporary store, both ways round.
      uint64_t ta = t.bm->Copy(aTemp, t.bm.get());
      ASSERT_EQ(t.bm->Combine(op, ta, t.bm.get(), bTemp), want.size());
      ASSERT_TRUE(t.bm->Check(ta));
      ASSERT_EQ(Elements(t.bm.get(), ta), ToVector(want));
      Model rev = Apply(op, mb, ma);
      uint64_t tb = t.bm->Copy(bTemp, t.bm.get());
      ASSERT_EQ(t.bm->Combine(op, tb, e.bm.get(), a), rev.size());
      ASSERT_EQ(Elements(t.bm.get(), tb), ToVector(rev));
      ASSERT_EQ(e.Pinned(), 0u);
      ASSERT_EQ(t.Pinned(), 0u);
    }
    // The operands are untouched.
    ASSERT_EQ(Elements(e.bm.get(), a), ToVector(ma));
    ASSERT_EQ(Elements(&other, bThere), ToVector(mb));
  }
  // A missing bitmap is an empty set in the new-bitmap form.
  Model one = {77};
  uint64_t x = FromModel(e.bm.get(), one), nid;
  EXPECT_EQ(e.bm->Combine(Bitmap::kUnion, e.bm.get(), Bitmap::kNone, e.bm.get(), x, nid), 1u);
  EXPECT_EQ(e.bm->Combine(Bitmap::kDifference, e.bm.get(), x, e.bm.get(), Bitmap::kNone, nid), 1u);
  EXPECT_EQ(e.bm->Combine(Bitmap::kIntersection, e.bm.get(), x, e.bm.get(), Bitmap::kNone, nid), 0u);
  EXPECT_TRUE(e.bm->BuddyMem::Check());
  EXPECT_TRUE(t.bm->BuddyMem::Check());
}

// The bitmap's whole structure as text: level, count, every pair (zero
// pairs included) and every block address.
std::string Structure(Bitmap* bm, uint64_t id) {
  FILE* f = std::tmpfile();
  if (f == nullptr) return "no tmpfile";
  bm->Dump(id, f);
  std::string out(static_cast<size_t>(std::ftell(f)), '\0');
  std::rewind(f);
  size_t got = std::fread(&out[0], 1, out.size(), f);
  std::fclose(f);
  out.resize(got);
  return out;
}

std::map<uint32_t, uint32_t> ClustersOf(const Model& m) {
  std::map<uint32_t, uint32_t> c;
  for (uint64_t x : m) c[static_cast<uint32_t>(x >> 5)] |= uint32_t{1} << (x & 31);
  return c;
}

// The combinations keep blocks pinned across clusters and skip ahead; the
// heap must end up exactly as if every cluster had been written on its own.
// Two stores see the same random operations: `fast` runs the combinations,
// `slow` writes the same clusters one call at a time (the order the merge
// walks them in). Blocks, addresses, counts and heap use must agree, and
// both must agree with the model. Operands reach levels 0 to 3.
TEST(BitmapCombineTest, CombinationsWriteTheBlocksSingleWritesWould) {
  BitmapEnv fast(4), slow(4);
  std::mt19937_64 rng(2024);
  const int kSlots = 6;
  std::vector<Model> model(kSlots);
  std::vector<uint64_t> idF(kSlots), idS(kSlots);
  for (int i = 0; i < kSlots; ++i) idF[i] = fast.bm->Create(), idS[i] = slow.bm->Create();
  std::set<int> levels;
  auto replace = [&](int slot, uint64_t f, uint64_t s, Model m) {
    ASSERT_TRUE(fast.bm->Destroy_NoLock(idF[slot]));
    ASSERT_TRUE(slow.bm->Destroy_NoLock(idS[slot]));
    idF[slot] = f, idS[slot] = s, model[slot] = std::move(m);
  };
  for (int step = 0; step < 160; ++step) {
    SCOPED_TRACE(step);
    const int i = static_cast<int>(rng() % kSlots), j = static_cast<int>(rng() % kSlots);
    const int op = static_cast<int>(rng() % 3);
    switch (rng() % 5) {
      case 0: {  // grow a slot: a dense run, a sparse spread or far oids
        const uint64_t kind = rng() % 3;
        const uint64_t start = rng() % 600000, n = 1 + rng() % 6000;
        for (uint64_t k = 0; k < n; ++k) {
          uint64_t x = kind == 0   ? start + rng() % (n * 3)
                       : kind == 1 ? rng() % 800000
                                   : rng() % (kuvcore::bitmap_block::kMaxOid + 1);
          ASSERT_EQ(fast.bm->Set_NoLock(idF[i], x), slow.bm->Set_NoLock(idS[i], x));
          model[i].insert(x);
        }
        break;
      }
      case 1: {  // a new bitmap, limited or not
        const uint32_t limits[] = {0, 0, 1, 40, 5000};
        const uint32_t limit = limits[rng() % 5];
        Model want = Limit(Apply(op, model[i], model[j]), limit ? limit : ~0u);
        uint64_t f = Bitmap::DoCombine_NoLock(op, fast.bm.get(), fast.bm.get(), idF[i],
                                              fast.bm.get(), idF[j], limit);
        uint64_t s = slow.bm->Create();
        for (const auto& c : ClustersOf(want)) ASSERT_TRUE(slow.bm->AddCluster_NoLock(s, c.first, c.second));
        replace(static_cast<int>(rng() % kSlots), f, s, std::move(want));
        break;
      }
      default: {  // in place, i and j possibly the same bitmap
        Model want = Apply(op, model[i], model[j]);
        fast.bm->Combine(op, idF[i], fast.bm.get(), idF[j]);
        const auto a = ClustersOf(model[i]), b = ClustersOf(model[j]);
        if (op == Bitmap::kUnion) {
          for (const auto& c : b) ASSERT_TRUE(slow.bm->UnionCluster(idS[i], c.first, c.second));
        } else {
          for (const auto& c : a) {
            auto in = b.find(c.first);
            uint32_t now = op == Bitmap::kIntersection ? (in == b.end() ? 0 : c.second & in->second)
                                                       : (in == b.end() ? c.second : c.second & ~in->second);
            if (now != c.second) {
              ASSERT_TRUE(slow.bm->SetCluster(idS[i], c.first, now));
            }
          }
        }
        model[i] = std::move(want);
        break;
      }
    }
    for (int k = 0; k < kSlots; ++k) {
      ASSERT_EQ(Structure(fast.bm.get(), idF[k]), Structure(slow.bm.get(), idS[k])) << k;
      ASSERT_EQ(Elements(fast.bm.get(), idF[k]), ToVector(model[k])) << k;
      levels.insert(LevelOf(fast.bm.get(), idF[k]));
    }
    ASSERT_EQ(fast.bm->Bytes(), slow.bm->Bytes());
    ASSERT_EQ(fast.Pinned(), 0u);
  }
  for (int k = 0; k < kSlots; ++k) EXPECT_TRUE(fast.bm->Check(idF[k]));
  EXPECT_TRUE(fast.bm->BuddyMem::Check());
  EXPECT_EQ(levels, (std::set<int>{0, 1, 2, 3}));
}

TEST(BitmapCopyTest, CopiesLiveInTheDestinationHeap) {
  BitmapEnv e;
  BitmapEnv d(8, true);
  Model m;
  for (uint64_t i = 0; i < 9000; ++i) m.insert(i * 40);
  uint64_t src = FromModel(e.bm.get(), m);
  ASSERT_EQ(LevelOf(e.bm.get(), src), 2);
  uint64_t srcBytes = e.bm->BuddyMem::Bytes();
  uint64_t copy = e.bm->Copy(src, d.bm.get());
  EXPECT_EQ(e.bm->BuddyMem::Bytes(), srcBytes);
  EXPECT_GT(d.bm->BuddyMem::Bytes(), srcBytes / 2);  // sized to the entries, not grown
  EXPECT_LE(d.bm->BuddyMem::Bytes(), srcBytes);
  ASSERT_TRUE(e.bm->Destroy_NoLock(src));
  EXPECT_TRUE(d.bm->Check(copy));
  EXPECT_EQ(d.bm->Count(copy), m.size());
  EXPECT_EQ(Elements(d.bm.get(), copy), ToVector(m));

  // Into an existing bitmap: replaced, not merged.
  uint64_t small = FromModel(e.bm.get(), {5, 6});
  EXPECT_EQ(d.bm->Copy(copy, e.bm.get(), small), m.size());
  EXPECT_EQ(Elements(e.bm.get(), small), ToVector(m));
  uint64_t one = FromModel(e.bm.get(), {9});
  EXPECT_EQ(e.bm->Copy(one, e.bm.get(), small), 1u);
  EXPECT_EQ(Elements(e.bm.get(), small), (std::vector<uint64_t>{9}));
  // Onto itself: nothing changes.
  EXPECT_EQ(d.bm->Copy(copy, d.bm.get(), copy), m.size());
  EXPECT_EQ(Elements(d.bm.get(), copy), ToVector(m));
  EXPECT_TRUE(d.bm->BuddyMem::Check());
}

TEST(BitmapFindCommonTest, LowestSharedClusterHighestElement) {
  BitmapEnv e;
  Bitmap* bm = e.bm.get();
  uint64_t a = FromModel(bm, {1025, 1030, 1100});
  uint64_t b = FromModel(bm, {1025, 1030});
  uint64_t c = FromModel(bm, {2000, 3000});
  uint64_t big = bm->Create();
  for (uint64_t x = 0; x < 400000; x += 7) ASSERT_TRUE(bm->Set_NoLock(big, x));
  uint64_t far = FromModel(bm, {399994 - 7, 399994 + 1000});
  EXPECT_EQ(bm->FindCommon(a, bm, b), 1030u);
  EXPECT_EQ(bm->FindCommon(a, bm, c), Bitmap::kNone);
  EXPECT_EQ(bm->FindCommon(a, bm, Bitmap::kNone), Bitmap::kNone);
  EXPECT_EQ(bm->FindCommon(big, bm, far), 399987u);
}

}  // namespace
}  // namespace kuvtest
