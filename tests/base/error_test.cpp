/*
 * Checks the library's error texts in their two forms, the passing of a code through errno, and
 * the dump of the system's own error texts. Message and NarrowMessage render the same code through
 * the String overload and the buffer overload of GetMessage, so a single table of expected texts
 * serves both. The dump tests capture standard output and compare it with what strerror returns in
 * the same process.
 */
#include "core/base/error.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <sstream>
#include <string>

using namespace kuvcore;

namespace {

std::string Message(unsigned code) {
  // The earlier content has to be replaced: the expected texts begin with "[KUV: ", so a
  // GetMessage that appended to out would fail the comparison.
  String out(L"text from before");
  Error::GetMessage(code, out);
  return std::string(out.GetMBS().c_str());
}

// The allocation-free form must say exactly what the String form says.
std::string NarrowMessage(unsigned code) {
  char buf[128];
  size_t n = Error::GetMessage(code, buf, sizeof buf);
  EXPECT_EQ(n, std::strlen(buf));
  return std::string(buf);
}

}  // namespace

TEST(Error, MessageOfEveryCode) {
  const char* texts[] = {
      nullptr,
      "Operation not supported.",
      "Database instance is already open.",
      "Cannot open file",
      "Invalid database format.",
      "Temporary structures still open.",
      "Invalid format.",
      "Empty collection.",
      "Argument was the last element of a collection.",
      "Invalid source.",
      "Invalid destination.",
      "Invalid data type.",
      "Invalid object identifier.",
      "Invalid node identifier.",
      "Invalid edge identifier.",
      "Type already exists.",
      "Invalid type.",
      "Attribute already exists.",
      "Invalid attribute.",
      "Invalid index.",
      "Argument invalid.",
      "System call error.",
      "Object, attribute or type is inherited.",
      "Native handle is null",
      "Null pointer.",
      "Value conversion.",
      "Attribute is not indexed or unique.",
      nullptr,
      "I/O error.",
      "Operation failed.",
      "At least one session is still active.",
      nullptr,
      nullptr,
      nullptr,
      "Tx error.",
      "A Tx is still active.",
      "Not enough memory.",
      "Index already exists.",
      "Indexed, cannot be removed.",
      nullptr,
      nullptr,
  };
  // The index in the table is the code. Where the entry is nullptr, GetText must return null,
  // while the message is still the prefix with its trailing blank: code 0 gives "[KUV: 0] ".
  for (unsigned code = 0; code < sizeof texts / sizeof texts[0]; ++code) {
    std::string expect = "[KUV: " + std::to_string(code) + "] " + (texts[code] ? texts[code] : "");
    EXPECT_EQ(Message(code), expect);
    EXPECT_EQ(NarrowMessage(code), expect);
    EXPECT_EQ(Error::GetText(code) == nullptr, texts[code] == nullptr) << code;
  }
  // The number is rendered as signed: 4294967295 has all 32 bits set and comes out as -1.
  EXPECT_EQ(Message(4294967295u), "[KUV: -1] ");
  EXPECT_EQ(NarrowMessage(4294967295u), "[KUV: -1] ");
  EXPECT_EQ(Message(1000), "[KUV: 1000] ");
  EXPECT_EQ(Message(Error::kInvalidType), "[KUV: 16] Invalid type.");
}

TEST(Error, NarrowMessageIsCutToTheBuffer) {
  // Room for 13 characters and the terminator: "[KUV: 16] " takes ten, which leaves three for
  // "Inv".
  char buf[14];
  std::memset(buf, 'x', sizeof buf);
  EXPECT_EQ(Error::GetMessage(Error::kInvalidType, buf, sizeof buf), 13u);
  EXPECT_STREQ(buf, "[KUV: 16] Inv");
  char tiny[4];
  EXPECT_EQ(Error::GetMessage(Error::kInvalidType, tiny, sizeof tiny), 3u);
  EXPECT_STREQ(tiny, "[KU");
  EXPECT_EQ(Error::GetMessage(Error::kInvalidType, tiny, 0), 0u);
}

TEST(Error, CodeTravelsInErrno) {
  errno = 0;
  EXPECT_FALSE(Error::Fail(Error::kInvalidArgument));
  EXPECT_EQ(errno, 20);
  Error::Set(Error::kOutOfMemory);
  EXPECT_EQ(Error::Last(), 36u);
}

TEST(Error, DumpSystemErrorLine) {
  ::testing::internal::CaptureStdout();
  int printed = Error::DumpSystemError(2);
  std::string out = ::testing::internal::GetCapturedStdout();
  std::string expect = std::string("Error #  2: ") + std::strerror(2) + "\n";
  EXPECT_EQ(out, expect);
  EXPECT_EQ(printed, static_cast<int>(expect.size()));
}

TEST(Error, DumpSystemErrorsListsKnownNumbersInOrder) {
  ::testing::internal::CaptureStdout();
  Error::DumpSystemErrors();
  std::string out = ::testing::internal::GetCapturedStdout();
  std::istringstream lines(out);
  std::string line;
  // Starting at -1 lets a first line with number 0 pass the strictly rising check.
  int previous = -1;
  int count = 0;
  bool saw_enoent = false;
  while (std::getline(lines, line)) {
    unsigned number = 0;
    // %u skips the blanks that pad the number, so "Error #  2:" yields 2.
    ASSERT_EQ(std::sscanf(line.c_str(), "Error #%u:", &number), 1) << line;
    EXPECT_GT(static_cast<int>(number), previous);
    previous = static_cast<int>(number);
    EXPECT_EQ(line.find("Unknown error"), std::string::npos) << line;
    saw_enoent |= number == ENOENT && line == std::string("Error #  2: ") + std::strerror(ENOENT);
    ++count;
  }
  EXPECT_TRUE(saw_enoent);
  EXPECT_GE(previous, EHWPOISON) << "the last number the C library has a text for";
  EXPECT_LT(previous, static_cast<int>(Error::kSystemErrorBound));
  EXPECT_GT(count, 100);
}
