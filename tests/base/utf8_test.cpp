#include "core/base/utf8.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "core/base/string.h"
#include "core/base/value.h"

using namespace kuvcore;

namespace {

using Bytes = std::vector<uint8_t>;

// The stored form with its terminator, as the object holds it.
Bytes Stored(const UTF8& u) {
  const uint8_t* p = u.GetData();
  return Bytes(p, p + u.Size() + 1);
}

std::string Hex(const Bytes& b) {
  std::string s;
  char buf[4];
  for (uint8_t c : b) {
    std::snprintf(buf, sizeof buf, "%02X ", c);
    s += buf;
  }
  return s;
}

// Zero-terminated input in a heap block of exactly its size, so the
// sanitizer build reports any read past the terminator.
std::unique_ptr<char[]> ExactCString(const Bytes& b) {
  std::unique_ptr<char[]> p(new char[b.size() + 1]);
  if (!b.empty()) std::memcpy(p.get(), b.data(), b.size());
  p[b.size()] = 0;
  return p;
}

std::u32string Decoded(const UTF8& u) {
  std::vector<wchar_t> w(u.GetCount() + 1);
  u.Extract(w.data());
  std::u32string s;
  for (unsigned i = 0; i < u.GetCount(); ++i) s += static_cast<char32_t>(w[i]);
  return s;
}

int Sign(int v) { return v < 0 ? -1 : (v > 0 ? 1 : 0); }

}  // namespace

TEST(UTF8, WideTextGoldenBytes) {
  struct Case {
    std::wstring text;
    Bytes stored;  // terminator included
  } cases[] = {
      {L"", {0x00, 0x00}},
      {L"ab", {0x02, 0x61, 0x62, 0x00}},
      {L"\u00E9", {0x01, 0xC3, 0xA9, 0x00}},
      {L"\u20AC", {0x01, 0xE2, 0x82, 0xAC, 0x00}},
      {L"\U0001F600", {0x01, 0xF0, 0x9F, 0x98, 0x80, 0x00}},
      {std::wstring(1, static_cast<wchar_t>(0xD800)), {0x01, 0xED, 0xA0, 0x80, 0x00}},
      {std::wstring(1, static_cast<wchar_t>(0x10FFFE)), {0x01, 0xF4, 0x8F, 0xBF, 0xBE, 0x00}},
      // Never encoded and not counted: U+10FFFF, beyond it, the sign bit.
      {std::wstring(1, static_cast<wchar_t>(0x10FFFF)), {0x00, 0x00}},
      {std::wstring(L"a") + static_cast<wchar_t>(0x110000) + static_cast<wchar_t>(-1) + L"b", {0x02, 0x61, 0x62, 0x00}},
  };
  for (const Case& c : cases) {
    UTF8 u(c.text.c_str());
    EXPECT_EQ(Hex(Stored(u)), Hex(c.stored)) << "text of " << c.text.size() << " characters";
    EXPECT_EQ(u.Size(), static_cast<int>(c.stored.size() - 1));
  }
}

TEST(UTF8, CountPrefixAtByteBoundaries) {
  struct Case {
    uint32_t count;
    Bytes prefix;
  } cases[] = {
      {0, {0x00}},
      {127, {0x7F}},
      {128, {0x81, 0x00}},
      {200, {0x81, 0x48}},
      {16383, {0xFF, 0x7F}},
      {16384, {0x81, 0x80, 0x00}},
      {2097151, {0xFF, 0xFF, 0x7F}},
      {2097152, {0x81, 0x80, 0x80, 0x00}},
  };
  for (const Case& c : cases) {
    // Two-byte characters, so the prefix and the characters are both checked.
    std::wstring text(c.count, L'\u00E9');
    UTF8 u(text.c_str());
    const uint8_t* p = u.GetData();
    ASSERT_EQ(u.Size(), static_cast<int>(c.prefix.size() + 2 * c.count)) << c.count;
    EXPECT_EQ(Hex(Bytes(p, p + c.prefix.size())), Hex(c.prefix)) << c.count;
    EXPECT_EQ(p[u.Size()], 0);
    EXPECT_EQ(u.GetCount(), c.count);
    if (c.count) {
      EXPECT_EQ(Hex(Bytes(p + u.Size() - 2, p + u.Size())), "C3 A9 ");
    }
    // A reader over the stored bytes finds the same count and size.
    UTF8 over(p);
    EXPECT_EQ(over.GetCount(), c.count);
    EXPECT_EQ(over.Size(), u.Size());
  }
}

