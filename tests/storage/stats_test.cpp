// Statistics file format and the statistics timer: the exact header line,
// the row stamp and values, files that cannot be opened, the sleep between
// snapshots and the row written at stop.
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/test_util.h"
#include "core/storage/stats.h"
#include "core/storage/file_stats_consumer.h"
#include "core/storage/stats_timer.h"

namespace kuvcore {
namespace {

std::vector<std::string> ReadLines(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::vector<std::string> lines;
  std::string line;
  while (std::getline(in, line)) lines.push_back(line);
  return lines;
}

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

String Wide(const std::string& narrow) {
  std::wstring w(narrow.begin(), narrow.end());
  return String(w.c_str());
}

// The header line as the file format describes it, built independently of
// the table in the engine.
std::string ExpectedHeader() {
  const char* figures[] = {"PhysicalMemory", "FreeMemory", "Cache", "Data", "Temp", "Read", "Write"};
  const char* counters[] = {"NumRequests",        "NumHits",         "NumRead",
                            "NumWritten",         "NumTotalExtents", "NumTotalPins",
                            "NumTotalCached",     "NumRequestsTmp",  "NumHitsTmp",
                            "NumReadTmp",         "NumWrittenTmp",   "NumTotalExtentsTmp",
                            "NumTotalPinsTmp",    "NumTotalCachedTmp"};
  std::string h = "Time;";
  for (const char* f : figures) h += std::string(f) + ";";
  for (int g = 0; g <= 10; ++g)
    for (const char* c : counters) h += "[Group" + std::to_string(g) + "] " + c + ";";
  return h;
}

TEST(StatsFileTest, HeaderLineIsExactAndEveryOpeningAppendsOne) {
  ASSERT_EQ(kStatsColumns, 161u);
  EXPECT_STREQ(STATS_HEADER[7], L"[Group0] NumRequests");
  EXPECT_STREQ(STATS_HEADER[21], L"[Group1] NumRequests");
  EXPECT_STREQ(STATS_HEADER[160], L"[Group10] NumTotalCachedTmp");

  kuvtest::TempDir dir;
  const std::string path = dir.File("statistics.log");
  for (int opening = 0; opening < 2; ++opening) {
    FileStatsConsumer c(Wide(path));
    ASSERT_TRUE(c.IsOpen());
    EXPECT_TRUE(c.GetFileName() == Wide(path).c_str());
    c.WriteHeader(STATS_HEADER, kStatsColumns);
  }
  std::vector<std::string> lines = ReadLines(path);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], ExpectedHeader());
  EXPECT_EQ(lines[1], lines[0]);
  EXPECT_EQ(ReadAll(path).back(), '\n');
}

int64_t FixedClock() { return 1293840300007;  /* 2011-01-01 00:05:00.007 UTC */ }
int64_t LateClock() { return 946684799999;  /* 1999-12-31 23:59:59.999 UTC */ }

TEST(StatsFileTest, RowsCarryTheLocalStampAndDecimalValues) {
  const char* savedTz = std::getenv("TZ");
  std::string saved = savedTz != nullptr ? savedTz : "";
  setenv("TZ", "UTC0", 1);
  tzset();

  kuvtest::TempDir dir;
  const std::string path = dir.File("s.log");
  {
    FileStatsConsumer c(Wide(path));
    c.SetClock(&FixedClock);
    const uint64_t values[] = {0, 7, 1234567890123ull, 18446744073709551615ull};
    c.WriteRow(values, 4);
    c.SetClock(&LateClock);
    c.WriteRow(values, 1);
    c.WriteRow(values, 0);
    // A full cache row: 162 fields, each followed by ";".
    uint64_t full[kStatsColumns];
    for (unsigned i = 0; i < kStatsColumns; ++i) full[i] = i * 1000u;
    c.WriteRow(full, kStatsColumns);
  }
  std::vector<std::string> lines = ReadLines(path);
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0], "2011-01-01 00:05:00.007;0;7;1234567890123;18446744073709551615;");
  EXPECT_EQ(lines[1], "1999-12-31 23:59:59.999;0;");
  EXPECT_EQ(lines[2], "1999-12-31 23:59:59.999;");
  std::string expect = "1999-12-31 23:59:59.999;";
  for (unsigned i = 0; i < kStatsColumns; ++i) expect += std::to_string(i * 1000u) + ";";
  EXPECT_EQ(lines[3], expect);

  if (savedTz != nullptr) setenv("TZ", saved.c_str(), 1);
  else unsetenv("TZ");
  tzset();
}

// A file that cannot be opened loses its lines without an error; a name
// outside ASCII names the file its UTF-8 bytes name.
TEST(StatsFileTest, UnopenableFilesAreSilentAndNamesAreSystemPaths) {
  kuvtest::TempDir dir;
  const uint64_t values[] = {1, 2};
  const String bad[] = {Wide(dir.path()), Wide(dir.File("missing/s.log")),
                        String(Wide(dir.File("x")).c_str()).Append(L"\xD800")};
  for (const String& name : bad) {
    errno = 0;
    FileStatsConsumer c(name);
    EXPECT_FALSE(c.IsOpen());
    c.WriteHeader(STATS_HEADER, kStatsColumns);
    c.WriteRow(values, 2);
    EXPECT_EQ(errno, 0);
  }
  {
    String name = Wide(dir.path());
    name.Append(L"/stat\u00E9.log");
    FileStatsConsumer c(name);
    ASSERT_TRUE(c.IsOpen());
    c.WriteRow(values, 2);
  }
  EXPECT_EQ(ReadLines(dir.File("stat\xC3\xA9.log")).size(), 1u);
}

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

TEST(StatsTimerTest, PeriodsBecomeValidTimeSpansIn64Bits) {
  struct Case {
    uint64_t ms;
    int64_t sec;
    long nsec;
  };
  const Case cases[] = {
      {0, 0, 0},
      {1, 0, 1000000},
      {999, 0, 999000000},
      {1000, 1, 0},
      {1500, 1, 500000000},
      {4294968, 4294, 968000000},        // x 1000 no longer fits 32 bits
      {4294967295u, 4294967, 295000000},  // the longest period
  };
  for (const Case& c : cases) {
    struct timespec ts = StatsTimer::ToTimespec(c.ms);
    EXPECT_EQ(static_cast<int64_t>(ts.tv_sec), c.sec) << c.ms;
    EXPECT_EQ(ts.tv_nsec, c.nsec) << c.ms;
  }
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
