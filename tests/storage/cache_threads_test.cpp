// The cache beside several threads: walks over the registry while sessions
// come and go, snapshots taken while threads pin, and the rows its timer
// thread writes.
#include <unistd.h>

#include <atomic>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "storage/cache_env.h"

namespace kuvcore {
namespace {

// Walks over the registry run while sessions come and go: a pool is never
// called once it has started to go.
TEST_F(CacheTest, WalksNeverReachAPoolBeingDestroyed) {
  Make(64, 1, 1);
  std::unique_ptr<PoolPersistent> p(cache_->CreatePersistentPool());
  HandleSegment ps(p.get(), kKindBitmap);
  Fill(&ps, 4);
  std::atomic<bool> stop{false};
  std::thread walker([&] {
    while (!stop) {
      cache_->Flush();
      cache_->PreLoad();
      cache_->UpdateBasicStatistics();
    }
  });
  std::vector<std::thread> sessions;
  for (int t = 0; t < 4; ++t)
    sessions.emplace_back([&] {
      for (int i = 0; i < 200; ++i) {
        std::unique_ptr<PoolTemporary> s(cache_->CreateSessionPool());
        ASSERT_NE(s, nullptr);
        HandleSegment ss(s.get(), kKindBitmap);
        Fill(&ss, 2);
      }
    });
  for (auto& t : sessions) t.join();
  stop = true;
  walker.join();
  EXPECT_EQ(cache_->CountPools(), 1u);
  EXPECT_EQ(cache_->GetGrantedFrames(), p->GetFramesHeld());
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
