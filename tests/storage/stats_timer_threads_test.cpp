// The statistics timer thread: the sleep between snapshots, the row written
// at stop, and a stop that ends a long sleep.
#include <unistd.h>

#include <atomic>
#include <cstdint>

#include <gtest/gtest.h>

#include "core/storage/stats.h"
#include "core/storage/stats_timer.h"

namespace kuvcore {
namespace {

// Records the calls it gets from a timer; rows must come inside a snapshot.
class RecordingConsumer : public StatsConsumer {
 public:
  void OnThreadStart() override { ++starts; }
  void OnThreadEnd() override { ++ends; }
  void BeginSnapshot() override {
    if (inside.exchange(true)) misplaced = true;
    ++begins;
  }
  void EndSnapshot() override {
    if (!inside.exchange(false)) misplaced = true;
    ++endsSnapshot;
  }
  void WriteHeader(const wchar_t* const*, unsigned) override { misplaced = true; }
  void WriteRow(const uint64_t* values, unsigned count) override {
    if (!inside || count != 1 || values[0] != static_cast<uint64_t>(rows + 1)) misplaced = true;
    ++rows;
  }
  std::atomic<int> starts{0}, ends{0}, begins{0}, endsSnapshot{0}, rows{0};
  std::atomic<bool> inside{false}, misplaced{false};
};

// Writes rows 1, 2, 3, ...
class CountingProducer : public StatsProducer {
 public:
  void WriteStats(StatsConsumer& consumer) override {
    uint64_t v = ++calls;
    consumer.WriteRow(&v, 1);
  }
  std::atomic<int> calls{0};
};

// Wait for a condition another thread brings about; a generous bound keeps
// a broken build from hanging.
template <typename F>
bool WaitFor(F f) {
  for (int i = 0; i < 20000; ++i) {
    if (f()) return true;
    usleep(1000);
  }
  return false;
}

std::atomic<int> g_sleeps{0};
std::atomic<int> g_block_at{0};
// Returns at once, except the g_block_at-th sleep, which lasts until the
// timer is asked to stop.
void GateSleep(const StatsTimer& timer, uint32_t) {
  if (++g_sleeps == g_block_at.load())
    while (!timer.IsStopRequested()) usleep(500);
}

TEST(StatsTimerTest, FinishWaitsForTheSleepAndWritesExactlyOneMoreRow) {
  g_sleeps = 0;
  g_block_at = 3;
  RecordingConsumer consumer;
  CountingProducer producer;
  StatsTimer timer(&consumer, 1000);
  timer.SetProducer(&producer);
  timer.SetSleep(&GateSleep);
  timer.Start();
  ASSERT_TRUE(WaitFor([] { return g_sleeps.load() == 3; }));
  // Two intervals are done and the third is asleep.
  EXPECT_EQ(consumer.rows, 2);
  timer.Finish();
  EXPECT_EQ(consumer.rows, 3);
  EXPECT_EQ(g_sleeps, 3);
  EXPECT_EQ(consumer.starts, 1);
  EXPECT_EQ(consumer.ends, 1);
  // Each row in its snapshot, and one empty snapshot at the end.
  EXPECT_EQ(consumer.begins, 4);
  EXPECT_EQ(consumer.endsSnapshot, 4);
  EXPECT_FALSE(consumer.misplaced);
  // Nothing comes after the stop.
  usleep(5000);
  EXPECT_EQ(consumer.rows, 3);
}

TEST(StatsTimerTest, WithoutAConsumerNothingIsCalled) {
  g_sleeps = 0;
  g_block_at = 2;
  CountingProducer producer;
  StatsTimer timer(1000);
  timer.SetProducer(&producer);
  timer.SetSleep(&GateSleep);
  timer.Start();
  ASSERT_TRUE(WaitFor([] { return g_sleeps.load() == 2; }));
  timer.Finish();
  EXPECT_EQ(producer.calls, 0);
}

// Real sleeps: a period of a second or more is slept, not skipped or cut
// short by a wrapped product, and a stop ends it at once with the row of
// that interval.
TEST(StatsTimerTest, LongPeriodsAreSleptAndAStopEndsThem) {
  for (uint32_t period : {1000u, 4294968u, 4294967295u}) {
    RecordingConsumer consumer;
    CountingProducer producer;
    StatsTimer timer(&consumer, period);
    timer.SetProducer(&producer);
    timer.Start();
    ASSERT_TRUE(WaitFor([&] { return consumer.starts.load() == 1; }));
    usleep(30000);
    EXPECT_EQ(consumer.rows, 0) << period;
    timer.Finish();
    EXPECT_LE(consumer.rows, 1) << period;
    EXPECT_EQ(consumer.ends, 1) << period;
    EXPECT_FALSE(consumer.misplaced) << period;
  }
}

// The timer's own destructor stops a thread nobody finished.
TEST(StatsTimerTest, DestroyingARunningTimerJoinsIt) {
  RecordingConsumer consumer;
  CountingProducer producer;
  {
    StatsTimer timer(&consumer, 1);
    timer.SetProducer(&producer);
    timer.Start();
    ASSERT_TRUE(WaitFor([&] { return consumer.rows.load() >= 3; }));
  }
  const int rows = consumer.rows;
  EXPECT_EQ(consumer.ends, 1);
  usleep(5000);
  EXPECT_EQ(consumer.rows, rows);
  EXPECT_FALSE(consumer.misplaced);
}

}  // namespace
}  // namespace kuvcore
