// Logging: levels, the line format, the file modes, the registry's answers
// and whole lines under concurrent writers.
#include "core/base/log.h"
#include "core/base/log_file.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/test_util.h"

using namespace kuvcore;

namespace {

// Binary mode brings the bytes through unchanged. A path that can't be opened gives an empty
// string, the same answer as an empty file.
std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Splits at line feeds and drops them. An empty file gives no lines, and a last line without a
// line feed still counts, so the size of the result is the number of messages written.
std::vector<std::string> Lines(const std::string& path) {
  std::vector<std::string> out;
  std::istringstream in(ReadAll(path));
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// Keeps what it receives.
class Collector : public LogConsumer {
 public:
  // Does not ask Accepts(level), so the string shows exactly what a LogProducer passed on. A call
  // with "Pool", 20 and "below level" adds "Pool/20/below level;".
  void NotifyLog(const char* producer, unsigned short level, const char* message) override {
    got += std::string(producer) + "/" + std::to_string(level) + "/" + message + ";";
  }
  std::string got;
};

// Whether text starts with a stamp shaped 2011-03-04 05:06:07.089.
bool StartsWithStamp(const std::string& text) {
  // In the pattern a 'd' stands for any digit and every other character for itself. sizeof counts
  // the closing NUL, hence the - 1 here and the i + 1 in the loop.
  const char shape[] = "dddd-dd-dd dd:dd:dd.ddd";
  if (text.size() < sizeof shape - 1) return false;
  for (size_t i = 0; i + 1 < sizeof shape; ++i) {
    bool digit = text[i] >= '0' && text[i] <= '9';
    if (shape[i] == 'd' ? !digit : text[i] != shape[i]) return false;
  }
  return true;
}
// Ten characters of date, a space and twelve of time with milliseconds: 10 + 1 + 12.
const size_t kStampLength = 23;

// Milliseconds since 1970 that FixedClock hands out. A test changes it between two NotifyLog
// calls, so one open LogFile can stamp a different time on each line.
int64_t g_now = 0;
int64_t FixedClock() { return g_now; }

// Local time is UTC for the stamps, whatever the machine says.
class LogFileTest : public ::testing::Test {
 protected:
  // The old value is copied before setenv, which may invalidate the pointer that getenv returned.
  // tzset makes the C library take up the new zone.
  void SetUp() override {
    const char* tz = std::getenv("TZ");
    had_tz_ = tz != nullptr;
    if (tz) tz_ = tz;
    setenv("TZ", "UTC", 1);
    tzset();
  }
  // had_tz_ tells a variable that was unset from one that was set but empty, so either state comes
  // back as it was.
  void TearDown() override {
    if (had_tz_) setenv("TZ", tz_.c_str(), 1); else unsetenv("TZ");
    tzset();
  }
  kuvtest::TempDir dir_;

 private:
  bool had_tz_ = false;
  std::string tz_;
};

// The registry is process-wide: every test that touches it starts clean.
class LogMngrTest : public ::testing::Test {
 protected:
  // The consumers that these tests register are locals of the test body. Clearing on both sides
  // keeps pointers to them from reaching another test.
  void SetUp() override { LogMngr::Clear(); }
  void TearDown() override { LogMngr::Clear(); }
};

}  // namespace

TEST(LogLevel, NamesOfTheNamedLevelsOnly) {
  struct {
    unsigned short level;
    const char* name;
  } cases[] = {{0, "DEBUG"}, {20, "FINE"}, {30, "CONFIG"}, {40, "INFO"}, {50, "WARNING"},
               {60, "SEVERE"}, {100, "OFF"}, {1, nullptr}, {45, nullptr}, {65535, nullptr}};
  for (const auto& c : cases) {
    // A level without a name answers null, also when it lies between two named ones, as 45 does.
    const char* got = LogLevel::GetString(c.level);
    if (!c.name) {
      EXPECT_EQ(got, nullptr) << c.level;
      continue;
    }
    ASSERT_NE(got, nullptr);
    EXPECT_STREQ(got, c.name);
    // 999 is no level in the table, so the comparison below shows that FromString really stored
    // its result.
    unsigned short back = 999;
    EXPECT_TRUE(LogLevel::FromString(c.name, &back));
    EXPECT_EQ(back, c.level);
  }
  // Names match whole and in upper case only. A refused name, null included, leaves the output as
  // it was, here 7.
  unsigned short l = 7;
  EXPECT_FALSE(LogLevel::FromString("info", &l));
  EXPECT_FALSE(LogLevel::FromString("INFO;", &l));
  EXPECT_FALSE(LogLevel::FromString(nullptr, &l));
  EXPECT_EQ(l, 7);
}

TEST_F(LogFileTest, ThresholdTable) {
  // A message is written when its level is at least the consumer's. OFF is no special case: at
  // threshold 100 a message of level 100 still gets through, while 60 does not.
  struct {
    unsigned short consumer, message;
    bool written;
  } cases[] = {{40, 39, false}, {40, 40, true}, {40, 60, true}, {0, 0, true},
               {60, 50, false}, {100, 60, false}, {100, 100, true}, {20, 30, true}};
  std::string path = dir_.File("t.log");
  for (const auto& c : cases) {
    // Each row opens the same path without appending, which empties it, so the count below belongs
    // to this row alone. The file is read while f is still open, so a line must have arrived by
    // the time NotifyLog returns.
    LogFile f;
    ASSERT_TRUE(f.Init(c.consumer, path.c_str(), false));
    EXPECT_EQ(f.GetLevel(), c.consumer);
    f.NotifyLog("P", c.message, "m");
    EXPECT_EQ(Lines(path).size(), c.written ? 1u : 0u) << c.consumer << " " << c.message;
  }
}

TEST_F(LogFileTest, LineFormatPadsEveryField) {
  // The rows cover padded milliseconds (7 becomes 007), a three-digit year (0999), times before
  // 1970, and a level without a name, which leaves the brackets empty. The byte E9 and an empty
  // message pass through as they are. In the last row 61001 ms past midnight are 1 minute, 1
  // second and 1 ms.
  struct {
    int64_t ms;
    const char* producer;
    unsigned short level;
    const char* message;
    const char* line;
  } cases[] = {
      {1299215167089, "Cache", 50, "frames low", "2011-03-04 05:06:07.089|Cache[WARNING] frames low"},
      {1293840300007, "KUV", 40, "x", "2011-01-01 00:05:00.007|KUV[INFO] x"},
      {1293840300007, "Pool", 45, "odd level", "2011-01-01 00:05:00.007|Pool[] odd level"},
      {-30610224000000 + 999, "Storage", 60, "", "1000-01-01 00:00:00.999|Storage[SEVERE] "},
      {-30641760000000, "S", 20, "\xe9", "0999-01-01 00:00:00.000|S[FINE] \xe9"},
      {4102444800000 + 61001, "T", 30, "late", "2100-01-01 00:01:01.001|T[CONFIG] late"},
  };
  std::string path = dir_.File("fmt.log");
  LogFile f;
  ASSERT_TRUE(f.Init(LogLevel::kDebug, path.c_str(), false));
  f.SetClock(&FixedClock);
  for (const auto& c : cases) {
    g_now = c.ms;
    f.NotifyLog(c.producer, c.level, c.message);
  }
  std::vector<std::string> lines = Lines(path);
  ASSERT_EQ(lines.size(), sizeof cases / sizeof cases[0]);
  for (size_t i = 0; i < lines.size(); ++i) EXPECT_EQ(lines[i], cases[i].line);
  // Lines would accept an unterminated last line, so the final line feed needs its own check.
  EXPECT_EQ(ReadAll(path).back(), '\n');
}

TEST_F(LogFileTest, SystemClockStampsTheCurrentTime) {
  std::string path = dir_.File("now.log");
  LogFile f;
  ASSERT_TRUE(f.Init(LogLevel::kInfo, path.c_str(), false));
  f.NotifyLog("KUV", LogLevel::kInfo, "** START ** ");
  std::vector<std::string> lines = Lines(path);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(StartsWithStamp(lines[0])) << lines[0];
  EXPECT_EQ(lines[0].substr(kStampLength), "|KUV[INFO] ** START ** ");
}

TEST_F(LogFileTest, AppendKeepsAndTruncateEmpties) {
  std::string path = dir_.File("a.log");
  {
    // The unnamed stream closes at the end of this statement, so its text is in the file before
    // Init opens it.
    std::ofstream(path) << "earlier line\n";
  }
  {
    LogFile f;
    ASSERT_TRUE(f.Init(LogLevel::kInfo, path.c_str(), true));
    errno = 12;
    f.NotifyLog("P", LogLevel::kInfo, "appended");
    EXPECT_EQ(errno, 12);  // a log line keeps the caller's error code
  }
  std::vector<std::string> lines = Lines(path);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "earlier line");
  EXPECT_NE(lines[1].find("|P[INFO] appended"), std::string::npos);
  {
    LogFile f;
    ASSERT_TRUE(f.Init(LogLevel::kInfo, path.c_str(), false));
    // Emptying happens in Init itself, before any message is written.
    EXPECT_EQ(ReadAll(path), "");
    f.NotifyLog("P", LogLevel::kInfo, "fresh");
  }
  lines = Lines(path);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("fresh"), std::string::npos);
}

