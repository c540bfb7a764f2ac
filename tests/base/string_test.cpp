/*
 * Exercises String through its public calls: building, resizing, decoding UTF-8, appending,
 * formatting, comparing, searching and copying to narrow text. Each test sets up small strings,
 * applies an operation and compares text, length, capacity or pointers with literal results. Many
 * results also go through ExpectWellFormed, so an operation that yields the right text but a bad
 * length or a lost terminator still fails. The cases lean on edges: null and empty input, cut
 * sequences, size limits, and arguments that point into the string being changed.
 */
#include "core/base/string.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

using namespace kuvcore;

namespace {

// The invariant every operation keeps: a zero after the characters.
void ExpectWellFormed(const String& s) {
  // A failed ASSERT only returns from this helper, which keeps the read below off a null pointer;
  // the calling test goes on.
  ASSERT_NE(s.c_str(), nullptr);
  EXPECT_LE(s.Length(), s.Capacity());
  EXPECT_EQ(s.c_str()[s.Length()], 0);
}

}  // namespace

TEST(String, Construction) {
  String none(nullptr);
  ExpectWellFormed(none);
  EXPECT_EQ(none.Length(), 0u);
  EXPECT_EQ(none.Capacity(), 0u);

  struct Case {
    unsigned max;
    const wchar_t* expect;
  } cases[] = {{3, L"abc"}, {0, L"abcdef"}, {6, L"abcdef"}, {10, L"abcdef"}};
  // A max of 0 means no limit, 3 cuts the text to "abc", and 10 stops at the real end after 6
  // characters. Capacity must match the length kept, so max 3 gives capacity 3.
  for (const Case& c : cases) {
    String s(L"abcdef", c.max);
    ExpectWellFormed(s);
    EXPECT_EQ(s, c.expect) << "max " << c.max;
    EXPECT_EQ(s.Capacity(), s.Length());
  }
}

TEST(String, ReserveGrowsExactlyAndKeepsOnRequest) {
  String s(L"abcdef");
  wchar_t* before = s.Data();
  s.Reserve(2, false);
  EXPECT_EQ(s.Data(), before) << "shrinking keeps the buffer";
  EXPECT_EQ(s.Capacity(), 6u);
  EXPECT_EQ(s, L"ab");
  ExpectWellFormed(s);

  // Growing from 6 to 9 with true keeps the old text "ab". The length becomes 9 at once, so the
  // characters after the first two are for the caller to fill.
  wchar_t* p = s.Reserve(9, true);
  EXPECT_EQ(s.Capacity(), 9u) << "no rounding, no doubling";
  EXPECT_EQ(std::wmemcmp(p, L"ab", 2), 0);
  EXPECT_EQ(s.Length(), 9u);
  ExpectWellFormed(s);
}

TEST(String, SetDecodesUtf8) {
  // The literals below are split before "b" because a hex escape swallows every hex digit that
  // follows it.
  struct Case {
    const char* utf8;
    std::wstring expect;
  } cases[] = {
      {"\xC3\xA9", L"\u00E9"},
      {"a\xC0\x80" "b", L"a"},            // C0 80 ends the text
      {"a\xFF" "b", L"a\uFFFDb"},         // invalid lead byte
      {"a\xF4\x90\x80\x80" "b", L"ab"},   // above U+10FFFE: dropped
      {"ab\xE2\x82", L"ab"},              // cut short by the terminator
      {"", L""},
  };
  for (const Case& c : cases) {
    String s(L"previous content");
    s.Set(c.utf8);
    ExpectWellFormed(s);
    // Building from Length() rather than from the terminator exposes a wrong length, such as 3
    // with an embedded zero for the C0 80 row.
    EXPECT_EQ(std::wstring(s.c_str(), s.Length()), c.expect);
  }
  String n(L"x");
  n.Set(nullptr);
  EXPECT_TRUE(n.IsEmpty());
}

TEST(String, MultiByteToWideCharStringHonoursCapacity) {
  wchar_t out[8];
  std::wmemset(out, L'#', 8);
  // Capacity counts characters, not bytes: "a" and the two-byte C3 A9 fill both places, so z is
  // left out and the marker in out[2] survives.
  EXPECT_EQ(String::MultiByteToWideCharString(out, "a\xC3\xA9z", 2), 2u);
  EXPECT_EQ(out[0], L'a');
  EXPECT_EQ(out[1], L'\u00E9');
  EXPECT_EQ(out[2], L'#');
  EXPECT_EQ(String::MultiByteToWideCharString(out, "a\xC3\xA9z", 4), 3u);
  EXPECT_EQ(out[3], L'#') << "no terminator";
}

TEST(String, AssignAndAppend) {
  String a(L"abc");
  String b;
  b = a;
  EXPECT_EQ(b, L"abc");
  b = b;  // self-assignment changes nothing
  EXPECT_EQ(b, L"abc");
  b += L"de";
  b.Append(L"");
  b.Append(nullptr);
  EXPECT_EQ(b, L"abcde");
  EXPECT_EQ(a, L"abc");
  b = L"";
  EXPECT_TRUE(b.IsEmpty());
  ExpectWellFormed(b);
}

