// The cache's statistics: snapshots of the figures and counters, the reset
// of the period counters and the statistics file (written by the timer
// thread and taken beside pinning threads: in cache_threads_test.cpp).
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "storage/cache_env.h"

namespace kuvcore {
namespace {

TEST_F(CacheStatsTest, PeriodCountersStartAgainWhileTotalsPersist) {
  Make(0);
  HandleSegment* bitmaps = AddSegment(false, kKindBitmap);
  HandleSegment* trees = AddSegment(true, kKindBTree);
  std::vector<Extent*> b, t;
  for (int i = 0; i < 3; ++i) b.push_back(bitmaps->NewHandle());
  for (int i = 0; i < 2; ++i) t.push_back(trees->NewHandle());
  for (Extent* e : b) PinUnpin(bitmaps, e);  // three loads
  PinUnpin(bitmaps, b[0]);                   // a hit
  for (Extent* e : t) PinUnpin(trees, e);
  ASSERT_NE(bitmaps->PinHandle(b[1], false), nullptr);  // stays pinned

  RowCapture rows;
  cache_->WriteStats(rows);
  cache_->WriteStats(rows);  // nothing happened in between
  ASSERT_EQ(rows.rows.size(), 2u);
  const std::vector<uint64_t>& r1 = rows.rows[0];
  const std::vector<uint64_t>& r2 = rows.rows[1];
  ASSERT_EQ(r1.size(), kStatsColumns);

  // Figures: physical and free memory, frames, extents, loads.
  EXPECT_EQ(r1[0], 4096u * 1024);
  EXPECT_EQ(r1[1], 4096u * 1024 - 524288);
  EXPECT_EQ(r1[2], 5u * 64);
  EXPECT_EQ(r1[3], 3u * 64);
  EXPECT_EQ(r1[4], 2u * 64);
  EXPECT_EQ(r1[5], 5u * 64);

  struct Expect {
    unsigned group;
    int counter;
    uint64_t first;
  };
  const Expect firstRow[] = {
      {0, Group::NumRequests, 5},     {kKindBitmap, Group::NumRequests, 5},
      {0, Group::NumHits, 2},         {kKindBitmap, Group::NumRead, 3},
      {0, Group::NumRequestsTmp, 2},  {kKindBTree, Group::NumReadTmp, 2},
      {kKindBTree, Group::NumRequests, 0},
  };
  const Expect totals[] = {
      {kKindBitmap, Group::NumTotalExtents, 3}, {kKindBitmap, Group::NumTotalPins, 1},
      {kKindBitmap, Group::NumTotalCached, 3},  {kKindBTree, Group::NumTotalExtentsTmp, 2},
      {0, Group::NumTotalExtents, 3},           {0, Group::NumTotalExtentsTmp, 2},
  };
  for (const Expect& e : firstRow) EXPECT_EQ(r1[Col(e.group, e.counter)], e.first) << e.group << "/" << e.counter;
  for (const Expect& e : totals) {
    EXPECT_EQ(r1[Col(e.group, e.counter)], e.first) << e.group << "/" << e.counter;
    EXPECT_EQ(r2[Col(e.group, e.counter)], e.first) << e.group << "/" << e.counter;
  }
  // Every period counter of every group is back to 0; the figures, read and
  // write included, are not reset.
  const int period[] = {Group::NumRequests,    Group::NumHits,    Group::NumRead,
                        Group::NumWritten,     Group::NumRequestsTmp, Group::NumHitsTmp,
                        Group::NumReadTmp,     Group::NumWrittenTmp};
  for (unsigned g = 0; g < kStatsGroups; ++g)
    for (int c : period) EXPECT_EQ(r2[Col(g, c)], 0u) << g << "/" << c;
  for (unsigned i = 0; i < kStatsFigures; ++i) EXPECT_EQ(r2[i], r1[i]) << i;
  bitmaps->GetPool()->Unpin(b[1]);
}

TEST_F(CacheStatsTest, WithoutStatisticsSnapshotsHoldOnlyTheFigures) {
  Make(1, false);
  HandleSegment* seg = AddSegment(false, kKindBitmap);
  PinUnpin(seg, seg->NewHandle());
  RowCapture rows;
  cache_->WriteStats(rows);
  ASSERT_EQ(rows.rows.size(), 1u);
  EXPECT_EQ(rows.rows[0][5], 64u);
  for (unsigned i = kStatsFigures; i < kStatsColumns; ++i) EXPECT_EQ(rows.rows[0][i], 0u) << i;
  Close();
  EXPECT_TRUE(ReadLines(file_).empty());  // no file either
}

TEST_F(CacheStatsTest, APeriodOfZeroWritesAHeaderAtEachOpeningAndNoRows) {
  for (int opening = 0; opening < 2; ++opening) {
    Make(0);
    HandleSegment* seg = AddSegment(false, kKindBitmap);
    PinUnpin(seg, seg->NewHandle());
    Close();
  }
  std::vector<std::string> lines = ReadLines(file_);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].rfind("Time;PhysicalMemory;FreeMemory;Cache;", 0), 0u);
  EXPECT_EQ(lines[1], lines[0]);
}

}  // namespace
}  // namespace kuvcore
