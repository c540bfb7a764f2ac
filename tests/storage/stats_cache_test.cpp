// The cache's statistics: snapshots of the figures and counters, the reset
// of the period counters, and the statistics file written by its timer.
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/test_util.h"
#include "core/storage/cache.h"
#include "core/storage/pool_persistent.h"
#include "core/storage/pool_temporary.h"
#include "core/storage/stats.h"
#include "storage/fake_storage.h"

namespace kuvcore {
namespace {

using kuvtest::FakeStorage;
using kuvtest::HandleSegment;
using Group = Cache::Statistics::StatsGroup;

constexpr uint64_t kFourGiB = uint64_t{4} << 30;

std::vector<std::string> ReadLines(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::vector<std::string> lines;
  std::string line;
  while (std::getline(in, line)) lines.push_back(line);
  return lines;
}

// Whether text has the form of a row stamp: "2011-01-01 00:05:00.007".
bool IsStamp(const std::string& text) {
  const std::string form = "dddd-dd-dd dd:dd:dd.ddd";
  if (text.size() != form.size()) return false;
  for (size_t i = 0; i < form.size(); ++i)
    if (form[i] == 'd' ? (text[i] < '0' || text[i] > '9') : text[i] != form[i]) return false;
  return true;
}

// Keeps the rows it is given.
class RowCapture : public StatsConsumer {
 public:
  void OnThreadStart() override {}
  void OnThreadEnd() override {}
  void BeginSnapshot() override {}
  void EndSnapshot() override {}
  void WriteHeader(const wchar_t* const*, unsigned) override {}
  void WriteRow(const uint64_t* values, unsigned count) override {
    rows.emplace_back(values, values + count);
  }
  std::vector<std::vector<uint64_t>> rows;
};

// Place of a counter of a group among the counters, and its column in a row.
size_t Idx(unsigned group, int counter) { return group * kStatsGroupCounters + counter; }
size_t Col(unsigned group, int counter) { return kStatsFigures + Idx(group, counter); }

class CacheStatsTest : public ::testing::Test {
 protected:
  void Make(uint32_t periodMs, bool enabled = true) {
    CacheConfig c;
    c.SetCacheMaxSize(64);
    c.SetPoolPersistentMinSize(1);
    c.SetPoolTemporalMinSize(1);
    c.SetStatisticsEnabled(enabled);
    c.SetStatisticsFile(Wide(file_));
    c.SetStatisticsSnapshotTime(periodMs);
    cache_ = std::make_unique<Cache>(&data_, &temp_, c, kFourGiB);
  }
  void Close() {
    segs_.clear();
    pools_.clear();
    cache_.reset();
  }
  void TearDown() override { Close(); }
  HandleSegment* AddSegment(bool session, uint32_t kind) {
    Pool* p = session ? static_cast<Pool*>(cache_->CreateSessionPool())
                      : static_cast<Pool*>(cache_->CreatePersistentPool());
    EXPECT_NE(p, nullptr);
    pools_.emplace_back(p);
    segs_.push_back(std::make_unique<HandleSegment>(p, kind));
    return segs_.back().get();
  }
  static void PinUnpin(HandleSegment* seg, Extent* e) {
    ASSERT_NE(seg->PinHandle(e, false), nullptr);
    seg->GetPool()->Unpin(e);
  }
  static String Wide(const std::string& narrow) {
    std::wstring w(narrow.begin(), narrow.end());
    return String(w.c_str());
  }

