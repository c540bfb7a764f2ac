// Platform: the statistics snapshot against the system's own reports, and
// local time past 2038.
#include "core/base/platform.h"

#include <sys/resource.h>
#include <sys/time.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

using namespace kuvcore;

namespace {

// Reads rows of the form "MemTotal: 16 kB" as three words, with kB meaning 1024 bytes. The loop
// relies on every row having a unit, so it serves keys that stand before the first row without
// one. A key that is not found gives -1.
int64_t MeminfoBytes(const std::string& key) {
  std::ifstream in("/proc/meminfo");
  std::string k, unit;
  long long v;
  while (in >> k >> v >> unit)
    if (k == key + ":") return static_cast<int64_t>(v) * 1024;
  return -1;
}

// Runs cmd in a shell and takes the first number it prints. -1 means that the command could not be
// started or printed no number.
long Command(const char* cmd) {
  FILE* p = popen(cmd, "r");
  long v = -1;
  if (p) {
    if (std::fscanf(p, "%ld", &v) != 1) v = -1;
    pclose(p);
  }
  return v;
}

// Widened before the multiplication, which would overflow a 32-bit tv_sec.
int64_t Micros(const timeval& tv) { return int64_t{tv.tv_sec} * 1000000 + tv.tv_usec; }

}  // namespace

TEST(Platform, StatisticsMatchTheSystemsReports) {
  // Some processor time first, so the process times are not all zero.
  volatile double sink = 0;
  // sink is volatile so that the compiler can't drop the loop, whose only purpose is to use
  // processor time.
  for (int i = 0; i < 3000000; ++i) sink = sink + i * 0.5;

  // The system's own readings are taken on both sides of the snapshot. Each time in it must lie
  // between the two, with equality allowed.
  rusage before, after;
  timeval t0, t1;
  getrusage(RUSAGE_SELF, &before);
  gettimeofday(&t0, nullptr);
  Platform::Statistics s;
  Platform::GetStatistics(s);
  gettimeofday(&t1, nullptr);
  getrusage(RUSAGE_SELF, &after);

  EXPECT_EQ(s.cpu, Command("getconf _NPROCESSORS_ONLN"));
  // nproc counts the processors this process may run on, which can be fewer than those online.
  EXPECT_GE(s.cpu, Command("nproc"));

  EXPECT_GE(s.realTime, Micros(t0));
  EXPECT_LE(s.realTime, Micros(t1));
  EXPECT_GE(s.userTime, Micros(before.ru_utime));
  EXPECT_LE(s.userTime, Micros(after.ru_utime));
  EXPECT_GT(s.userTime, 0);
  EXPECT_GE(s.sysTime, Micros(before.ru_stime));
  EXPECT_LE(s.sysTime, Micros(after.ru_stime));

  int64_t total = MeminfoBytes("MemTotal");
  ASSERT_GT(total, 0);
  // Exact to a page; above 4 GiB on such a machine, the 32-bit build included.
  EXPECT_NEAR(static_cast<double>(s.totalMem), static_cast<double>(total), 65536.0);
  if (total > (int64_t{1} << 32)) {
    EXPECT_GT(s.totalMem, int64_t{1} << 32);
  }
  // Free memory moves while the test runs: within 5% of the total.
  int64_t free_now = MeminfoBytes("MemFree");
  EXPECT_NEAR(static_cast<double>(s.availMem), static_cast<double>(free_now), total * 0.05);
  EXPECT_LE(s.availMem, s.totalMem);
}

TEST(Platform, LocalTimeIsReentrantAndCoversTheWholeTimeRange) {
  const char* old = std::getenv("TZ");
  std::string saved = old ? old : "";
  setenv("TZ", "UTC", 1);
  tzset();
  // struct tm counts years from 1900 and months from 0. So -1, the last second of 1969, gives 69,
  // 11, 31 and hour 23.
  struct {
    int64_t seconds;
    int year, mon, mday, hour;
  } cases[] = {
      {0, 70, 0, 1, 0},
      {-1, 69, 11, 31, 23},
      {int64_t{1} << 31, 138, 0, 19, 3},  // past the 32-bit time type
      {4102444800, 200, 0, 1, 0},         // 2100-01-01
  };
  for (const auto& c : cases) {
    struct tm tm;
    ASSERT_TRUE(Platform::LocalTime(c.seconds, &tm)) << c.seconds;
    EXPECT_EQ(tm.tm_year, c.year);
    EXPECT_EQ(tm.tm_mon, c.mon);
    EXPECT_EQ(tm.tm_mday, c.mday);
    EXPECT_EQ(tm.tm_hour, c.hour);
  }
  struct tm tm;
  // A year this far off does not fit tm_year. The planted 5 shows that a refused conversion also
  // resets the result to 0.
  tm.tm_year = 5;
  EXPECT_FALSE(Platform::LocalTime(INT64_MAX, &tm));
  EXPECT_EQ(tm.tm_year, 0);
  if (old) setenv("TZ", saved.c_str(), 1); else unsetenv("TZ");
  tzset();
}

TEST(Platform, MillisecondsBecomeValidTimeSpansIn64Bits) {
  // Whole seconds go to sec and the rest, times 1000000, to nsec, which must stay below
  // 1000000000. 1500 ms gives 1 and 500000000.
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
      {4294967295u, 4294967, 295000000},  // the longest timer period
  };
  for (const Case& c : cases) {
    struct timespec ts = Platform::ToTimespec(c.ms);
    EXPECT_EQ(static_cast<int64_t>(ts.tv_sec), c.sec) << c.ms;
    EXPECT_EQ(ts.tv_nsec, c.nsec) << c.ms;
  }
}

TEST(Platform, NowMillisFollowsTheWallClock) {
  timeval t0, t1;
  gettimeofday(&t0, nullptr);
  int64_t ms = Platform::NowMillis();
  int64_t us = Platform::NowMicros();
  gettimeofday(&t1, nullptr);
  EXPECT_GE(ms, Micros(t0) / 1000);
  EXPECT_LE(ms, Micros(t1) / 1000);
  EXPECT_GE(us, Micros(t0));
  EXPECT_LE(us, Micros(t1));
}