TEST(UTF8, CountPrefixCodec) {
  uint8_t buf[8];
  ASSERT_EQ(utf8::PutCount(buf, 0xFFFFFFFFu), 5u);
  EXPECT_EQ(Hex(Bytes(buf, buf + 5)), "8F FF FF FF 7F ");
  uint32_t count = 0;
  EXPECT_EQ(utf8::GetCount(buf, 5, &count), 5u);
  EXPECT_EQ(count, 0xFFFFFFFFu);
  EXPECT_EQ(utf8::GetCount(buf, 4, &count), 0u) << "cut short";
  const uint8_t too_big[] = {0x90, 0x80, 0x80, 0x80, 0x00};  // 2^32
  EXPECT_EQ(utf8::GetCount(too_big, sizeof too_big, &count), 0u);
  const uint8_t six[] = {0x80, 0x80, 0x80, 0x80, 0x80, 0x01};  // longer than a count can be
  EXPECT_EQ(utf8::GetCount(six, sizeof six, &count), 0u);
}

TEST(UTF8, ReencodesUtf8Input) {
  struct Case {
    Bytes input;
    Bytes set;              // Set(UTF-8): decoded and encoded again
    Bytes set_from_cstring;  // SetFromCString: the bytes kept unchanged
  } cases[] = {
      {{0x41, 0xFF, 0x42}, {0x03, 0x41, 0xEF, 0xBF, 0xBD, 0x42, 0x00}, {0x03, 0x41, 0xFF, 0x42, 0x00}},
      {{0xC1, 0x81}, {0x01, 0x41, 0x00}, {0x01, 0xC1, 0x81, 0x00}},              // overlong A
      {{0xE0, 0x81, 0x81}, {0x01, 0x41, 0x00}, {0x01, 0xE0, 0x81, 0x81, 0x00}},  // overlong A
      {{0x80}, {0x01, 0xEF, 0xBF, 0xBD, 0x00}, {0x01, 0x80, 0x00}},
      {{0xC3, 0xA9, 0xF0, 0x9F, 0x98, 0x80}, {0x02, 0xC3, 0xA9, 0xF0, 0x9F, 0x98, 0x80, 0x00},
       {0x02, 0xC3, 0xA9, 0xF0, 0x9F, 0x98, 0x80, 0x00}},
      // Above U+10FFFE: left out.
      {{0x61, 0xF4, 0x90, 0x80, 0x80, 0x62}, {0x02, 0x61, 0x62, 0x00},
       {0x03, 0x61, 0xF4, 0x90, 0x80, 0x80, 0x62, 0x00}},
      // A last sequence cut short by the zero byte is neither counted nor copied.
      {{0x61, 0xE2, 0x82}, {0x01, 0x61, 0x00}, {0x01, 0x61, 0x00}},
      {{0xF0}, {0x00, 0x00}, {0x00, 0x00}},
      {{}, {0x00, 0x00}, {0x00, 0x00}},
  };
  for (const Case& c : cases) {
    auto in = ExactCString(c.input);
    UTF8 a(in.get());
    EXPECT_EQ(Hex(Stored(a)), Hex(c.set)) << "input " << Hex(c.input);
    UTF8 b;
    EXPECT_EQ(b.SetFromCString(in.get()), static_cast<int>(c.set_from_cstring.size() - 1));
    EXPECT_EQ(Hex(Stored(b)), Hex(c.set_from_cstring)) << "input " << Hex(c.input);
    EXPECT_EQ(b.GetCount(), c.set_from_cstring[0]);
  }
}