TEST_F(LogFileTest, UnopenablePathGives21AndDiscards) {
  // A directory and a file below a missing directory both fail to open. Init still takes over the
  // level, so the object stays usable and only its output is lost.
  for (std::string path : {dir_.path(), dir_.File("missing/dir/x.log")}) {
    LogFile f;
    errno = 0;
    EXPECT_FALSE(f.Init(LogLevel::kWarning, path.c_str(), true));
    EXPECT_EQ(errno, 21);
    EXPECT_EQ(f.GetLevel(), LogLevel::kWarning);
    EXPECT_FALSE(f.IsOpen());
    f.NotifyLog("P", LogLevel::kSevere, "lost");  // accepted, discarded
  }
  LogFile bad;
  errno = 0;
  // A lone surrogate has no UTF-8 form, so this path fails before any file can be named, with the
  // same error code.
  EXPECT_FALSE(bad.Init(LogLevel::kInfo, L"x\xDC00.log", true));
  EXPECT_EQ(errno, 21);
}

TEST_F(LogFileTest, WidePathIsUtf8AndReinitKeepsTheOpenFile) {
  // Widens byte by byte, which is right only while the directory's path is ASCII.
  std::wstring dir(dir_.path().begin(), dir_.path().end());
  LogFile f;
  // U+012F is C4 AF in UTF-8, the name under which the file is read back below. The second Init
  // succeeds but changes only the level: "kept" still lands in this first file.
  ASSERT_TRUE(f.Init(LogLevel::kInfo, (dir + L"/\u012f.log").c_str(), false));
  ASSERT_TRUE(f.Init(LogLevel::kSevere, dir_.File("other.log").c_str(), false));
  EXPECT_EQ(f.GetLevel(), LogLevel::kSevere);
  f.NotifyLog("P", LogLevel::kInfo, "dropped");
  f.NotifyLog("P", LogLevel::kSevere, "kept");
  std::vector<std::string> lines = Lines(dir_.File("\xc4\xaf.log"));
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("kept"), std::string::npos);
}

