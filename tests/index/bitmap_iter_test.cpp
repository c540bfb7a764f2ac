// Bitmap cluster iteration: walks from the start and from an oid against a
// model, across children and levels (taller trees included), zero pairs
// skipped, and every pin released when the walk is destroyed.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <utility>

#include "core/base/record.h"
#include "index/bitmap_test_env.h"

namespace kuvtest {
namespace {

using kuvcore::Extent;
using Pairs = std::vector<std::pair<uint32_t, uint32_t>>;

Pairs Walk(Bitmap* bm, uint64_t id) {
  Pairs out;
  Bitmap::Clusters c(bm, id);
  uint32_t bits;
  for (uint32_t b = c.Next_NoLock(bits); b != Bitmap::kNoBase; b = c.Next_NoLock(bits))
    out.emplace_back(b, bits);
  return out;
}

Pairs WalkFrom(Bitmap* bm, uint64_t id, uint64_t from) {
  Pairs out;
  Bitmap::Clusters c(bm, id, from, false);
  uint32_t bits;
  for (uint32_t b = c.Next_NoLock(bits); b != Bitmap::kNoBase; b = c.Next_NoLock(bits))
    out.emplace_back(b, bits);
  return out;
}

// The model's clusters whose base is at least base(from).
Pairs ModelPairs(const Model& m, uint64_t from = 0) {
  std::map<uint32_t, uint32_t> c;
  for (auto it = m.lower_bound(from & ~uint64_t{31}); it != m.end(); ++it)
    c[static_cast<uint32_t>(*it >> 5)] |= 1u << (*it & 31);
  return Pairs(c.begin(), c.end());
}

TEST(BitmapClustersTest, WalksThatAreOverAtOnce) {
  BitmapEnv e;
  Bitmap* bm = e.bm.get();
  uint64_t empty = bm->Create();
  uint64_t zeroed = bm->Create();
  ASSERT_TRUE(bm->Set_NoLock(zeroed, 10));
  ASSERT_TRUE(bm->Set_NoLock(zeroed, 1000));
  ASSERT_TRUE(bm->Reset_NoLock(zeroed, 10));
  ASSERT_TRUE(bm->Reset_NoLock(zeroed, 1000));
  for (uint64_t id : {Bitmap::kNone, empty, zeroed}) {
    Bitmap::Clusters c(bm, id);
    EXPECT_EQ(e.Pinned(), 0u);
    uint32_t bits;
    EXPECT_EQ(c.Next_NoLock(bits), Bitmap::kNoBase);
    EXPECT_FALSE(c.Failed());
  }
  uint64_t some = bm->Create();
  for (uint64_t x : {64u, 100u, 101u, 200u}) ASSERT_TRUE(bm->Set_NoLock(some, x));
  EXPECT_EQ(WalkFrom(bm, some, 201), (Pairs{{6, 1u << 8}}));  // its cluster comes whole
  EXPECT_TRUE(WalkFrom(bm, some, 224).empty());
  EXPECT_TRUE(WalkFrom(bm, some, uint64_t{1} << 40).empty());
}

TEST(BitmapClustersTest, ZeroPairsAreSkippedAndTheStartClusterComesWhole) {
  BitmapEnv e;
  Bitmap* bm = e.bm.get();
  uint64_t id = bm->Create();
  ASSERT_TRUE(bm->SetCluster(id, 3, 0x10));
  ASSERT_TRUE(bm->SetCluster(id, 4, 0));
  ASSERT_TRUE(bm->SetCluster(id, 7, 0x1));
  EXPECT_EQ(Walk(bm, id), (Pairs{{3, 0x10}, {7, 0x1}}));

  uint64_t b = bm->Create();
  for (uint64_t x : {64u, 100u, 101u, 200u}) ASSERT_TRUE(bm->Set_NoLock(b, x));
  EXPECT_EQ(WalkFrom(bm, b, 101), (Pairs{{3, (1u << 4) | (1u << 5)}, {6, 1u << 8}}));

  uint64_t c = bm->Create();
  for (uint64_t x : {3u, 4u, 40u}) ASSERT_TRUE(bm->Set_NoLock(c, x));
  Bitmap::Iterator it(bm, c);
  std::vector<uint64_t> got;
  while (it.NextBit_NoLock()) got.push_back(it.Current());
  EXPECT_EQ(got, (std::vector<uint64_t>{3, 4, 40}));
  EXPECT_EQ(it.Current(), Bitmap::kNone);
  EXPECT_EQ(it.NextBit_NoLock(), 0);

  Bitmap::Iterator from(bm, c, 4);
  ASSERT_TRUE(from.NextBit_NoLock());
  EXPECT_EQ(from.Current(), 4u);
}

// Trees of levels 1 to 3 walked from the start and from oids, including
// oids inside an absent child and beyond every child.
TEST(BitmapClustersTest, WalksMatchTheModelAtEveryLevel) {
  BitmapEnv e(4);
  Bitmap* bm = e.bm.get();
  std::mt19937_64 rng(99);
  struct Shape {
    int level;
    uint32_t clusters;
    uint64_t baseSpan;
  } shapes[] = {{1, 500, 4000}, {2, 9000, 8189u * 40}, {3, 9000, 0xFFFFFFFFu}};
  for (const Shape& s : shapes) {
    SCOPED_TRACE(s.level);
    std::set<uint32_t> baseSet;
    // Leave gaps of whole children: no base from the fifth range of 8189.
    while (baseSet.size() < s.clusters) {
      uint32_t b = static_cast<uint32_t>(rng() % s.baseSpan);
      if (b / 8189 % 5 != 4) baseSet.insert(b);
    }
    uint64_t id = bm->Create();
    Model m;
    for (uint32_t b : baseSet) {
      uint32_t bits = static_cast<uint32_t>(rng());
      if (rng() % 7 == 0) bits = 0;  // zero pairs are skipped
      ASSERT_TRUE(bm->SetCluster(id, b, bits));
      for (int i = 0; i < 32; ++i)
        if (bits & (1u << i)) m.insert(uint64_t{b} * 32 + i);
    }
    ASSERT_EQ(LevelOf(bm, id), s.level);
    EXPECT_EQ(Walk(bm, id), ModelPairs(m));
    EXPECT_EQ(e.Pinned(), 0u);
    std::vector<uint64_t> froms = {0, *m.begin(), *m.rbegin(), *m.rbegin() + 1};
    for (int i = 0; i < 40; ++i) froms.push_back(rng() % (s.baseSpan * 32));
    // Inside an absent child's range.
    froms.push_back(uint64_t{8189} * 4 * 32 + 17);
    froms.push_back(uint64_t{8189} * 9 * 32);
    for (uint64_t from : froms) {
      SCOPED_TRACE(from);
      ASSERT_EQ(WalkFrom(bm, id, from), ModelPairs(m, from));
    }
    EXPECT_EQ(e.Pinned(), 0u);
  }
}

TEST(BitmapClustersTest, PinsAreHeldDuringAWalkAndReleasedAfter) {
  BitmapEnv e(4);
  Bitmap* bm = e.bm.get();
  std::vector<uint32_t> bases;
  for (uint32_t i = 0; i < 8190; ++i) bases.push_back(i * 8189);
  uint64_t id = FromBases(bm, bases);
  ASSERT_EQ(LevelOf(bm, id), 3);
  {
    Bitmap::Clusters c(bm, id);
    uint32_t bits;
    c.Next_NoLock(bits);
    EXPECT_GT(e.Pinned(), 0u);
    EXPECT_LE(e.Pinned(), 3u);  // at most one block per level
  }
  EXPECT_EQ(e.Pinned(), 0u);
  {
    Bitmap::Iterator it(bm, id, uint64_t{8189} * 300 * 32);
    ASSERT_TRUE(it.NextBit_NoLock());
    EXPECT_EQ(it.Current(), uint64_t{8189} * 300 * 32);
  }
  EXPECT_EQ(e.Pinned(), 0u);
}

// Levels above 4 never arise from bases of 32 bits, yet every operation
// must handle them: wrap a level-3 tree in single-entry blocks of key 0.
TEST(BitmapClustersTest, TallerTreesAreWalkedAndChanged) {
  BitmapEnv e(8);
  Bitmap* bm = e.bm.get();
  std::vector<uint32_t> bases;
  Model m;
  for (uint32_t i = 0; i < 8190; ++i) {
    bases.push_back(i * 8189 + (i % 3));
    m.insert(uint64_t{bases.back()} * 32);
  }
  uint64_t id = FromBases(bm, bases);
  ASSERT_EQ(LevelOf(bm, id), 3);
  for (int wrap = 0; wrap < 3; ++wrap) {
    Extent* ne;
    Bitmap::Node* node = bm->PinNode(id, true, ne);
    uint64_t addr;
    Extent* be;
    uint8_t* b = static_cast<uint8_t*>(bm->Alloc(24, addr, be));
    ASSERT_NE(b, nullptr);
    kuvcore::rec::StoreU64(b, 0, 1);
    kuvcore::rec::StoreU64(b, 8, 0);
    kuvcore::rec::StoreU64(b, 16, node->Root());
    bm->UnpinPage(be);
    node->SetRoot(addr);
    node->SetLevel(node->Level() + 1);
    bm->UnpinNode(ne);
  }
  ASSERT_EQ(LevelOf(bm, id), 6);
  ASSERT_TRUE(bm->Check(id));
  EXPECT_EQ(Walk(bm, id), ModelPairs(m));
  for (uint64_t from : {uint64_t{0}, uint64_t{8189} * 32 * 5000 + 3, *m.rbegin() + 1}) {
    ASSERT_EQ(WalkFrom(bm, id, from), ModelPairs(m, from));
  }
  ASSERT_TRUE(bm->Set_NoLock(id, 7));
  m.insert(7);
  ASSERT_TRUE(bm->Reset_NoLock(id, *m.rbegin()));
  m.erase(*m.rbegin());
  EXPECT_TRUE(bm->Check(id));
  EXPECT_EQ(Elements(bm, id), ToVector(m));
  int status;
  EXPECT_EQ(bm->Next(id, 7, false, status), *std::next(m.begin(), 2));
  EXPECT_EQ(bm->Max_NoLock(id), *m.rbegin());
  EXPECT_EQ(e.Pinned(), 0u);
  ASSERT_TRUE(bm->Destroy_NoLock(id));
  EXPECT_EQ(bm->BuddyMem::Bytes(), 0u);
}

}  // namespace
}  // namespace kuvtest

