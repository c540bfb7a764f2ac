// The compressed streams under the backup document: the writer's gzip files
// read back by an independent decoder, the reader over gzip and zlib files
// and over damaged ones, write failures reported, the hexadecimal parsers.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "common/test_util.h"
#include "core/base/serialize/serialize_in.h"
#include "core/base/serialize/serialize_out.h"
#include "core/base/serialize/serialize_out_json.h"

namespace kuvcore {
namespace {

// The byte-level writer alone: the document operations are not used here.
class RawOut : public SerializeOut {
 public:
  explicit RawOut(const wchar_t* path) : SerializeOut(path) {}
  // The base class leaves the document operations to its subclasses. Empty bodies are enough to
  // create a writer here, and they keep the file down to the bytes a test appends.
  void BeginObject(const wchar_t*) override {}
  void EndObject(bool) override {}
  void AddAttribute(const wchar_t*, const char*, bool) override {}
  void AddAttribute(const wchar_t*, const wchar_t*, bool) override {}
  void AddAttribute(const wchar_t*, uint32_t, bool) override {}
  void AddAttribute(const wchar_t*, unsigned long long, bool) override {}
  void AddAttribute(const wchar_t*, bool, bool) override {}
  void AddAttributeHex(const wchar_t*, uint64_t, bool) override {}
  void BeginArray(const wchar_t*) override {}
  void EndArray(bool) override {}
  void AddElem(const unsigned char*, unsigned, bool) override {}
  void AddElem(uint64_t, uint64_t, bool) override {}
  void AddElem(uint64_t, bool) override {}
  void AddElemHex(uint64_t, bool) override {}
};

class RawIn : public SerializeIn {
 public:
  // No pool and no structure manager: these tests call Get, Unget and AtEnd themselves and never
  // push a listener.
  explicit RawIn(const wchar_t* path) : SerializeIn(path, nullptr, nullptr) {}
  void Run() override {}
};

std::wstring Wide(const std::string& s) { return std::wstring(s.begin(), s.end()); }

std::string ReadFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

void WriteFile(const std::string& path, const std::string& bytes) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

bool HavePython() { return std::system("python3 -c pass >/dev/null 2>&1") == 0; }

// Decodes a gzip file with python's zlib, insisting on exactly one complete
// gzip member; the text goes to out. False when python refuses the file.
bool PythonGunzip(const std::string& in, const std::string& out) {
  // 31 makes zlib insist on a gzip wrapper. eof is set only after a complete trailer, and
  // unused_data would hold any bytes behind it, so both a cut file and a second member are
  // refused.
  std::string cmd =
      "python3 -c \"import sys,zlib\n"
      "d=zlib.decompressobj(31)\n"
      "t=d.decompress(open(sys.argv[1],'rb').read())\n"
      "assert d.eof and d.unused_data==b''\n"
      "open(sys.argv[2],'wb').write(t)\" '" +
      in + "' '" + out + "' 2>/dev/null";
  return std::system(cmd.c_str()) == 0;
}

// The seed alone decides the bytes, so a failing size fails again with the same data.
std::string RandomBytes(size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  // Half the bytes from a small alphabet so the text compresses unevenly.
  for (size_t i = 0; i < n; ++i) {
    uint32_t r = rng();
    // Bit 8 picks the kind of byte: when set, the low eight bits are used as they are, otherwise a
    // letter from a to d. So 0x1C3 gives the byte 0xC3 and 0x0C3 gives d.
    s[i] = static_cast<char>((r & 0x100) ? (r & 0xFF) : 'a' + (r % 4));
  }
  return s;
}

// Everything a reader serves, up to its end; bounded so that a reader that
// never ends fails the test instead of hanging it.
std::string Drain(SerializeIn& in, size_t limit) {
  std::string got;
  while (got.size() <= limit) {
    int c = in.Get();
    // Get returns 0 for a zero byte in the text as well as at the end, so AtEnd has to tell the
    // two apart. Testing the 0 alone would cut random data short.
    if (c == 0 && in.AtEnd()) break;
    got.push_back(static_cast<char>(c));
  }
  return got;
}

// The window bits choose the wrapper: 31 for gzip, 15 for zlib, -15 for raw deflate with none.
std::string Compress(const std::string& text, int window_bits) {
  z_stream s{};
  EXPECT_EQ(Z_OK, deflateInit2(&s, 6, Z_DEFLATED, window_bits, 8, Z_DEFAULT_STRATEGY));
  std::string out(deflateBound(&s, text.size()) + 64, '\0');
  s.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
  s.avail_in = static_cast<uInt>(text.size());
  s.next_out = reinterpret_cast<Bytef*>(&out[0]);
  s.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(Z_STREAM_END, deflate(&s, Z_FINISH));
  out.resize(s.total_out);
  deflateEnd(&s);
  return out;
}

class SerializeStreamTest : public ::testing::Test {
 protected:
  kuvtest::TempDir dir_;
  std::string File(const char* name) { return dir_.File(name); }
};

TEST_F(SerializeStreamTest, RoundTripAcrossBlockSizes) {
  const bool python = HavePython();
  for (size_t size : {size_t{0}, size_t{1}, size_t{16383}, size_t{16384}, size_t{16385},
                      size_t{1000003}}) {
    SCOPED_TRACE(size);
    std::string text = RandomBytes(size, static_cast<unsigned>(size));
    std::string path = File("raw.gz");
    {
      RawOut out(Wide(path).c_str());
      ASSERT_TRUE(out.IsOk());
      // Uneven pieces, some larger than the buffer.
      size_t at = 0, piece = 1;
      while (at < text.size()) {
        // Cuts the last piece to what is left of the text.
        size_t n = std::min(piece, text.size() - at);
        out.Append(text.data() + at, static_cast<int32_t>(n));
        at += n;
        // The sizes run 1, 8, 57, 400, 2801, 19608, 17257 and so on, never above 40000. The added
        // 1 keeps a piece from becoming zero, which would stop the loop from advancing.
        piece = piece * 7 % 40000 + 1;
      }
      EXPECT_TRUE(out.Finish());
    }
    // Finish puts one blank behind the text, so even a text of size zero reads back as a single
    // character.
    const std::string expected = text + " ";
    if (python) {
      ASSERT_TRUE(PythonGunzip(path, File("raw.txt")));
      EXPECT_TRUE(ReadFile(File("raw.txt")) == expected);
    }
    RawIn in(Wide(path).c_str());
    ASSERT_TRUE(in.IsOk());
    // The limit is a little above the expected length, so surplus bytes make the comparison fail
    // instead of being cut off unseen.
    EXPECT_TRUE(Drain(in, expected.size() + 10) == expected);
    EXPECT_TRUE(in.IsOk());
    EXPECT_EQ(0, in.Get());  // stays at the end
  }
}

TEST_F(SerializeStreamTest, PutStringAndPrintfLongerThanTheBuffers) {
  std::string path = File("long.gz");
  std::string big(40000, 'x');
  // Breaks up the run of equal letters, so that a lost, repeated or shifted piece changes the
  // text.
  for (size_t i = 0; i < big.size(); i += 97) big[i] = 'y';
  std::string wide(3000, 'w');
  {
    RawOut out(Wide(path).c_str());
    out.PutString(big.c_str());
    out.Printf("[%s|%d|%llu]", wide.c_str(), -5, 18446744073709551615ull);
    out.PutChar('!');
    ASSERT_TRUE(out.Finish());
  }
  RawIn in(Wide(path).c_str());
  EXPECT_TRUE(Drain(in, 100000) == big + "[" + wide + "|-5|18446744073709551615]! ");
  EXPECT_TRUE(in.IsOk());
}

TEST_F(SerializeStreamTest, ReaderTakesGzipAndZlibWrappersAndIgnoresTrailingBytes) {
  std::string text = RandomBytes(70000, 7);
  struct Case {
    const char* name;
    std::string file;
    bool ok;
  } cases[] = {
      {"gzip", Compress(text, 31), true},
      {"zlib", Compress(text, 15), true},
      {"gzip and junk behind it", Compress(text, 31) + "junk after the stream", true},
      {"raw deflate, no wrapper", Compress(text, -15), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WriteFile(File("in.z"), c.file);
    RawIn in(Wide(File("in.z")).c_str());
    // Opening does not look at the content, so this holds for the raw deflate file too. Its
    // failure shows only after Drain has read from it.
    ASSERT_TRUE(in.IsOk());
    std::string got = Drain(in, text.size() + 10);
    EXPECT_EQ(c.ok, in.IsOk());
    if (c.ok) {
      EXPECT_TRUE(got == text);
    }
  }
}

TEST_F(SerializeStreamTest, DamagedFilesFailAndNeverHang) {
  std::string text = RandomBytes(200000, 11);
  std::string good = Compress(text, 31);
  std::vector<std::string> damaged;
  // The cuts leave nothing, one byte, part of the ten-byte gzip header, the header alone, half of
  // the file, everything but the eight-byte trailer, and all but the last byte.
  for (size_t cut : {size_t{0}, size_t{1}, size_t{9}, size_t{10}, good.size() / 2,
                     good.size() - 8, good.size() - 1}) {
    damaged.push_back(good.substr(0, cut));
  }
  // These hit the flags in the header, the compressed data in two places and the checksum in the
  // trailer. XOR with a nonzero value is sure to change the byte.
  for (size_t at : {size_t{3}, size_t{30}, good.size() / 3, good.size() - 6}) {
    std::string bad = good;
    bad[at] = static_cast<char>(bad[at] ^ 0x5A);
    damaged.push_back(bad);
  }
  damaged.push_back(std::string(5000, '\x1f'));  // not compressed at all
  for (size_t i = 0; i < damaged.size(); ++i) {
    SCOPED_TRACE(i);
    WriteFile(File("bad.gz"), damaged[i]);
    RawIn in(Wide(File("bad.gz")).c_str());
    ASSERT_TRUE(in.IsOk());
    // The text is ignored on purpose: how much comes out before the damage is noticed depends on
    // where it is. The test relies on the state afterwards.
    Drain(in, text.size() + 10);
    EXPECT_FALSE(in.IsOk());
    // A failed reader acts like one at its end, so a loop that waits for the end stops; IsOk tells
    // the two apart.
    EXPECT_EQ(0, in.Get());
    EXPECT_TRUE(in.AtEnd());
  }
}

TEST_F(SerializeStreamTest, WriteFailuresAreReported) {
  // The device accepts the open and refuses every byte.
  for (size_t size : {size_t{0}, size_t{100}, size_t{500000}}) {
    SCOPED_TRACE(size);
    RawOut out(L"/dev/full");
    ASSERT_TRUE(out.IsOk());
    std::string text = RandomBytes(size, 3);
    out.Append(text.data(), static_cast<int32_t>(text.size()));
    // Small texts may sit in buffers until now, so this is the last chance to report the error.
    // Size zero fails too, because the gzip wrapper and the final blank still have to be written.
    EXPECT_FALSE(out.Finish());
    EXPECT_FALSE(out.IsOk());
  }
  // The JSON writer's destructor runs Finish too; nothing may crash.
  { SerializeOutJSON json(L"/dev/full"); }

  // Text given after the end is refused, not dropped silently.
  RawOut late(Wide(File("late.gz")).c_str());
  ASSERT_TRUE(late.Finish());
  late.PutChar('x');
  EXPECT_FALSE(late.IsOk());
  // The same call returned true before the late character. The failure sticks to the writer even
  // though the file itself was complete.
  EXPECT_FALSE(late.Finish());
}

TEST_F(SerializeStreamTest, OpenFailures) {
  std::string missing_dir = File("no/such/dir/out.gz");
  {
    RawOut out(Wide(missing_dir).c_str());
    EXPECT_FALSE(out.IsOk());
    // Writing after a failed open is allowed and has no effect, so callers can check once at the
    // end.
    out.PutString("ignored");
    EXPECT_FALSE(out.Finish());
  }
  struct stat st;
  // The writer must not create missing directories or leave a file behind.
  EXPECT_NE(0, stat(missing_dir.c_str(), &st));
  {
    RawOut out(L"");
    EXPECT_FALSE(out.IsOk());
  }

  RawIn in(Wide(File("missing.gz")).c_str());
  EXPECT_FALSE(in.IsOk());
  EXPECT_EQ(0, in.Get());
  EXPECT_TRUE(in.AtEnd());
  // A directory can be opened for reading on Linux, so the reader has to refuse it itself.
  RawIn on_dir(Wide(dir_.path()).c_str());
  EXPECT_FALSE(on_dir.IsOk());
}

TEST_F(SerializeStreamTest, EmptyWriterGivesOneBlank) {
  std::string path = File("empty.gz");
  { RawOut out(Wide(path).c_str()); }
  RawIn in(Wide(path).c_str());
  // No call to Finish was made: the destructor ran it, and the result is a complete gzip file.
  EXPECT_EQ(" ", Drain(in, 10));
  EXPECT_TRUE(in.IsOk());
}

TEST_F(SerializeStreamTest, ReaderOpensReadOnlyFiles) {
  std::string path = File("ro.gz");
  WriteFile(path, Compress("{\"a\":1}", 31));
  ASSERT_EQ(0, chmod(path.c_str(), 0444));
  // Lets another user reach the file through the directory once the child has given up root.
  ASSERT_EQ(0, chmod(dir_.path().c_str(), 0755));
  // Root may write anything, so the reading runs as another user there.
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  // The child reports through its exit status, since a failed expectation there would be lost to
  // the parent: 0 is success, 1 a wrong read, 3 a failed change of user, 4 a file that is still
  // writable. _exit skips the destructors, so the child does not remove the directory the parent
  // still uses.
  if (pid == 0) {
    if (geteuid() == 0 && setuid(65534) != 0) _exit(3);
    if (access(path.c_str(), W_OK) == 0) _exit(4);  // the check would prove nothing
    RawIn in(Wide(path).c_str());
    _exit(in.IsOk() && Drain(in, 100) == "{\"a\":1}" ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(pid, waitpid(pid, &status, 0));
  // False when a signal ended the child, so a crash is not mistaken for an exit status.
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(0, WEXITSTATUS(status));
}

TEST_F(SerializeStreamTest, UngetAndLineCount) {
  std::string path = File("lines.gz");
  WriteFile(path, Compress("a\nb\n", 31));
  RawIn in(Wide(path).c_str());
  // Lines count from one and go up when a newline is handed out, not when the next line begins.
  EXPECT_EQ(1u, in.GetLine());
  EXPECT_EQ('a', in.Get());
  EXPECT_EQ('\n', in.Get());
  EXPECT_EQ(2u, in.GetLine());
  // Putting a newline back takes its line back as well. Otherwise reading it again would count it
  // twice.
  in.Unget('\n');
  EXPECT_EQ(1u, in.GetLine());
  EXPECT_EQ('\n', in.Get());
  EXPECT_EQ(2u, in.GetLine());
  EXPECT_EQ('b', in.Get());
  in.Unget('b');
  EXPECT_EQ('b', in.Get());
  EXPECT_EQ('\n', in.Get());
  EXPECT_EQ(3u, in.GetLine());
  EXPECT_EQ(0, in.Get());
  EXPECT_TRUE(in.AtEnd());
  EXPECT_TRUE(in.IsOk());
}

TEST(SerializeHexTest, ExtractHex) {
  struct Case {
    const char* text;
    bool ok;
    uint64_t value;
  } cases[] = {
      {"1aF", true, 0x1AF},
      {"12x4", false, 0x12},
      {"", true, 0},
      {"FFFFFFFFFFFFFFFF", true, ~uint64_t{0}},
      {"0000000000000001", true, 1},
      {"10000000000000000", false, 0},  // 17 digits: refused, not wrapped
      {"-1", false, 0},
      {"\xc3\xa9", false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    uint64_t v = 12345;
    const char* end = c.text + std::string(c.text).size();
    EXPECT_EQ(c.ok, SerializeIn::ExtractHex(c.text, end, v));
    // A failing row with a nonzero value is checked too: "12x4" must leave 0x12, the digits before
    // the bad one. For the other failures the output is left open.
    if (c.ok || c.value != 0) {
      EXPECT_EQ(c.value, v);
    }
    std::wstring w(c.text, end);
    EXPECT_EQ(c.ok, SerializeIn::ExtractHex(w.c_str(), v));
  }
  uint64_t v = 1;
  EXPECT_FALSE(SerializeIn::ExtractHex(L"\x0661", v));  // a non-ASCII digit
  // A valid digit followed by a full-width zero, so a bad character is caught behind the first
  // place too.
  EXPECT_FALSE(SerializeIn::ExtractHex(L"1\xFF10", v));
}

// The same calling code compiles on both builds, whether the caller holds
// an unsigned long long or a uint64_t (unsigned long on the 64-bit one).
TEST(SerializeHexTest, OutTypesOfBothWidths) {
  const char text[] = "+:1F";
  unsigned long long la = 0, lb = 0;
  uint64_t ua = 0, ub = 0;
  EXPECT_TRUE(SerializeIn::Extract(text, la, lb));
  // The overload with an end pointer gets the same four characters, so both must give all ones for
  // the + and 0x1F.
  EXPECT_TRUE(SerializeIn::Extract(text, text + 4, ua, ub));
  EXPECT_EQ(la, ~0ull);
  EXPECT_EQ(ub, 0x1Fu);
  EXPECT_TRUE(SerializeIn::ExtractHex(text + 2, text + 4, la));
  EXPECT_TRUE(SerializeIn::ExtractHex(L"abc", ua));
  EXPECT_EQ(la, 0x1Fu);
  EXPECT_EQ(ua, 0xABCu);
}

TEST(SerializeHexTest, ExtractPair) {
  const uint64_t kAll = ~uint64_t{0};
  struct Case {
    const char* text;
    bool ok;
    uint64_t a, b;
  } cases[] = {
      {":10", true, 0, 0x10},   {"+:*", true, kAll, kAll}, {":", true, 0, 0},
      {"1F:*", true, 0x1F, kAll}, {"20:42", true, 0x20, 0x42}, {"401", false, 0, 0},
      {"x:1", false, 0, 0},     {"1:y", false, 0, 0},      {"++:1", false, 0, 0},
      {"1:**", false, 0, 0},    {"1:2:3", false, 0, 0},
      {"10000000000000000:1", false, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // Neither 0 nor all ones, so a row that expects one of them shows that the output was really
    // written.
    uint64_t a = 7, b = 7;
    EXPECT_EQ(c.ok, SerializeIn::Extract(c.text, a, b));
    if (c.ok) {
      EXPECT_EQ(c.a, a);
      EXPECT_EQ(c.b, b);
    }
  }
}

TEST(SerializeHexTest, ToHex) {
  RawOut out(L"");
  // Capitals and no leading zeros, which is also the form ExtractHex reads back.
  EXPECT_STREQ(L"FF", out.ToHex(255));
  EXPECT_STREQ(L"0", out.ToHex(0));
  EXPECT_STREQ(L"FFFFFFFFFFFFFFFF", out.ToHex(~uint64_t{0}));
  EXPECT_STREQ(L"400", out.ToHex(1024));
}

}  // namespace
}  // namespace kuvcore