// Arguments pointing into the string itself; the sanitizer build catches
// reads of a freed buffer.
TEST(String, ArgumentsIntoTheStringItself) {
  String s(L"abcdef");
  // Source and destination overlap here, as the text moves down by two places within its own
  // buffer.
  s = s.c_str() + 2;
  EXPECT_EQ(s, L"cdef");

  s.Append(s.c_str());  // grows: the source buffer is replaced
  EXPECT_EQ(s, L"cdefcdef");
  s.Append(s.c_str() + 6);
  EXPECT_EQ(s, L"cdefcdefef");

  // Text left behind the terminator after shrinking.
  String t(L"abcdef");
  t.Reserve(2, false);
  // Reserve put its terminator over the "c", so offset 3 still reads "def". Length 2 plus 3 fits
  // the capacity of 6, and the copy from places 3-5 to 2-4 overlaps.
  t.Append(t.c_str() + 3);
  EXPECT_EQ(t, L"abdef");

  String f(L"xyz");
  // Both arguments point at the old text, which must stay readable until the whole result has been
  // formatted.
  f.Format(L"<%ls|%ls>", f.c_str(), f.c_str() + 1);
  EXPECT_EQ(f, L"<xyz|yz>");
  f.AppendFormat(L"%ls", f.c_str());
  EXPECT_EQ(f, L"<xyz|yz><xyz|yz>");

  String u;
  u.Set("hello");
  // On a little-endian machine the wide "h" is the byte 68 followed by a zero byte, so decoding
  // ends after one character.
  u.Set(reinterpret_cast<const char*>(u.c_str()));  // bytes of our own buffer
  EXPECT_EQ(u, L"h");
}

TEST(String, Format) {
  String s(L"old");
  s.Format(L"%d|%s|%S|%ls|%5.2f|%c", -42, "narrow", L"wide", L"\u00E9", 3.14159, 'x');
  EXPECT_EQ(s, L"-42|narrow|wide|\u00E9| 3.14|x");
  ExpectWellFormed(s);
  s.Format(L"");
  EXPECT_TRUE(s.IsEmpty());
}

TEST(String, FormatCutsAtTheBufferLimit) {
  // One place of MaxFormatBuffer goes to the terminator.
  const unsigned limit = String::MaxFormatBuffer - 1;
  for (unsigned n : {limit - 1, limit, limit + 1, 3 * limit}) {
    std::wstring in(n, L'q');
    // A distinct first character shows that the start of the text is kept, not its tail.
    in[0] = L'<';
    String s;
    s.Format(L"%ls", in.c_str());
    ExpectWellFormed(s);
    unsigned expect = n < limit ? n : limit;
    ASSERT_EQ(s.Length(), expect) << n;
    EXPECT_EQ(std::wstring(s.c_str()), in.substr(0, expect));
  }
}

TEST(String, MakeUpperMapsOnlyAsciiLetters) {
  // U+0161 has the low byte of 'a'; a narrow mapping of the low 8 bits
  // would turn it into 'A'.
  std::wstring in = L"aBz{`@\u00E9\u0161\u0178";
  // The characters ` and { lie directly before a and after z, so a range test off by one would
  // turn them into @ and [.
  String s(in.c_str());
  s.MakeUpper();
  EXPECT_EQ(std::wstring(s.c_str()), L"ABZ{`@\u00E9\u0161\u0178");
}

TEST(String, CompareNoCase) {
  struct Case {
    const wchar_t* s;
    const wchar_t* text;
    int order;
  } cases[] = {
      {L"abc", L"ABC", 0},
      {L"ab", L"ABC", -1},
      {L"abd", L"ABC", 1},
      {L"", L"", 0},
      {L"a", L"", 1},
      {L"[", L"a", 1},               // folded first: '[' > 'A', though '[' < 'a'
      {L"\u0161", L"\u0141", 1},     // low bytes 61 and 41: no folding outside a-z
      {L"\U00010000", L"z", 1},      // code point order
  };
  // The result must be exactly -1, 0 or 1, not just have the right sign.
  for (const Case& c : cases) EXPECT_EQ(String(c.s).CompareNoCase(c.text), c.order) << c.s << " / " << c.text;
}

TEST(String, PrefixSuffixAndSearch) {
  String s(L"database");
  struct Case {
    const wchar_t* text;
    bool starts;
    bool ends;
  } cases[] = {
      {L"", true, true}, {L"data", true, false}, {L"base", false, true},
      {L"database", true, true}, {L"databases", false, false}, {L"x", false, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(s.StartsWith(c.text), c.starts) << c.text;
    EXPECT_EQ(s.EndsWith(c.text), c.ends) << c.text;
  }
  EXPECT_TRUE(s.EndsWith(L'e'));
  EXPECT_FALSE(s.EndsWith(L'd'));
  // An empty string has no last character; its terminator must not count as one.
  EXPECT_FALSE(String().EndsWith(L'\0'));
  EXPECT_FALSE(String().EndsWith(L'a'));
  EXPECT_TRUE(String().StartsWith(L""));

  // The result points into the string's own buffer, hence the comparison of addresses. "tac" fails
  // although "ta" matches at 2, because "b" follows.
  EXPECT_EQ(s.FindFirst(L"ta"), s.c_str() + 2);
  EXPECT_EQ(s.FindFirst(L"a"), s.c_str() + 1);
  EXPECT_EQ(s.FindFirst(L"tac"), nullptr);
}

TEST(String, GetMBSKeepsTheLowByte) {
  String s(L"\u00E9\u4E2Dz");
  // Each character is cut to its low 8 bits: U+4E2D becomes 2D, so three characters give three
  // bytes.
  String::MBString m = s.GetMBS();
  EXPECT_STREQ(m.c_str(), "\xE9\x2Dz");
  EXPECT_EQ(m.Length(), 3u);
  String empty;
  EXPECT_STREQ(empty.GetMBS().c_str(), "");
  // A character whose low byte is zero ends the narrow copy, as a C string would.
  String high(L"a\u0100b");
  EXPECT_STREQ(high.GetMBS().c_str(), "a");
  String::MBString moved(std::move(m));
  EXPECT_STREQ(moved.c_str(), "\xE9\x2Dz");
}
