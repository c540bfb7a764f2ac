// FileReader: lines and characters across buffer refills (checked against
// the decoded file content), line ends, stepping back over kept characters
// and forward across refills, the invalid-characters warning and open errors.
#include <gtest/gtest.h>

#include <cerrno>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "common/test_util.h"
#include "core/base/file_reader.h"
#include "core/base/locale.h"
#include "core/base/log.h"
#include "core/base/string.h"

namespace kuvcore {
namespace {

// Keeps an accepted message as "producer|level|text", so that a test can check the number of
// warnings as well as their exact wording.
class CaptureLog : public LogConsumer {
 public:
  void NotifyLog(const char* producer, unsigned short level, const char* message) override {
    if (Accepts(level)) lines.push_back(std::string(producer) + "|" + std::to_string(level) + "|" + message);
  }
  std::vector<std::string> lines;
};

void WriteFile(const std::string& path, const std::string& bytes) {
  std::ofstream f(path, std::ios::binary);
  f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// Widens byte by byte without decoding, which is right for ASCII only. A name with other
// characters has to be added as a wide literal, as the last test does.
std::wstring Wide(const std::string& s) { return std::wstring(s.begin(), s.end()); }

// Gives the expected bytes independently of the decoder under test. Example: 0x20AC is below
// 0x10000, so it becomes 0xE0|2, 0x80|2, 0x80|0x2C, that is E2 82 AC. Surrogates and values above
// 0x10FFFF are not rejected; callers must pass valid code points.
void AppendUtf8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

Locale Utf8Locale() {
  Locale l;
  l.SetLocale(L".utf8");
  return l;
}

// Random lines (some empty, some far longer than the buffers) of mixed
// one- to four-byte characters, with LF or CRLF ends and no end on the last.
struct Content {
  std::string bytes;
  std::vector<std::wstring> lines;
  std::wstring chars;  // every decoded character, line ends included
};

// The generator is seeded with a fixed number, so a failing seed fails again with the same
// content. The bytes and the expected decoded text are built side by side from the same code
// points.
Content MakeContent(unsigned seed, bool utf8) {
  std::mt19937 rng(seed);
  Content c;
  const uint32_t pool_utf8[] = {'a', 'Z', ' ', '=', 0xE9, 0x3A9, 0x20AC, 0x4E2D, 0x1F600, '\r'};
  const uint32_t pool_iso[] = {'a', 'Z', ' ', '=', 0xE9, 0xFF, 0xA0, '\r'};
  for (int i = 0; i < 60; ++i) {
    const unsigned len = (i % 7 == 0) ? 4000 + rng() % 6000 : rng() % 300;
    std::wstring line;
    for (unsigned k = 0; k < len; ++k) {
      uint32_t cp = utf8 ? pool_utf8[rng() % 10] : pool_iso[rng() % 8];
      line += static_cast<wchar_t>(cp);
      if (utf8) {
        AppendUtf8(c.bytes, cp);
      } else {
        // In the single-byte pool a code point is at most 0xFF and equals its byte.
        c.bytes += static_cast<char>(cp);
      }
    }
    c.chars += line;
    const bool last = i == 59;
    const bool crlf = !last && rng() % 2 == 0;
    if (crlf) {
      c.bytes += "\r\n";
      c.chars += L"\r\n";
    } else if (!last) {
      c.bytes += "\n";
      c.chars += L"\n";
    }
    // A carriage return right before the line feed is not part of the line.
    if (!last && !crlf && !line.empty() && line.back() == L'\r') line.pop_back();
    c.lines.push_back(line);
  }
  return c;
}

class FileReaderTest : public ::testing::Test {
 protected:
  // The log manager is given the address of a fixture member, so TearDown has to clear it before
  // the fixture is destroyed.
  void SetUp() override { LogMngr::Set(FileReader::LOGGER_NAME, &log_); }
  void TearDown() override { LogMngr::Clear(); }
  std::wstring Path(const std::string& name) { return Wide(dir_.File(name)); }
  kuvtest::TempDir dir_;
  CaptureLog log_;
};

TEST_F(FileReaderTest, LinesAcrossRefillsMatchTheContent) {
  for (bool utf8 : {true, false}) {
    for (unsigned seed : {1u, 2u, 3u}) {
      Content c = MakeContent(seed, utf8);
      WriteFile(dir_.File("lines.txt"), c.bytes);
      Locale locale = utf8 ? Utf8Locale() : Locale();
      FileReader r(Path("lines.txt").c_str(), locale);
      ASSERT_TRUE(r.Open());
      String line;
      for (size_t i = 0; i < c.lines.size(); ++i) {
        ASSERT_TRUE(r.ReadLine(line)) << "line " << i;
        ASSERT_EQ(c.lines[i], std::wstring(line.c_str())) << "line " << i << " utf8 " << utf8;
      }
      // Cleared first, so that the 28 ("I/O error." in the library's table) must come from this
      // call. Reaching the end also empties the line, so the last line's text is not mistaken for
      // another one.
      errno = 0;
      EXPECT_FALSE(r.ReadLine(line));
      EXPECT_EQ(28, errno);
      EXPECT_TRUE(line.IsEmpty());
      EXPECT_TRUE(log_.lines.empty());
    }
  }
}

TEST_F(FileReaderTest, CharactersAcrossRefillsMatchTheContent) {
  Content c = MakeContent(9, true);
  WriteFile(dir_.File("chars.txt"), c.bytes);
  FileReader r(Path("chars.txt").c_str(), Utf8Locale());
  ASSERT_TRUE(r.Open());
  std::wstring got;
  wchar_t ch;
  while (r.ReadChar(ch)) got += ch;
  EXPECT_EQ(28, errno);
  // chars holds the line ends too: ReadChar hands out "\r\n" unchanged, unlike ReadLine.
  EXPECT_EQ(c.chars, got);
}

TEST_F(FileReaderTest, LineEnds) {
  // The length is passed as sizeof minus one, which keeps the embedded null and drops only the
  // literal's terminator.
  static const char kBytes[] = "a\r\nb\r\r\n\nc\rd\nnul\0cut\n\r\nlast";
  WriteFile(dir_.File("ends.txt"), std::string(kBytes, sizeof kBytes - 1));
  FileReader r(Path("ends.txt").c_str(), Locale());
  ASSERT_TRUE(r.Open());
  // One carriage return at most goes with the line feed: "b\r\r\n" leaves "b\r", and the one
  // inside "c\rd" stays. The comparison uses c_str() and so sees a line only up to its first null,
  // which is why "nul\0cut" is expected as "nul".
  const wchar_t* expect[] = {L"a", L"b\r", L"", L"c\rd", L"nul", L"", L"last"};
  String line;
  for (const wchar_t* e : expect) {
    ASSERT_TRUE(r.ReadLine(line));
    EXPECT_EQ(std::wstring(e), std::wstring(line.c_str()));
  }
  errno = 0;
  EXPECT_FALSE(r.ReadLine(line));
  EXPECT_EQ(28, errno);
}

TEST_F(FileReaderTest, SequenceAcrossTheByteBuffer) {
  // The four-byte character starts at the last byte of the first read.
  std::string bytes(FileReader::kByteBufferSize - 1, 'a');
  // The bytes are F0 9F 98 80: F0 ends the first read and the other three open the next, so the
  // decoder must carry the partial sequence over.
  AppendUtf8(bytes, 0x1F600);
  bytes += "b\xE2\x82";  // a cut sequence at the very end is dropped silently
  WriteFile(dir_.File("seq.txt"), bytes);
  FileReader r(Path("seq.txt").c_str(), Utf8Locale());
  ASSERT_TRUE(r.Open());
  String line;
  ASSERT_TRUE(r.ReadLine(line));
  // The count is kByteBufferSize - 1 letters, one wide character for the four bytes, and the "b".
  // The trailing E2 82 adds nothing.
  ASSERT_EQ(FileReader::kByteBufferSize + 1, line.Length());
  EXPECT_EQ(static_cast<wchar_t>(0x1F600), line[FileReader::kByteBufferSize - 1]);
  EXPECT_EQ(L'b', line[FileReader::kByteBufferSize]);
  EXPECT_TRUE(log_.lines.empty());
}

TEST_F(FileReaderTest, SeekBackAndForth) {
  std::string bytes;
  for (int i = 0; i < 20000; ++i) bytes += static_cast<char>('a' + i % 26);
  WriteFile(dir_.File("seek.txt"), bytes);
  FileReader r(Path("seek.txt").c_str(), Locale());
  ASSERT_TRUE(r.Open());
  wchar_t c;
  auto at = [&](size_t index) { return static_cast<wchar_t>(bytes[index]); };
  for (int i = 0; i < 2000; ++i) ASSERT_TRUE(r.ReadChar(c));
  // 2000 characters are consumed, so the next one read is number 2000 - 1024 = 976. That read
  // moves on to 977, from where 1023 leads back to 2000.
  EXPECT_TRUE(r.Seek(-1024));
  ASSERT_TRUE(r.ReadChar(c));
  EXPECT_EQ(at(976), c);
  EXPECT_TRUE(r.Seek(1023));  // back at 2000
  // Past the first buffer: the refill keeps the last 1024 characters.
  for (int i = 2000; i < 4100; ++i) ASSERT_TRUE(r.ReadChar(c));
  // The second fill starts with the 1024 characters before 4096, so 3072 is the oldest one held.
  // From 4100, a step of -1029 would need 3071 and is refused; -1028 just reaches 3072. The
  // refused call must not move the position, or the next check would read another letter.
  EXPECT_FALSE(r.Seek(-1029));
  EXPECT_TRUE(r.Seek(-1028));
  ASSERT_TRUE(r.ReadChar(c));
  EXPECT_EQ(at(4100 - 1028), c);
  // Forward across several refills.
  EXPECT_TRUE(r.Seek(10000));
  ASSERT_TRUE(r.ReadChar(c));
  // After the read at 3072 the position is 3073, and 10000 further on is 13073.
  EXPECT_EQ(at(4100 - 1028 + 1 + 10000), c);
  EXPECT_FALSE(r.Seek(-5000));  // more than the buffer holds
  EXPECT_TRUE(r.Seek(0));
  // From 13074 this would lead to 23074, but there are only 20000 characters. Unlike a refused
  // step back, the failed step forward uses up the input, so even Seek(0) fails afterwards.
  EXPECT_FALSE(r.Seek(10000));  // beyond the end
  EXPECT_FALSE(r.Seek(0));      // nothing left
}

TEST_F(FileReaderTest, SeekAtTheEndOfAFullBuffer) {
  // All 4096 characters of the first fill consumed: the input goes on.
  std::string bytes(FileReader::kCharBufferSize + 10, 'x');
  // Seek(1) must skip the character at index kCharBufferSize, which lies in the next fill, and
  // land on the "y". Without the skip an "x" would be read.
  bytes[FileReader::kCharBufferSize + 1] = 'y';
  WriteFile(dir_.File("full.txt"), bytes);
  FileReader r(Path("full.txt").c_str(), Locale());
  ASSERT_TRUE(r.Open());
  wchar_t c;
  for (unsigned i = 0; i < FileReader::kCharBufferSize; ++i) ASSERT_TRUE(r.ReadChar(c));
  EXPECT_TRUE(r.Seek(1));
  ASSERT_TRUE(r.ReadChar(c));
  EXPECT_EQ(L'y', c);
}

TEST_F(FileReaderTest, InvalidCharactersWarnOncePerOpening) {
  std::string bytes;
  // FF never occurs in UTF-8, and C3 needs a continuation byte, which "(" is not. Only "ok "
  // survives of the six bytes, so 3000 rounds give 9000 characters; the "(" is dropped along with
  // the C3.
  for (int i = 0; i < 3000; ++i) bytes += "ok \xFF\xC3(";  // invalid bytes in every buffer
  WriteFile(dir_.File("bad.txt"), bytes);
  const std::wstring path = Path("bad.txt");
  FileReader r(path.c_str(), Utf8Locale());
  ASSERT_TRUE(r.Open());
  String line;
  ASSERT_TRUE(r.ReadLine(line));
  EXPECT_EQ(9000u, line.Length());  // "ok " each time
  ASSERT_EQ(1u, log_.lines.size());
  EXPECT_EQ("FileReader|50|Invalid characters in file \"" + dir_.File("bad.txt") + "\".", log_.lines[0]);
  // Both Reset and a new Open after Close arm the warning again, hence the second and third
  // entries.
  ASSERT_TRUE(r.Reset());
  ASSERT_TRUE(r.ReadLine(line));
  EXPECT_EQ(2u, log_.lines.size());
  r.Close();
  ASSERT_TRUE(r.Open());
  ASSERT_TRUE(r.ReadLine(line));
  EXPECT_EQ(3u, log_.lines.size());
}

TEST_F(FileReaderTest, OpenAndStateErrors) {
  FileReader missing(Path("missing.txt").c_str(), Locale());
  errno = 0;
  EXPECT_FALSE(missing.Open());
  EXPECT_EQ(28, errno);
  wchar_t c;
  String line;
  // Reading, seeking, resetting and closing must all be tolerated on a reader whose Open failed.
  EXPECT_FALSE(missing.ReadChar(c));
  EXPECT_FALSE(missing.ReadLine(line));
  EXPECT_FALSE(missing.Seek(1));
  errno = 0;
  EXPECT_FALSE(missing.Reset());
  EXPECT_EQ(28, errno);
  missing.Close();

  WriteFile(dir_.File("one.txt"), "x");
  FileReader r(Path("one.txt").c_str(), Locale());
  ASSERT_TRUE(r.Open());
  errno = 0;
  // A second Open without Close is refused, yet the reader stays usable: the read that follows
  // still succeeds.
  EXPECT_FALSE(r.Open());
  EXPECT_EQ(28, errno);
  ASSERT_TRUE(r.ReadChar(c));
  EXPECT_FALSE(r.ReadChar(c));
  // Reset starts over even after the end has been reached.
  ASSERT_TRUE(r.Reset());
  ASSERT_TRUE(r.ReadChar(c));
  EXPECT_EQ(L'x', c);
}

TEST_F(FileReaderTest, PathReachesTheSystemAsUtf8) {
  WriteFile(dir_.File("caf\xC3\xA9.txt"), "v\n");
  FileReader r((Path("caf") + L"\u00e9.txt").c_str(), Locale());
  ASSERT_TRUE(r.Open());
  String line;
  ASSERT_TRUE(r.ReadLine(line));
  EXPECT_EQ(std::wstring(L"v"), std::wstring(line.c_str()));
}

}  // namespace
}  // namespace kuvcore
