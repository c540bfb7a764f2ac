#include "core/base/date_time.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

using namespace kuvcore;

namespace {

// Runs a test in a given time zone and puts the previous one back.
class DateTimeZone : public ::testing::Test {
 protected:
  void TearDown() override {
    if (had_) {
      setenv("TZ", saved_.c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }
  // False when the zone's data is missing on this machine.
  bool Use(const char* zone) {
    if (!saved_once_) {
      const char* tz = std::getenv("TZ");
      had_ = tz != nullptr;
      if (had_) saved_ = tz;
      saved_once_ = true;
    }
    std::string file = std::string("/usr/share/zoneinfo/") + zone;
    if (std::string(zone) != "UTC" && access(file.c_str(), R_OK) != 0) return false;
    setenv("TZ", zone, 1);
    tzset();
    return true;
  }

 private:
  bool saved_once_ = false;
  bool had_ = false;
  std::string saved_;
};

std::string Iso(int64_t ms) {
  String out(L"stale content");
  DateTime(ms).FormatISODateTime(out);
  return std::string(out.GetMBS().c_str());
}

struct Case {
  int64_t ms;
  const char* utc;
  const char* berlin;  // Central European, with daylight saving
};

// Reference texts from an independent calendar implementation.
const Case kCases[] = {
    {0, "1970-01-01 00:00:00.000", "1970-01-01 01:00:00.000"},
    {999, "1970-01-01 00:00:00.999", "1970-01-01 01:00:00.999"},
    {1262314245123, "2010-01-01 02:50:45.123", "2010-01-01 03:50:45.123"},
    {1277985600000, "2010-07-01 12:00:00.000", "2010-07-01 14:00:00.000"},
    // Before the epoch: the instant itself, milliseconds counted forward.
    {-1, "1969-12-31 23:59:59.999", "1970-01-01 00:59:59.999"},
    {-1000, "1969-12-31 23:59:59.000", "1970-01-01 00:59:59.000"},
    {-1500, "1969-12-31 23:59:58.500", "1970-01-01 00:59:58.500"},
    {-2147483649000, "1901-12-13 20:45:51.000", "1901-12-13 21:45:51.000"},
    {-2208988800000, "1900-01-01 00:00:00.000", "1900-01-01 01:00:00.000"},
    // Across the daylight-saving change of 2021.
    {1616893199999, "2021-03-28 00:59:59.999", "2021-03-28 01:59:59.999"},
    {1616893200000, "2021-03-28 01:00:00.000", "2021-03-28 03:00:00.000"},
    // After January 2038, also on the 32-bit build.
    {2147483648000, "2038-01-19 03:14:08.000", "2038-01-19 04:14:08.000"},
    {2224756800250, "2040-07-01 12:00:00.250", "2040-07-01 14:00:00.250"},
    {4102444800000, "2100-01-01 00:00:00.000", "2100-01-01 01:00:00.000"},
};

}  // namespace

TEST_F(DateTimeZone, IsoTextInUtc) {
  ASSERT_TRUE(Use("UTC"));
  for (const Case& c : kCases) EXPECT_EQ(Iso(c.ms), c.utc) << c.ms;
  // The year is blank-padded to four places.
  EXPECT_EQ(Iso(-30630934310990), " 999-05-06 07:08:09.010");
}

TEST_F(DateTimeZone, IsoTextInZoneWithDaylightSaving) {
  if (!Use("Europe/Berlin")) GTEST_SKIP() << "no zone data for Europe/Berlin";
  for (const Case& c : kCases) EXPECT_EQ(Iso(c.ms), c.berlin) << c.ms;
}

TEST_F(DateTimeZone, LocalFields) {
  ASSERT_TRUE(Use("UTC"));
  DateTime::Fields f;
  ASSERT_TRUE(DateTime::ToLocalFields(-1500, &f));
  EXPECT_EQ(f.year, 1969);
  EXPECT_EQ(f.month, 12);
  EXPECT_EQ(f.day, 31);
  EXPECT_EQ(f.hour, 23);
  EXPECT_EQ(f.minute, 59);
  EXPECT_EQ(f.second, 58);
  EXPECT_EQ(f.millisecond, 500);
}

TEST_F(DateTimeZone, StampZeroFillsTheYear) {
  ASSERT_TRUE(Use("UTC"));
  struct StampCase {
    int64_t ms;
    const char* stamp;
  } cases[] = {
      {1293840300007, "2011-01-01 00:05:00.007"},
      {-30630934310990, "0999-05-06 07:08:09.010"},
      {-1500, "1969-12-31 23:59:58.500"},
      {2224756800250, "2040-07-01 12:00:00.250"},
  };
  char buf[DateTime::kStampSize];
  for (const StampCase& c : cases) EXPECT_STREQ(DateTime::FormatStamp(c.ms, buf), c.stamp) << c.ms;

  // Now: a plausible instant, rendered in the same form.
  int64_t now = DateTime::Now();
  EXPECT_GT(now, 1600000000000);
  DateTime::FormatStampNow(buf);
  EXPECT_EQ(std::strlen(buf), 23u);
  EXPECT_EQ(buf[4], '-');
  EXPECT_EQ(buf[10], ' ');
  EXPECT_EQ(buf[19], '.');
}

// Many threads render at once; a shared conversion result would mix their
// fields.
TEST_F(DateTimeZone, ConcurrentRendering) {
  if (!Use("Europe/Berlin")) GTEST_SKIP() << "no zone data for Europe/Berlin";
  std::vector<std::thread> threads;
  std::vector<int> failures(4, 0);
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([t, &failures]() {
      for (int i = 0; i < 3000; ++i) {
        const Case& c = kCases[(t * 5 + i) % (sizeof kCases / sizeof kCases[0])];
        if (Iso(c.ms) != c.berlin) ++failures[t];
      }
    });
  }
  for (auto& th : threads) th.join();
  for (int t = 0; t < 4; ++t) EXPECT_EQ(failures[t], 0) << "thread " << t;
}