TEST_F(LogFileTest, ConcurrentLinesStayWhole) {
  std::string path = dir_.File("mt.log");
  LogFile f;
  ASSERT_TRUE(f.Init(LogLevel::kDebug, path.c_str(), false));
  const int kThreads = 8, kLines = 400;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&f, t] {
      LogProducer p(("W" + std::to_string(t)).c_str(), &f);
      // Each writer has its own letter and length, from 100 to 359 characters, so a line mixed
      // from two writers can't match the expected body.
      std::string body(100 + t * 37, static_cast<char>('a' + t));
      for (int i = 0; i < kLines; ++i) p.Log(LogLevel::kInfo, (std::to_string(i) + ":" + body).c_str());
    });
  }
  for (auto& th : threads) th.join();
  std::vector<std::string> lines = Lines(path);
  ASSERT_EQ(lines.size(), static_cast<size_t>(kThreads * kLines));
  std::vector<int> next(kThreads, 0);
  for (const std::string& line : lines) {
    ASSERT_TRUE(StartsWithStamp(line)) << line.substr(0, 80);
    // "|W<t>[INFO] <i>:<body>"
    std::string rest = line.substr(kStampLength);
    ASSERT_EQ(rest.compare(0, 2, "|W"), 0) << rest.substr(0, 40);
    // One digit is enough for the writer's number while kThreads is at most 10.
    int t = rest[2] - '0';
    ASSERT_TRUE(t >= 0 && t < kThreads);
    ASSERT_EQ(rest.compare(3, 7, "[INFO] "), 0) << rest.substr(0, 40);
    // The counter starts at 10, after three characters of "|W3" and seven of "[INFO] ". In
    // "|W3[INFO] 12:ddd" the text up to the colon is 12.
    size_t colon = rest.find(':', 10);
    ASSERT_NE(colon, std::string::npos);
    EXPECT_EQ(std::stoi(rest.substr(10, colon - 10)), next[t]++);  // each producer's lines in order
    EXPECT_EQ(rest.substr(colon + 1), std::string(100 + t * 37, static_cast<char>('a' + t)));
  }
}