// No stored text holds U+0000, which GetDataAsCString and Extract would
// cut short: the byte copy refuses an overlong zero (the decoder ends the
// text there), and a text read from a file that holds one is refused.
TEST(UTF8, NoStoredTextHoldsZero) {
  const Bytes overlong[] = {{0x61, 0xC0, 0x80, 0x62}, {0xE0, 0x80, 0x80}, {0x61, 0xF0, 0x80, 0x80, 0x80}};
  for (const Bytes& in : overlong) {
    auto text = ExactCString(in);
    UTF8 b(L"kept?");
    errno = 0;
    EXPECT_EQ(b.SetFromCString(text.get()), -1) << Hex(in);
    EXPECT_EQ(errno, 20);
    EXPECT_EQ(Hex(Stored(b)), "00 00 ");
  }
  UTF8 decoded("a\xC0\x80" "b");
  EXPECT_EQ(Hex(Stored(decoded)), "01 61 00 ");

  const Bytes stored[] = {{0x02, 0x61, 0x00}, {0x02, 0x61, 0xC0, 0x80}, {0x01, 0xF0, 0x80, 0x80, 0x80}};
  for (const Bytes& st : stored) {
    std::unique_ptr<uint8_t[]> block(new uint8_t[st.size()]);
    std::memcpy(block.get(), st.data(), st.size());
    EXPECT_EQ(UTF8::CheckedSize(block.get(), st.size()), -1) << Hex(st);
    UTF8 copy(L"x");
    errno = 0;
    copy.Copy(block.get(), static_cast<unsigned>(st.size()));
    EXPECT_EQ(errno, 4);
    EXPECT_EQ(Hex(Stored(copy)), "00 00 ");
    Value v;
    EXPECT_FALSE(v.SetStoredString(block.get(), st.size()));
  }
}

TEST(UTF8, DecodesInvalidLeadAsReplacement) {
  const uint8_t stored[] = {0x05, 0x80, 0x41, 0xFF, 0xF8, 0xBF, 0x00};
  UTF8 u(stored);
  EXPECT_EQ(Decoded(u), std::u32string(U"\uFFFDA\uFFFD\uFFFD\uFFFD"));
  EXPECT_EQ(u.Size(), 6);
}

// Every code point against an independent encoder: the bytes of the
// stored form, decoding them back, and the decoder used by String::Set.
TEST(UTF8, EveryCodePointAgainstReferenceEncoder) {
  FILE* py = popen(
      "python3 -c \"import sys; sys.stdout.buffer.write(''.join(map(chr, range(1, 0x10FFFF)))"
      ".encode('utf-8', 'surrogatepass'))\" 2>/dev/null",
      "r");
  if (py == nullptr) GTEST_SKIP() << "python3 is not available";
  Bytes reference;
  uint8_t buf[65536];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, py)) > 0) reference.insert(reference.end(), buf, buf + n);
  if (pclose(py) != 0 || reference.empty()) GTEST_SKIP() << "python3 could not run";

  std::vector<wchar_t> all;
  for (uint32_t cp = 1; cp <= 0x10FFFE; ++cp) all.push_back(static_cast<wchar_t>(cp));
  all.push_back(0);
  UTF8 u(all.data());
  ASSERT_EQ(u.GetCount(), 0x10FFFEu);
  const uint8_t* chars = reinterpret_cast<const uint8_t*>(u.GetDataAsCString());
  ASSERT_EQ(static_cast<size_t>(u.Size()), (chars - u.GetData()) + reference.size());
  EXPECT_TRUE(std::equal(reference.begin(), reference.end(), chars));

  std::unique_ptr<wchar_t[]> back(u.Extract());
  ASSERT_NE(back, nullptr);
  EXPECT_TRUE(std::equal(all.begin(), all.end(), back.get()));

  reference.push_back(0);
  String s;
  s.Set(reinterpret_cast<const char*>(reference.data()));
  ASSERT_EQ(s.Length(), 0x10FFFEu);
  EXPECT_TRUE(std::equal(all.begin(), all.end(), s.c_str()));

  // Re-encoding well-formed input changes nothing.
  UTF8 again(reinterpret_cast<const char*>(reference.data()));
  EXPECT_EQ(again.Size(), u.Size());
  EXPECT_EQ(std::memcmp(again.GetData(), u.GetData(), u.Size()), 0);

  uint8_t zero[4];
  EXPECT_EQ(utf8::EncodeOne(0, zero), 1u);
  EXPECT_EQ(zero[0], 0);
}

