// Bitmap element operations: set, reset, test, minimum, maximum, next with
// its statuses, growth from level to level, the check and the dump, and
// random operations against a std::set model at levels 0 to 3.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <random>
#include <string>

#include "index/bitmap_test_env.h"

namespace kuvtest {
namespace {

using kuvcore::Extent;

// Level 0 keeps a lone element in the node, so the second distinct element forces level 1. There
// an oid is split into a base, oid / 32, and a bit, oid % 32, stored as a pair of base and 32-bit
// word. Set and Reset return whether the bit changed, so repeating either yields false and leaves
// the count alone.
TEST(BitmapOpsTest, LevelZeroThenLevelOneAt100And140) {
  BitmapEnv e;
  Bitmap* bm = e.bm.get();
  uint64_t id = bm->Create();
  EXPECT_TRUE(bm->Set_NoLock(id, 100));
  EXPECT_FALSE(bm->Set_NoLock(id, 100));
  EXPECT_EQ(bm->Count(id), 1u);
  EXPECT_EQ(LevelOf(bm, id), 0);
  EXPECT_TRUE(bm->Set_NoLock(id, 140));
  EXPECT_EQ(LevelOf(bm, id), 1);
  // 100 = 3 * 32 + 4 and 140 = 4 * 32 + 12, hence bit 4 under base 3 and bit 12 under base 4.
  uint32_t bits = 0;
  ASSERT_TRUE(bm->GetBaseBits(id, 3, bits));
  EXPECT_EQ(bits, 1u << 4);
  ASSERT_TRUE(bm->GetBaseBits(id, 4, bits));
  EXPECT_EQ(bits, 1u << 12);
  EXPECT_TRUE(bm->Reset_NoLock(id, 140));
  EXPECT_FALSE(bm->Reset_NoLock(id, 140));
  EXPECT_EQ(bm->Count(id), 1u);
  ASSERT_TRUE(bm->GetBaseBits(id, 4, bits));  // the zero pair stays
  EXPECT_EQ(bits, 0u);
  // Two root entries stand against a count of one: entries count stored pairs, not elements. The
  // minimum and maximum must therefore step over pairs whose bits are zero, or base 4 would be
  // taken for the maximum.
  EXPECT_EQ(RootEntries(bm, id), 2u);
  EXPECT_EQ(bm->Min_NoLock(id), 100u);
  EXPECT_EQ(bm->Max_NoLock(id), 100u);
  EXPECT_TRUE(bm->Check(id));
  EXPECT_EQ(e.Pinned(), 0u);
}

// An emptied bitmap keeps the level it reached. At level 0 Next can tell at once that nothing is
// there and says kEmpty; at level 1 it walks zero pairs to the end and says kNoNext. Callers must
// accept both as "no element".
TEST(BitmapOpsTest, EmptyBitmapsAtLevelZeroAndOne) {
  BitmapEnv e;
  Bitmap* bm = e.bm.get();
  uint64_t a = bm->Create();
  int status;
  bm->Next(a, 0, false, status);
  EXPECT_EQ(status, Bitmap::kEmpty);
  ASSERT_TRUE(bm->Set_NoLock(a, 77));
  EXPECT_TRUE(bm->Reset_NoLock(a, 77));
  EXPECT_EQ(bm->Count(a), 0u);
  bm->Next(a, 0, false, status);
  EXPECT_EQ(status, Bitmap::kEmpty);
  EXPECT_EQ(bm->Min_NoLock(a), Bitmap::kNone);

  uint64_t b = bm->Create();
  ASSERT_TRUE(bm->Set_NoLock(b, 10));
  ASSERT_TRUE(bm->Set_NoLock(b, 1000));
  ASSERT_TRUE(bm->Reset_NoLock(b, 10));
  ASSERT_TRUE(bm->Reset_NoLock(b, 1000));
  EXPECT_EQ(bm->Min_NoLock(b), Bitmap::kNone);
  EXPECT_EQ(bm->Max_NoLock(b), Bitmap::kNone);
  bm->Next(b, 0, false, status);
  EXPECT_EQ(status, Bitmap::kNoNext);
  // With the third argument true the starting oid must itself be an element, so its absence is
  // reported ahead of the lack of a successor.
  bm->Next(b, 0, true, status);
  EXPECT_EQ(status, Bitmap::kNotContained);
}

TEST(BitmapOpsTest, NextStatuses) {
  BitmapEnv e;
  Bitmap* bm = e.bm.get();
  uint64_t one = bm->Create();
  ASSERT_TRUE(bm->Set_NoLock(one, 40));
  uint64_t two = bm->Create();
  ASSERT_TRUE(bm->Set_NoLock(two, 33));
  ASSERT_TRUE(bm->Set_NoLock(two, 64));
  // Here must demands that from is an element, and next is compared only for kFound. Bitmap one
  // stays at level 0, while two holds 33 (base 1, bit 1) and 64 (base 2, bit 0) at level 1.
  // Starting at 33 thus has to cross into the next cluster, and starting at 31 begins in a base
  // that has no pair.
  struct Case {
    uint64_t id;
    uint64_t from;
    bool must;
    int status;
    uint64_t next;
  } cases[] = {
      {two, 5, false, Bitmap::kFound, 33},   {two, 33, false, Bitmap::kFound, 64},
      {two, 64, false, Bitmap::kNoNext, 0},  {two, 31, false, Bitmap::kFound, 33},
      {two, 33, true, Bitmap::kFound, 64},   {two, 34, true, Bitmap::kNotContained, 0},
      {two, 5000, true, Bitmap::kNotContained, 0},
      {two, uint64_t{1} << 40, false, Bitmap::kNoNext, 0},
      {one, 39, false, Bitmap::kFound, 40},  {one, 40, false, Bitmap::kNoNext, 0},
      {one, 40, true, Bitmap::kNoNext, 0},   {one, 39, true, Bitmap::kNotContained, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.from);
    // A value outside the table's expectations, so that a path which forgets to write the status
    // fails the comparison.
    int status = 99;
    uint64_t r = bm->Next(c.id, c.from, c.must, status);
    EXPECT_EQ(status, c.status);
    if (c.status == Bitmap::kFound) {
      EXPECT_EQ(r, c.next);
    }
  }
}

TEST(BitmapOpsTest, OidsBeyond37BitsAreRefusedNotAliased) {
  BitmapEnv e;
  Bitmap* bm = e.bm.get();
  // Bases are 32 bits wide and each covers 32 oids, which gives 37 bits of oid. Cut to 32 bits,
  // the base of 2^37 + 5 would be 0, and the oid would turn into 5.
  const uint64_t big = (uint64_t{1} << 37) + 5;
  for (int level = 0; level <= 1; ++level) {
    uint64_t id = bm->Create();
    if (level == 1) {
      ASSERT_TRUE(bm->Set_NoLock(id, 5000));
      ASSERT_TRUE(bm->Set_NoLock(id, 9000));
    }
    uint64_t before = bm->Count(id);
    errno = 0;
    EXPECT_FALSE(bm->Set_NoLock(id, big));
    EXPECT_EQ(errno, 12);
    EXPECT_EQ(bm->Count(id), before);
    EXPECT_EQ(LevelOf(bm, id), level);
    // Oid 5 is what a truncated base would have set, so this catches aliasing that the unchanged
    // count alone would not explain.
    EXPECT_FALSE(bm->Test_NoLock(id, 5));
    EXPECT_FALSE(bm->Test_NoLock(id, big));
    EXPECT_FALSE(bm->Reset_NoLock(id, big));
  }
  // The all-ones base ends every cluster walk: its oids are refused too,
  // else a walk would stop short of them.
  const uint64_t last = (uint64_t{1} << 37) - 33;
  uint64_t id = bm->Create();
  EXPECT_TRUE(bm->Set_NoLock(id, 64));
  EXPECT_TRUE(bm->Set_NoLock(id, last));
  errno = 0;
  // The last accepted oid, 2^37 - 33, is bit 31 of base 0xFFFFFFFE. One more is bit 0 of base
  // 0xFFFFFFFF, the reserved end mark, which the two cluster calls below must refuse as well.
  EXPECT_FALSE(bm->Set_NoLock(id, last + 1));
  EXPECT_EQ(errno, 12);
  EXPECT_FALSE(bm->AddCluster_NoLock(id, 0xFFFFFFFFu, 1));
  EXPECT_FALSE(bm->SetCluster(id, 0xFFFFFFFFu, 1));
  EXPECT_EQ(bm->Max_NoLock(id), last);
  EXPECT_EQ(Elements(bm, id), (std::vector<uint64_t>{64, last}));
}

// Returns n bases in ascending order, provided first + (n - 1) * step stays within 32 bits; beyond
// that the unsigned arithmetic would wrap and break the order.
std::vector<uint32_t> Bases(uint32_t n, uint32_t step, uint32_t first = 0) {
  std::vector<uint32_t> v;
  for (uint32_t i = 0; i < n; ++i) v.push_back(first + i * step);
  return v;
}

// An L1 block holds at most 8189 pairs, so one more base makes the root split by key, base / 8189.
// With step 3 the old bases end at 24564, key 2, and 30000 has key 3: four entries. With step 8189
// each base has its own key, more than the 4094 entries of a level-2 root, so level 2 is skipped;
// grouping keys 0 to 8188 by 4094 leaves three entries.
TEST(BitmapOpsTest, GrowthFromAFullL1Root) {
  BitmapEnv e;
  Bitmap* bm = e.bm.get();
  struct Case {
    uint32_t step;      // spacing of the 8189 bases
    uint32_t newBase;   // the base that does not fit
    int level;          // level reached
    uint32_t entries;   // root entries after the growth
  } cases[] = {
      {3, 30000, 2, 4},          // keys 0..2 of the old bases, then 3
      {8189, 1, 3, 3},           // 8189 distinct level-2 keys: straight to level 3
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.step);
    std::vector<uint32_t> bases = Bases(8189, c.step);
    uint64_t id = FromBases(bm, bases);
    ASSERT_EQ(LevelOf(bm, id), 1);
    ASSERT_EQ(RootEntries(bm, id), 8189u);
    // A cluster it already holds does not expand it.
    ASSERT_TRUE(bm->Set_NoLock(id, uint64_t{bases[100]} * 32 + 7));
    ASSERT_EQ(LevelOf(bm, id), 1);
    ASSERT_TRUE(bm->Set_NoLock(id, uint64_t{c.newBase} * 32));
    EXPECT_EQ(LevelOf(bm, id), c.level);
    EXPECT_EQ(RootEntries(bm, id), c.entries);
    // 8189 original elements, the extra bit in a held cluster, and the one that caused the growth.
    EXPECT_EQ(bm->Count(id), 8191u);
    EXPECT_TRUE(bm->Check(id));
    Model m;
    for (uint32_t b : bases) m.insert(uint64_t{b} * 32);
    m.insert(uint64_t{bases[100]} * 32 + 7);
    m.insert(uint64_t{c.newBase} * 32);
    EXPECT_EQ(Elements(bm, id), ToVector(m));
    EXPECT_EQ(e.Pinned(), 0u);
  }
}

TEST(BitmapOpsTest, FullLevel2RootBecomesLevel3) {
  BitmapEnv e;
  Bitmap* bm = e.bm.get();
  // 8189 bases under exactly 4094 level-2 keys.
  std::vector<uint32_t> bases;
  for (uint32_t k = 0; k < 4094; ++k) {
    bases.push_back(k * 8189);
    bases.push_back(k * 8189 + 1);
  }
  // The pairs give 8188 bases; base 2 makes it 8189, a full L1 root. It goes in at index 2,
  // between 1 and 8189, to keep the list ascending.
  bases.insert(bases.begin() + 2, 2);
  uint64_t id = FromBases(bm, bases);
  ASSERT_EQ(RootEntries(bm, id), 8189u);
  // Base 3 falls under the existing key 0, so the growth to level 2 adds no key and leaves the
  // root exactly full at 4094 entries.
  ASSERT_TRUE(bm->AddCluster_NoLock(id, 3, 1));
  ASSERT_EQ(LevelOf(bm, id), 2);
  ASSERT_EQ(RootEntries(bm, id), 4094u);
  // Key 4094 is the first that the full root has no room for. At level 3 it is grouped as 4094 /
  // 4094 = 1, beside group 0 with all the older keys. The word 0x80000000 is bit 31, which
  // explains the + 31 in the expected maximum.
  ASSERT_TRUE(bm->AddCluster_NoLock(id, 4094 * 8189, 0x80000000u));
  EXPECT_EQ(LevelOf(bm, id), 3);
  EXPECT_EQ(RootEntries(bm, id), 2u);
  EXPECT_TRUE(bm->Check(id));
  EXPECT_EQ(bm->Count(id), 8191u);
  EXPECT_EQ(bm->Max_NoLock(id), uint64_t{4094} * 8189 * 32 + 31);
  EXPECT_TRUE(bm->Test_NoLock(id, uint64_t{4093} * 8189 * 32 + 32));
  EXPECT_TRUE(bm->BuddyMem::Check());
}

TEST(BitmapOpsTest, CheckReportsAWrongCount) {
  BitmapEnv e;
  Bitmap* bm = e.bm.get();
  uint64_t id = bm->Create();
  for (uint64_t x : {1u, 2u, 300u}) ASSERT_TRUE(bm->Set_NoLock(id, x));
  // Only the stored count is altered; the three elements stay. Check must recount them and print
  // the counted 3 before the stored 7.
  Extent* ext;
  bm->PinNode(id, true, ext)->SetCount(7);
  bm->UnpinNode(ext);
  testing::internal::CaptureStdout();
  EXPECT_FALSE(bm->Check(id));
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "\n3 7\n");
}

