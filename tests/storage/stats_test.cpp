// Statistics file format: the exact header line, the row stamp and values,
// files that cannot be opened.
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

namespace kuvcore {
namespace {

// Checks the statistics file by writing it through FileStatsConsumer and reading it back as raw
// bytes. Expected lines are spelled out or built here, so a change in the engine's column table or
// number formatting shows up as a mismatch. The consumers that write a file live in an inner
// scope, so they are destroyed before the file is read. The stamp depends on the process's time
// zone and on a replaceable clock, and the row test pins both.
std::vector<std::string> ReadLines(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::vector<std::string> lines;
  std::string line;
  while (std::getline(in, line)) lines.push_back(line);
  return lines;
}

// Keeps the line ends that getline strips, so the newline closing the last line can be checked.
std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// Widens char by char without decoding, so it is right only for ASCII paths; other characters are
// appended as wide literals.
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
  // Time is a field of the line but not a column of the table: 1 + 7 figures + 11 groups * 14
  // counters = 162 fields against 161 columns.
  std::string h = "Time;";
  for (const char* f : figures) h += std::string(f) + ";";
  for (int g = 0; g <= 10; ++g)
    for (const char* c : counters) h += "[Group" + std::to_string(g) + "] " + c + ";";
  return h;
}

TEST(StatsFileTest, HeaderLineIsExactAndEveryOpeningAppendsOne) {
  ASSERT_EQ(kStatsColumns, 161u);
  // A counter's index is 7 + 14 * group + its place in the group: group 1 starts at 21, and the
  // last of group 10 is 7 + 140 + 13 = 160.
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
  // Copied because setenv may invalidate the pointer getenv returned.
  std::string saved = savedTz != nullptr ? savedTz : "";
  setenv("TZ", "UTC0", 1);
  tzset();

  kuvtest::TempDir dir;
  const std::string path = dir.File("s.log");
  {
    FileStatsConsumer c(Wide(path));
    c.SetClock(&FixedClock);
    // The last value is 2^64 - 1, which would print as -1 if it passed through a signed type.
    const uint64_t values[] = {0, 7, 1234567890123ull, 18446744073709551615ull};
    c.WriteRow(values, 4);
    c.SetClock(&LateClock);
    c.WriteRow(values, 1);
    // A row without values still produces a line holding the stamp alone.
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
  // A directory, a file in a folder that does not exist, and a name with a lone high surrogate,
  // which has no valid UTF-8 form.
  const String bad[] = {Wide(dir.path()), Wide(dir.File("missing/s.log")),
                        String(Wide(dir.File("x")).c_str()).Append(L"\xD800")};
  for (const String& name : bad) {
    // Cleared for each name, so the check below covers the failed opening as well as both writes.
    errno = 0;
    FileStatsConsumer c(name);
    EXPECT_FALSE(c.IsOpen());
    c.WriteHeader(STATS_HEADER, kStatsColumns);
    c.WriteRow(values, 2);
    EXPECT_EQ(errno, 0);
  }
  {
    String name = Wide(dir.path());
    // U+00E9 is C3 A9 in UTF-8, the bytes used to find the file below.
    name.Append(L"/stat\u00E9.log");
    FileStatsConsumer c(name);
    ASSERT_TRUE(c.IsOpen());
    c.WriteRow(values, 2);
  }
  EXPECT_EQ(ReadLines(dir.File("stat\xC3\xA9.log")).size(), 1u);
}

}  // namespace
}  // namespace kuvcore