// Random malformed and truncated input, each in a block of exactly its
// size: nothing may be read past the end, and the decoding paths agree.
TEST(UTF8, FuzzedInputStaysInBounds) {
  std::mt19937 rng(20240611);
  const uint8_t interesting[] = {0x00, 0x41, 0x7F, 0x80, 0xBF, 0xC0, 0xC1, 0xC3, 0xDF, 0xE0,
                                 0xE2, 0xED, 0xEF, 0xF0, 0xF4, 0xF7, 0xF8, 0xFF, 0xA9, 0x82};
  for (int round = 0; round < 20000; ++round) {
    size_t len = rng() % 24;
    Bytes in(len);
    for (auto& b : in) {
      b = (rng() % 3) ? interesting[rng() % sizeof interesting] : static_cast<uint8_t>(rng());
      if (b == 0 && rng() % 4) b = 0x80;  // mostly keep the input running to its end
    }
    auto text = ExactCString(in);

    UTF8 a(text.get());
    std::u32string decoded = Decoded(a);
    for (char32_t c : decoded) ASSERT_LE(static_cast<uint32_t>(c), 0x10FFFEu);
    // Its stored form is well formed, and re-encoding it is stable.
    ASSERT_EQ(UTF8::CheckedSize(a.GetData(), a.Size()), a.Size());
    UTF8 stable(a.GetDataAsCString());
    ASSERT_EQ(Hex(Stored(stable)), Hex(Stored(a)));

    // The wide decoder of String agrees with the stored form.
    String s;
    s.Set(text.get());
    ASSERT_EQ(s.Length(), decoded.size());
    for (unsigned i = 0; i < s.Length(); ++i) ASSERT_EQ(static_cast<char32_t>(s[i]), decoded[i]);
    std::vector<wchar_t> w(len + 1, L'#');
    unsigned got = String::MultiByteToWideCharString(w.data(), text.get(), static_cast<unsigned>(len));
    ASSERT_EQ(got, decoded.size());
    ASSERT_EQ(w[got], L'#') << "no terminator is written";
    EXPECT_EQ(utf8::CountCString(text.get(), nullptr), decoded.size());

    UTF8 raw;
    raw.SetFromCString(text.get());
    ASSERT_EQ(UTF8::CheckedSize(raw.GetData(), raw.Size()), raw.Size());
    ASSERT_LE(static_cast<size_t>(raw.Size()), 1 + std::strlen(text.get()));
  }
}

// Random bytes taken as a stored text read from a file: the checked size
// never reads past the block, and a text that passes is safe to use.
TEST(UTF8, FuzzedStoredTextsAreCheckedInBounds) {
  std::mt19937 rng(77);
  for (int round = 0; round < 20000; ++round) {
    size_t len = 1 + rng() % 16;
    std::unique_ptr<uint8_t[]> block(new uint8_t[len]);
    for (size_t i = 0; i < len; ++i) block[i] = static_cast<uint8_t>(rng());
    if (rng() % 2) block[0] = static_cast<uint8_t>(rng() % 8);  // plausible counts
    int size = UTF8::CheckedSize(block.get(), len);
    if (size < 0) continue;
    ASSERT_LE(static_cast<size_t>(size), len);
    UTF8 over(block.get());
    ASSERT_EQ(over.Size(), size);
    EXPECT_EQ(UTF8::Compare(block.get(), block.get()), 0);
    EXPECT_TRUE(UTF8::Like(L"", block.get(), true));
    Decoded(over);
    over.GetDataAsCString();  // re-encodes into its own buffer
    ASSERT_EQ(UTF8::CheckedSize(over.GetData(), over.Size()), over.Size());
  }
}

TEST(UTF8, CheckedSizeRefusesTextsThatDoNotFit) {
  struct Case {
    Bytes block;
    int size;
  } cases[] = {
      {{0x02, 0x61, 0x62}, 3},
      {{0x02, 0x61, 0x62, 0x09, 0x09}, 3},  // followed by the next text
      {{0x00}, 1},
      {{0x03, 0x61, 0x62}, -1},              // fewer characters than counted
      {{0x01, 0xE2, 0x82}, -1},              // last sequence runs past the end
      {{0x81}, -1},                          // prefix cut short
      {{0x90, 0x80, 0x80, 0x80, 0x00}, -1},  // count beyond 32 bits
      {{0x01, 0xFF}, 2},                     // invalid lead byte: one byte
  };
  for (const Case& c : cases) {
    std::unique_ptr<uint8_t[]> block(new uint8_t[c.block.size()]);
    std::memcpy(block.get(), c.block.data(), c.block.size());
    EXPECT_EQ(UTF8::CheckedSize(block.get(), c.block.size()), c.size) << Hex(c.block);
  }
  EXPECT_EQ(UTF8::CheckedSize(nullptr, 4), -1);
}

