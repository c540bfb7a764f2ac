// Properties: loading a file (nothing trimmed, first "=" splits, CRLF,
// repeated names keep their first position), typed reads with their errors,
// table order and a missing file.
#include <gtest/gtest.h>

#include <cerrno>
#include <climits>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "common/test_util.h"
#include "core/base/log.h"
#include "core/base/properties.h"

namespace kuvcore {
namespace {

class CaptureLog : public LogConsumer {
 public:
  // Keeps only what passes the level, as "producer|level|message". An empty list therefore means
  // that nothing was reported at an accepted level.
  void NotifyLog(const char* producer, unsigned short level, const char* message) override {
    if (Accepts(level)) lines.push_back(std::string(producer) + "|" + std::to_string(level) + "|" + message);
  }
  std::vector<std::string> lines;
};

class PropertiesTest : public ::testing::Test {
 protected:
  // Registered before the test body creates its Properties. Clear removes the pointer before log_
  // is destroyed with the fixture.
  void SetUp() override { LogMngr::Set(Properties::LOGGER_NAME, &log_); }
  void TearDown() override { LogMngr::Clear(); }
  // Writes the bytes as given, so "\r\n" and E9 reach the file unchanged. The stream closes on
  // return, before the caller can load the path. The name is widened byte by byte, which suits
  // ASCII paths.
  std::wstring Write(const std::string& name, const std::string& bytes) {
    std::ofstream f(dir_.File(name), std::ios::binary);
    f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    const std::string p = dir_.File(name);
    return std::wstring(p.begin(), p.end());
  }
  std::wstring Dump(const Properties& p) {
    std::wostringstream os;
    p.Dump(os);
    return os.str();
  }
  kuvtest::TempDir dir_;
  CaptureLog log_;
};

TEST_F(PropertiesTest, LoadFile) {
  const std::wstring path = Write("kuv.properties",
                                  "a=b=c\n"
                                  " a = 1\n"
                                  "crlf=v\r\n"
                                  "no equals sign\n"
                                  "\n"
                                  "=empty name\n"
                                  "dup=first\n"
                                  "latin=caf\xE9\n"  // ISO-8859-1: the byte is the character
                                  "dup=second\r\n"
                                  "tail=no line feed");
  Properties p;
  // Set before loading to show that Load adds to the table instead of replacing it.
  p.Set(L"kept", L"before");
  p.Load(path.c_str());
  EXPECT_STREQ(L"b=c", p.Get(L"a"));
  // Blanks on both sides of the "=" belong to the name and to the value, so " a = 1" is the name "
  // a " with the value " 1" and does not touch "a".
  EXPECT_STREQ(L" 1", p.Get(L" a "));
  EXPECT_STREQ(L"v", p.Get(L"crlf"));
  EXPECT_STREQ(L"empty name", p.Get(L""));
  EXPECT_STREQ(L"second", p.Get(L"dup"));
  EXPECT_STREQ(L"caf\u00e9", p.Get(L"latin"));
  EXPECT_STREQ(L"no line feed", p.Get(L"tail"));
  EXPECT_STREQ(L"before", p.Get(L"kept"));
  // A line without "=" is skipped silently: it makes no entry, and the log stays empty.
  EXPECT_EQ(nullptr, p.Get(L"no equals sign"));
  EXPECT_EQ(nullptr, p.Get(L"A"));  // names are case-sensitive
  // "dup" stands where its first line put it but has the value of its second. The entry that was
  // there before the load stays in front.
  EXPECT_EQ(L"kept=before\na=b=c\n a = 1\ncrlf=v\n=empty name\ndup=second\nlatin=caf\u00e9\ntail=no line feed\n",
            Dump(p));
  EXPECT_TRUE(log_.lines.empty());
}

TEST_F(PropertiesTest, MissingFileWarnsAndKeepsTheTable) {
  Properties p;
  p.Set(L"x", L"1");
  const std::string missing = dir_.File("none.properties");
  errno = 0;
  p.Load(std::wstring(missing.begin(), missing.end()).c_str());
  // Load returns nothing, so the error code and the one warning are how a caller learns of the
  // failure.
  EXPECT_EQ(28, errno);
  ASSERT_EQ(1u, log_.lines.size());
  EXPECT_EQ("Properties|50|Properties from file " + missing + " could not be loaded", log_.lines[0]);
  EXPECT_EQ(L"x=1\n", Dump(p));
}

TEST_F(PropertiesTest, SetKeepsPositionAndTextStaysValid) {
  Properties p;
  p.Set(L"b", L"2");
  p.Set(L"a", L"1");
  // Taken before the table grows by 100 entries and read afterwards, so growth must not move the
  // text of an existing value. It is not used after Clear.
  const wchar_t* a = p.Get(L"a");
  for (int i = 0; i < 100; ++i) p.Set(std::to_wstring(i).c_str(), L"filler");  // the table grows
  EXPECT_STREQ(L"1", a);
  p.Set(L"b", L"3");
  p.Clear();
  p.Set(L"b", L"2");
  p.Set(L"a", L"1");
  p.Set(L"b", L"3");
  EXPECT_EQ(L"b=3\na=1\n", Dump(p));
  ASSERT_NE(nullptr, p.Retrieve(L"a"));
  // Retrieve gives access to the stored entry itself, so a value assigned here is what Get returns
  // next.
  p.Retrieve(L"a")->value = L"9";
  EXPECT_STREQ(L"9", p.Get(L"a"));
  EXPECT_STREQ(L"def", p.Get(L"none", L"def"));
  EXPECT_EQ(nullptr, p.Scan(L"none"));
}

TEST_F(PropertiesTest, GetBoolAndGetInt) {
  // Each row is read both as a boolean and as an integer. Booleans are "true" and "false" in any
  // mix of case, and "1" is not one. Integers are decimal, may have a sign and leading blanks, and
  // must end with the last digit, so "1 " and "0x10" are refused.
  const struct {
    const wchar_t* value;  // null: the name is not set
    int boolean;           // -1: unreadable
    bool int_ok;
    int32_t integer;
  } rows[] = {
      {nullptr, 1, true, 77},  // defaults true and 77
      {L"true", 1, false, 0},
      {L"FaLsE", 0, false, 0},
      {L"TRUE", 1, false, 0},
      {L"yes", -1, false, 0},
      {L"1", -1, true, 1},
      {L"", -1, true, 0},
      {L" 1", -1, true, 1},  // leading white space is accepted
      {L"1 ", -1, false, 0},
      {L"+12", -1, true, 12},
      {L"-2147483648", -1, true, INT32_MIN},
      {L"2147483647", -1, true, INT32_MAX},
      {L"2147483648", -1, false, 0},  // out of range: unreadable, not its low bits
      {L"-2147483649", -1, false, 0},
      {L"4294967297", -1, false, 0},
      {L"99999999999999999999", -1, false, 0},
      {L"0x10", -1, false, 0},
      {L" ", -1, false, 0},
      {L"-", -1, false, 0},
  };
  for (const auto& r : rows) {
    Properties p;
    if (r.value != nullptr) p.Set(L"k", r.value);
    // Narrows character by character, enough for the ASCII values in the table.
    const std::string shown = r.value ? std::string(r.value, r.value + wcslen(r.value)) : "(unset)";
    SCOPED_TRACE(shown);

    log_.lines.clear();
    errno = 0;
    // The default is true, so the false expected for an unreadable value can't be mistaken for the
    // default.
    const bool b = p.GetBool(L"k", true);
    if (r.boolean < 0) {
      EXPECT_FALSE(b);
      EXPECT_EQ(6, errno);
      ASSERT_EQ(1u, log_.lines.size());
      EXPECT_EQ("Properties|60|Error formatting the property \"k\" (with value \"" + shown + "\") as a boolean.",
                log_.lines[0]);
    } else {
      EXPECT_EQ(r.boolean == 1, b);
      EXPECT_EQ(0, errno);
      EXPECT_TRUE(log_.lines.empty());
    }

    log_.lines.clear();
    errno = 0;
    const int32_t v = p.GetInt(L"k", 77);
    if (r.int_ok) {
      EXPECT_EQ(r.integer, v);
      EXPECT_EQ(0, errno);
      EXPECT_TRUE(log_.lines.empty());
    } else {
      // INT32_MIN is also a valid value, as the row "-2147483648" shows, so only errno tells a
      // failure from that number.
      EXPECT_EQ(INT32_MIN, v);
      EXPECT_EQ(6, errno);
      ASSERT_EQ(1u, log_.lines.size());
      EXPECT_EQ("Properties|60|Error formatting the property \"k\" (with value \"" + shown + "\") as an integer.",
                log_.lines[0]);
    }
  }
  Properties p;
  // Without a default argument an unset name reads as false or as INT32_MIN.
  EXPECT_FALSE(p.GetBool(L"none"));
  EXPECT_EQ(INT32_MIN, p.GetInt(L"none"));
}

}  // namespace
}  // namespace kuvcore