TEST(BitmapOpsTest, DumpShowsEachLevel) {
  BitmapEnv e;
  Bitmap* bm = e.bm.get();
  uint64_t a = bm->Create();
  ASSERT_TRUE(bm->Set_NoLock(a, 0x41));
  uint64_t b = bm->Create();
  ASSERT_TRUE(bm->Set_NoLock(b, 100));
  ASSERT_TRUE(bm->Set_NoLock(b, 140));
  char buf[256] = {};
  // The stream is buffered, so buf is complete only after fclose; comparing earlier could see a
  // partial dump.
  FILE* f = fmemopen(buf, sizeof buf, "w");
  bm->Dump(a, f);
  bm->Dump(b, f);
  std::fclose(f);
  // Numbers after the header are hexadecimal: oid 0x41 prints as 41, and the words 1 << 4 and 1 <<
  // 12 as 10 and 1000. The 2 after the bracket is the number of pairs.
  EXPECT_STREQ(buf, "L=0, N=1\n = 41\nL=1, N=2\n<2: 3:10 4:1000>\n");
}

// Random set and reset against a std::set, starting from bitmaps already at
// levels 0 to 3, with a structure check and a pin balance after every step.
TEST(BitmapOpsTest, RandomOperationsMatchAModelAtEveryLevel) {
  BitmapEnv e(4);
  Bitmap* bm = e.bm.get();
  std::mt19937_64 rng(20240611);
  // Each start must land on its level: no bases stay at 0, 300 fit one L1 block, 8190 exceed its
  // 8189 pairs, and 8190 distinct keys also exceed the 4094 entries of level 2.
  struct Start {
    int level;
    std::vector<uint32_t> bases;
    uint64_t span;  // oids of the random steps
    int steps;
  } starts[] = {
      {0, {}, 64, 300},
      {1, Bases(300, 5), 1u << 14, 600},
      {2, Bases(8190, 2), 8190u * 64, 400},
      {3, Bases(8190, 8189), uint64_t{8189} * 8190 * 32, 400},
  };
  for (const Start& s : starts) {
    SCOPED_TRACE(s.level);
    // The word has bits 0 and 16 set, matching the two oids the model receives for each base.
    uint64_t id = FromBases(bm, s.bases, 0x00010001u);
    Model m;
    for (uint32_t b : s.bases) {
      m.insert(uint64_t{b} * 32);
      m.insert(uint64_t{b} * 32 + 16);
    }
    ASSERT_EQ(LevelOf(bm, id), s.level);
    for (int step = 0; step < s.steps; ++step) {
      uint64_t x = rng() % s.span;
      // Near existing elements half of the time, so that resets hit.
      if (!m.empty() && (rng() & 1)) {
        auto it = m.lower_bound(x);
        // With x above the largest element, lower_bound gives end; the model is known to be
        // non-empty, so stepping back is valid. Adding 0 to 2 then yields the element itself or a
        // close neighbour.
        if (it == m.end()) --it;
        x = *it + (rng() % 3);
      }
      int op = static_cast<int>(rng() % 3);
      if (op == 0) {
        ASSERT_EQ(bm->Set_NoLock(id, x), m.insert(x).second) << x;
      } else if (op == 1) {
        ASSERT_EQ(bm->Reset_NoLock(id, x), m.erase(x) == 1) << x;
      } else {
        ASSERT_EQ(bm->Test_NoLock(id, x), m.count(x) == 1) << x;
        int status;
        uint64_t next = bm->Next(id, x, false, status);
        auto it = m.upper_bound(x);
        if (it == m.end()) {
          // Only kFound is excluded, since the status for "nothing further" depends on the level
          // and on whether the bitmap is empty.
          ASSERT_NE(status, Bitmap::kFound);
        } else {
          ASSERT_EQ(status, Bitmap::kFound);
          ASSERT_EQ(next, *it);
        }
      }
      ASSERT_TRUE(bm->Check(id));
      ASSERT_EQ(bm->Count(id), m.size());
      ASSERT_EQ(e.Pinned(), 0u);
      ASSERT_GE(LevelOf(bm, id), s.level);  // levels never fall
    }
    EXPECT_EQ(bm->Min_NoLock(id), m.empty() ? Bitmap::kNone : *m.begin());
    EXPECT_EQ(bm->Max_NoLock(id), m.empty() ? Bitmap::kNone : *m.rbegin());
    EXPECT_EQ(Elements(bm, id), ToVector(m));
  }
  EXPECT_TRUE(bm->BuddyMem::Check());
}

}  // namespace
}  // namespace kuvtest