TEST(UTF8, CompareFollowsCodePointOrder) {
  struct Case {
    const wchar_t* a;
    const wchar_t* b;
    int order;
  } cases[] = {
      {L"abc", L"abd", -1}, {L"ab", L"abc", -1}, {L"", L"", 0}, {L"", L"a", -1}, {L"abc", L"abc", 0},
      // Code point order, not the order of the first UTF-8 byte alone.
      {L"\u00FF", L"\u0100", -1}, {L"\uFFFD", L"\U00010000", -1}, {L"z", L"\u00E9", -1},
  };
  for (const Case& c : cases) {
    UTF8 a(c.a), b(c.b);
    EXPECT_EQ(UTF8::Compare(a.GetData(), b.GetData()), c.order) << c.a << " / " << c.b;
    EXPECT_EQ(UTF8::Compare(b.GetData(), a.GetData()), -c.order);
    EXPECT_EQ(UTF8::Compare(c.a, b.GetData()), c.order);
    EXPECT_EQ(UTF8::Compare(c.b, a.GetData()), -c.order);
  }

  // Random texts near the encoding boundaries against a std::u32string order.
  std::mt19937 rng(5);
  const uint32_t pool[] = {0x41, 0x7F, 0x80, 0x7FF, 0x800, 0xD800, 0xFFFD, 0xFFFF, 0x10000, 0x10FFFE};
  auto random_text = [&]() {
    std::wstring w;
    size_t n = rng() % 6;
    for (size_t i = 0; i < n; ++i) w += static_cast<wchar_t>(pool[rng() % 10] + (rng() % 2));
    return w;
  };
  for (int round = 0; round < 3000; ++round) {
    std::wstring x = random_text(), y = random_text();
    if (rng() % 4 == 0) y = x.substr(0, rng() % (x.size() + 1));
    // 0x10FFFE + 1 is never stored: drop it from the expectation as well.
    auto expect_of = [](const std::wstring& w) {
      std::u32string s;
      for (wchar_t c : w)
        if (static_cast<uint32_t>(c) <= 0x10FFFE) s += static_cast<char32_t>(c);
      return s;
    };
    std::u32string ex = expect_of(x), ey = expect_of(y);
    int want = ex < ey ? -1 : (ey < ex ? 1 : 0);
    UTF8 a(x.c_str()), b(y.c_str());
    ASSERT_EQ(Sign(UTF8::Compare(a.GetData(), b.GetData())), want);
    if (ex.size() == x.size()) {
      ASSERT_EQ(Sign(UTF8::Compare(x.c_str(), b.GetData())), want);
    }
  }
}

TEST(UTF8, CompareTakesInvalidBytesAsReplacement) {
  UTF8 raw, clean(L"a\uFFFD"), overlong, plain(L"A");
  raw.SetFromCString("a\xFF");
  overlong.SetFromCString("\xC1\x81");
  EXPECT_EQ(UTF8::Compare(raw.GetData(), clean.GetData()), 0);
  EXPECT_EQ(UTF8::Compare(overlong.GetData(), plain.GetData()), 0);
}

TEST(UTF8, LikeCases) {
  struct Case {
    const wchar_t* pattern;
    const wchar_t* text;
    bool ignore_case;
    bool found;
  } cases[] = {
      {L"bC", L"ABCD", true, true},
      {L"bC", L"ABCD", false, false},
      {L"", L"", false, true},
      {L"", L"abc", true, true},
      {L"abcd", L"abc", false, false},
      {L"cd", L"abcd", false, true},        // at the very end
      {L"abd", L"ababd", false, true},      // after a partial match
      {L"xyz", L"abc", true, false},
      {L"\u20ACx", L"a\u20AC\u20ACx", false, true},
      {L"\U0001F600", L"a\U0001F600b", false, true},
      {L"B", L"\U0001F600b", true, true},
      {L"abc", L"abc", false, true},
  };
  for (const Case& c : cases) {
    UTF8 t(c.text);
    EXPECT_EQ(UTF8::Like(c.pattern, t.GetData(), c.ignore_case), c.found)
        << c.pattern << " in " << c.text << " ignore " << c.ignore_case;
  }
}