namespace kuvtest {
namespace {

// The element iterator against a model while the bitmap changes between
// steps (sets and resets ahead of and behind the cursor, blocks growing and
// levels rising): every element yielded is a member when yielded, above the
// one before, and every oid that stays a member from the start on and lies
// above the cursor when it is set is yielded.
TEST(BitmapIteratorTest, ChangesBetweenStepsNeverYieldStaleElements) {
  for (int round = 0; round < 6; ++round) {
    SCOPED_TRACE(round);
    BitmapEnv e(16, round % 2 == 1);
    std::mt19937_64 rng(round);
    const uint64_t span = round < 2 ? 5000 : (round < 4 ? 400000 : uint64_t{1} << 26);
    Model m;
    while (m.size() < 3000) m.insert(rng() % span);
    uint64_t id = FromModel(e.bm.get(), m);
    Model kept = m;  // members never removed
    Bitmap::Iterator it(e.bm.get(), id, round == 5 ? span / 2 : 0);
    uint64_t last = 0;
    bool any = false;
    std::vector<uint64_t> yielded;
    while (it.NextBit_NoLock()) {
      const uint64_t x = it.Current();
      ASSERT_TRUE(m.count(x)) << x;
      if (any) {
        ASSERT_GT(x, last);
      }
      last = x, any = true;
      yielded.push_back(x);
      for (int k = static_cast<int>(rng() % 4); k > 0; --k) {
        const uint64_t y = rng() % span;
        if (rng() % 2) {
          e.bm->Set_NoLock(id, y);
          m.insert(y);
        } else {
          e.bm->Reset_NoLock(id, y);
          m.erase(y);
          kept.erase(y);
        }
      }
    }
    EXPECT_FALSE(it.Failed());
    const uint64_t from = round == 5 ? span / 2 : 0;
    for (uint64_t x : kept) {
      if (x >= from) {
        ASSERT_TRUE(std::binary_search(yielded.begin(), yielded.end(), x)) << x;
      }
    }
  }
}

}  // namespace
}  // namespace kuvtest