  kuvtest::TempDir dir_;
  std::string file_ = dir_.File("statistics.log");
  FakeStorage data_;
  FakeStorage temp_;
  std::unique_ptr<Cache> cache_;
  std::vector<std::unique_ptr<Pool>> pools_;
  std::vector<std::unique_ptr<HandleSegment>> segs_;
};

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

TEST_F(CacheStatsTest, SnapshotsTakenWhilePinningLoseNoEvent) {
  Make(0);
  HandleSegment* seg = AddSegment(false, kKindBitmap);
  const int kThreads = 4;
  const int kPins = 3000;
  std::vector<Extent*> handles;
  for (int i = 0; i < kThreads; ++i) handles.push_back(seg->NewHandle());

  uint32_t counters[kStatsGroups * kStatsGroupCounters];
  std::atomic<int> running{kThreads};
  uint64_t requests = 0, kindRequests = 0;
  std::thread collector([&] {
    bool last = false;
    while (!last) {
      last = running.load() == 0;  // one more snapshot after the pinning ends
      CacheStats s;
      s.counters = counters;
      cache_->CollectStats(s);
      requests += counters[Idx(0, Group::NumRequests)];
      kindRequests += counters[Idx(kKindBitmap, Group::NumRequests)];
    }
  });
  std::vector<std::thread> pinners;
  for (int t = 0; t < kThreads; ++t)
    pinners.emplace_back([&, t] {
      for (int i = 0; i < kPins; ++i) PinUnpin(seg, handles[t]);
      --running;
    });
  for (auto& p : pinners) p.join();
  collector.join();
  EXPECT_EQ(requests, uint64_t{kThreads} * kPins);
  EXPECT_EQ(kindRequests, uint64_t{kThreads} * kPins);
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

// The timer writes rows while the database is open; closing writes the row
// of the last interval, so every pin is in some row, and nothing follows.
TEST_F(CacheStatsTest, TimerRowsReachTheFileAndCountEveryPin) {
  Make(2);
  HandleSegment* seg = AddSegment(false, kKindBitmap);
  Extent* e = seg->NewHandle();
  int pins = 0;
  // A row being written while the handle was made may still miss it: wait
  // for three rows after this point so at least two see the handle.
  const size_t before = ReadLines(file_).size();
  auto rowsInFile = [&] { return ReadLines(file_).size() >= before + 3; };
  for (int i = 0; i < 20000 && !rowsInFile(); ++i) {
    PinUnpin(seg, e);
    ++pins;
    usleep(200);
  }
  ASSERT_TRUE(rowsInFile());
  for (int i = 0; i < 50; ++i, ++pins) PinUnpin(seg, e);  // just before the close
  Close();
  const std::vector<std::string> lines = ReadLines(file_);
  ASSERT_GE(lines.size(), 3u);
  EXPECT_EQ(lines[0].rfind("Time;PhysicalMemory;", 0), 0u);

  uint64_t requests = 0;
  size_t withHandle = 0;
  for (size_t l = 1; l < lines.size(); ++l) {
    const std::string& line = lines[l];
    ASSERT_EQ(line.back(), ';') << line;
    std::vector<std::string> fields;
    size_t start = 0;
    for (size_t p; (p = line.find(';', start)) != std::string::npos; start = p + 1)
      fields.push_back(line.substr(start, p - start));
    ASSERT_EQ(fields.size(), kStatsColumns + 1) << line;
    EXPECT_TRUE(IsStamp(fields[0])) << fields[0];
    for (size_t f = 1; f < fields.size(); ++f)
      ASSERT_TRUE(!fields[f].empty() && fields[f].find_first_not_of("0123456789") == std::string::npos)
          << line;
    EXPECT_EQ(fields[1], std::to_string(4096u * 1024));
    // The handle's total persists from row to row until the close drops it.
    const std::string& extents = fields[1 + Col(kKindBitmap, Group::NumTotalExtents)];
    EXPECT_TRUE(extents == "0" || extents == "1") << extents;
    withHandle += extents == "1" ? 1 : 0;
    requests += std::stoull(fields[1 + Col(0, Group::NumRequests)]);
  }
  EXPECT_EQ(requests, static_cast<uint64_t>(pins));
  EXPECT_GE(withHandle, 2u);
  usleep(10000);
  EXPECT_EQ(ReadLines(file_).size(), lines.size());
}

}  // namespace
}  // namespace kuvcore