TEST(UTF8, LikeWithLongerPatternDecodesNothing) {
  // Two characters counted, but the block ends inside the first sequence:
  // any decoding would read past it.
  std::unique_ptr<uint8_t[]> block(new uint8_t[2]);
  block[0] = 0x02;
  block[1] = 0xF7;
  EXPECT_FALSE(UTF8::Like(L"abc", block.get(), false));
  EXPECT_FALSE(UTF8::Like(L"abc", block.get(), true));
}

TEST(UTF8, ReaderOverForeignText) {
  // Two texts packed as in a pool page, no terminator between them.
  const uint8_t page[] = {0x03, 0x61, 0xFF, 0xE2, 0x82, 0xAC, 0x02, 0x78, 0x79};
  UTF8 u(page);
  EXPECT_EQ(u.GetCount(), 3u);
  EXPECT_EQ(u.Size(), 6);
  EXPECT_EQ(Decoded(u), std::u32string(U"a\uFFFD\u20AC"));
  // Handing out a C string re-encodes into the object's own buffer.
  EXPECT_STREQ(u.GetDataAsCString(), "a\xEF\xBF\xBD\xE2\x82\xAC");
  EXPECT_NE(u.GetData(), page);
  EXPECT_EQ(u.Size(), 8);
  UTF8 next(page + 6);
  EXPECT_EQ(next.Size(), 3);
  EXPECT_STREQ(next.GetDataAsCString(), "xy");
}

TEST(UTF8, CopyAndReuseOwnBuffer) {
  UTF8 a(L"h\u00E9llo");
  UTF8 b;
  b.Copy(a.GetData(), static_cast<unsigned>(a.Size()));
  EXPECT_EQ(Hex(Stored(b)), Hex(Stored(a)));
  EXPECT_NE(b.GetData(), a.GetData());

  // Inputs that lie in the object's own buffer (the sanitizer build catches
  // a use after free).
  b.Copy(b.GetData(), static_cast<unsigned>(b.Size()));
  EXPECT_EQ(Hex(Stored(b)), Hex(Stored(a)));
  b.Set(b.GetDataAsCString());
  EXPECT_EQ(Hex(Stored(b)), Hex(Stored(a)));
  b.SetFromCString(b.GetDataAsCString());
  EXPECT_EQ(Hex(Stored(b)), Hex(Stored(a)));
  b.Set(L"a much longer text than before, so the buffer must grow");
  EXPECT_EQ(b.GetCount(), 55u);
  b.Set(L"x");
  EXPECT_EQ(Hex(Stored(b)), "01 78 00 ");

  // A size the stored form cannot carry is refused before anything is read.
  errno = 0;
  b.Copy(reinterpret_cast<const unsigned char*>("\x01x"), 0x80000000u);
  EXPECT_EQ(errno, 20);
  EXPECT_EQ(Hex(Stored(b)), "00 00 ");
  // A size that cuts the text short is refused; bytes beyond it are not kept.
  const unsigned char two[] = {0x02, 0x61, 0x62, 0x7A};
  b.Copy(two, 2);
  EXPECT_EQ(errno, 4);
  EXPECT_EQ(Hex(Stored(b)), "00 00 ");
  b.Copy(two, 4);
  EXPECT_EQ(Hex(Stored(b)), "02 61 62 00 ");
}

TEST(UTF8, ExtractIntoNewArray) {
  UTF8 u(L"\u00E9\U0001F600z");
  std::unique_ptr<wchar_t[]> w(u.Extract());
  ASSERT_NE(w, nullptr);
  EXPECT_EQ(std::wstring(w.get()), std::wstring(L"\u00E9\U0001F600z"));
  UTF8 empty;
  std::unique_ptr<wchar_t[]> e(empty.Extract());
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e[0], 0);
}

TEST(UTF8, PrintStringWritesBareUtf8) {
  FILE* f = std::tmpfile();
  ASSERT_NE(f, nullptr);
  std::wstring text = std::wstring(L"a\u00E9\u20AC") + static_cast<wchar_t>(0x10FFFF) + L"!";
  UTF8::PrintString(text.c_str(), f);
  UTF8::PrintString(L"", f);
  std::rewind(f);
  uint8_t buf[32];
  size_t n = std::fread(buf, 1, sizeof buf, f);
  std::fclose(f);
  EXPECT_EQ(Hex(Bytes(buf, buf + n)), "61 C3 A9 E2 82 AC 21 ");
}
