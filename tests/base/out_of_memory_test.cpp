// Allocation failure inside the foundation is a refusal, never an exception
// that leaves the engine. This binary replaces the global allocation
// functions (failing_alloc.h) so that a scope can make every allocation
// fail; each case runs one operation in such a scope and checks its
// documented result outside it.
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <string>

#include "common/failing_alloc.h"
#include "common/test_util.h"
#include "core/base/data_type.h"
#include "core/base/file_reader.h"
#include "core/base/locale.h"
#include "core/base/log.h"
#include "core/base/properties.h"
#include "core/base/value.h"

namespace kuvcore {
namespace {

using kuvtest::failing_alloc::NoMemory;

// Counts messages without allocating.
class CountingLog : public LogConsumer {
 public:
  void NotifyLog(const char*, unsigned short level, const char*) override {
    if (Accepts(level)) ++lines;
  }
  int lines = 0;
};

// Runs op with no memory; false when an exception came out of it.
template <typename Op>
bool RunsWithoutMemory(Op op) {
  try {
    NoMemory no_memory;
    op();
  } catch (...) {
    return false;
  }
  return true;
}

class OutOfMemory : public ::testing::Test {
 protected:
  void TearDown() override { LogMngr::Clear(); }
  kuvtest::TempDir dir_;
  CountingLog log_;
};

TEST_F(OutOfMemory, ProducerLooksUpItsConsumer) {
  LogMngr::Set("SegmentEraserPersistent", &log_);  // longer than any inline string
  LogConsumer* found = nullptr;
  EXPECT_TRUE(RunsWithoutMemory([&] { found = LogMngr::Get("SegmentEraserPersistent"); }));
  EXPECT_EQ(found, &log_);
}

TEST_F(OutOfMemory, ConversionMessagesAreDroppedNotThrown) {
  LogMngr::Set(Value::LOGGER_NAME, &log_);
  Value range;
  range.SetDouble(1e300);
  Value stamp;
  ASSERT_TRUE(stamp.SetString(L"1969-12-31"));
  setenv("TZ", "UTC", 1);
  tzset();
  bool converted = true;
  int code = 0;
  EXPECT_TRUE(RunsWithoutMemory([&] {
    converted = range.ConvertTo(kIntType);
    code = errno;
  }));
  EXPECT_FALSE(converted);
  EXPECT_EQ(code, 25);
  EXPECT_EQ(range.GetType(), kDoubleType);
  converted = true;
  EXPECT_TRUE(RunsWithoutMemory([&] {
    converted = stamp.ConvertTo(kTimestampType);
    code = errno;
  }));
  EXPECT_FALSE(converted);
  EXPECT_EQ(code, 25);
  EXPECT_EQ(stamp.GetType(), kStringType);
}

TEST_F(OutOfMemory, FileReaderWarningDoesNotStopReading) {
  const std::string path = dir_.File("bad.txt");
  FILE* f = std::fopen(path.c_str(), "wb");
  ASSERT_NE(f, nullptr);
  std::fputs("\xFF" "ab", f);
  std::fclose(f);
  LogMngr::Set(FileReader::LOGGER_NAME, &log_);
  Locale utf8;
  utf8.SetLocale(Locale::kEnUS, Locale::kUtf8);
  FileReader reader(std::wstring(path.begin(), path.end()).c_str(), utf8);
  ASSERT_TRUE(reader.Open());
  wchar_t c = 0;
  bool read = false;
  EXPECT_TRUE(RunsWithoutMemory([&] { read = reader.ReadChar(c); }));
  EXPECT_TRUE(read);
  EXPECT_EQ(c, L'a');
}

TEST_F(OutOfMemory, PropertiesLoadLeavesTheTableUnchanged) {
  LogMngr::Set(Properties::LOGGER_NAME, &log_);
  Properties p;
  ASSERT_TRUE(p.Set(L"kept", L"1"));
  const std::string path = dir_.File("kuv.properties");
  const std::wstring wide(path.begin(), path.end());
  EXPECT_TRUE(RunsWithoutMemory([&] { p.Load(wide.c_str()); }));
  EXPECT_EQ(p.Size(), 1u);
  EXPECT_STREQ(p.Get(L"kept"), L"1");
}

}  // namespace
}  // namespace kuvcore