TEST(LogProducer, LogsOnlyThroughItsConsumer) {
  // With a null consumer nothing is loggable, and both ways of logging must simply return.
  LogProducer silent("Cache", nullptr);
  EXPECT_FALSE(silent.IsLoggable(LogLevel::kSevere));
  silent.Log(LogLevel::kSevere, "nothing");
  silent.LogFormat(LogLevel::kSevere, L"%d", 1);

  Collector c;
  c.Init(LogLevel::kWarning);
  std::string name = "Pool";
  LogProducer p(name.c_str(), &c);
  name = "changed";  // the producer owns its copy
  EXPECT_STREQ(p.GetLoggerName(), "Pool");
  EXPECT_EQ(p.GetLogConsumer(), &c);
  p.Log(LogLevel::kFine, "below level");  // Log itself does not test the level
  p.LogSevere("bad");
  EXPECT_FALSE(p.IsLoggable(LogLevel::kInfo));
  EXPECT_TRUE(p.IsLoggable(LogLevel::kWarning));
  // Unlike Log, LogFormat does test the level: 40 is below the threshold of 50, so this text is
  // absent from the expected string.
  p.LogFormat(LogLevel::kInfo, L"filtered %d", 1);
  errno = 4;
  p.LogFormat(LogLevel::kWarning, L"n=%d s=%s w=%S \u4e2d\u00e9", 7, "nar", L"wide");
  EXPECT_EQ(errno, 4);  // logging keeps the caller's error code
  // Wide characters are cut to their low byte: U+4E2D becomes 2D and U+00E9 becomes E9. %s takes
  // narrow text and %S wide text.
  EXPECT_EQ(c.got, "Pool/20/below level;Pool/60/bad;Pool/50/n=7 s=nar w=wide \x2d\xe9;");
}

TEST_F(LogMngrTest, GetAnswersRegistrationThenDefault) {
  Collector a, b, d;
  EXPECT_EQ(LogMngr::Get("Cache"), nullptr);  // empty registry, no default
  {
    LogProducer p("Cache", LogMngr::Get("Cache"));
    EXPECT_EQ(p.GetLogConsumer(), nullptr);
  }
  LogMngr::SetDefault(&d);
  EXPECT_EQ(LogMngr::GetDefault(), &d);
  EXPECT_EQ(LogMngr::Get("Cache"), &d);
  EXPECT_EQ(LogMngr::Set("Cache", &a), &a);
  EXPECT_EQ(LogMngr::Set("Cache", &b), &b);  // replaces
  EXPECT_EQ(LogMngr::Set("Pool", nullptr), nullptr);
  EXPECT_EQ(LogMngr::Get("Cache"), &b);
  EXPECT_EQ(LogMngr::Get("Pool"), nullptr);  // registered null, not the default
  // A prefix, a trailing space and another case are all different names, so they fall back to the
  // default, as a null name does.
  EXPECT_EQ(LogMngr::Get("Cach"), &d);
  EXPECT_EQ(LogMngr::Get("Cache "), &d);
  EXPECT_EQ(LogMngr::Get("cache"), &d);
  EXPECT_EQ(LogMngr::Get(nullptr), &d);

  // A producer keeps what it got at construction.
  LogProducer early("Cache", LogMngr::Get("Cache"));
  LogMngr::Set("Cache", &a);
  LogProducer late("Cache", LogMngr::Get("Cache"));
  EXPECT_EQ(early.GetLogConsumer(), &b);
  EXPECT_EQ(late.GetLogConsumer(), &a);

  LogMngr::Clear();
  EXPECT_EQ(LogMngr::GetDefault(), nullptr);
  EXPECT_EQ(LogMngr::Get("Cache"), nullptr);
  EXPECT_EQ(LogMngr::Get("Pool"), nullptr);
  EXPECT_EQ(early.GetLogConsumer(), &b);
}
