// Text codecs and Locale: the decoding rules for broken and cut sequences,
// chunked decoding equal to whole decoding, the encoders' limits and
// dropped counts, and reading locale names.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "core/base/locale.h"
#include "core/base/text_codec.h"

namespace kuvcore {
namespace {

typedef std::vector<unsigned char> Bytes;

struct Decoded {
  std::wstring chars;
  unsigned consumed;
  unsigned invalid;
};

Decoded Decode(const TextCodec& codec, const Bytes& in, unsigned room = 64) {
  std::vector<wchar_t> out(room + 1);
  unsigned src = static_cast<unsigned>(in.size());
  unsigned dst = room;
  unsigned invalid = 99;
  EXPECT_TRUE(codec.ToUnicode(in.data(), src, out.data(), dst, &invalid));
  return {std::wstring(out.data(), dst), src, invalid};
}

TEST(TextCodecTest, Utf8Decoding) {
  TextCodecUTF8 utf8;
  const struct {
    Bytes in;
    std::wstring chars;
    unsigned consumed, invalid;
  } rows[] = {
      {{0x41, 0xC3, 0xA9, 0x42}, L"A\u00e9B", 4, 0},
      {{0xC3, 0x41, 0x42}, L"B", 3, 1},            // the A ends the broken sequence with it
      {{0x61, 0xE2, 0x82}, L"a", 1, 0},            // cut sequence waits for more bytes
      {{0xFF}, L"", 1, 1},                         // invalid lead byte
      {{0x80, 0xBF, 0x41}, L"A", 3, 2},            // stray continuation bytes
      {{0xF0, 0x9F, 0x98, 0x80}, L"\U0001F600", 4, 0},
      {{0xF7, 0xBF, 0xBF, 0xBF}, std::wstring(1, static_cast<wchar_t>(0x1FFFFF)), 4, 0},  // no range check
      {{0xC1, 0x81}, L"A", 2, 0},                  // overlong forms are not checked
      {{0xE2, 0x82, 0xAC, 0xE2, 0x28, 0xA1}, L"\u20ac", 6, 2},  // "(" goes with E2; A1 is stray
  };
  for (const auto& r : rows) {
    Decoded d = Decode(utf8, r.in);
    EXPECT_EQ(r.chars, d.chars);
    EXPECT_EQ(r.consumed, d.consumed);
    EXPECT_EQ(r.invalid, d.invalid);
  }
}

TEST(TextCodecTest, Utf8DecodingStopsWhenOutputIsFull) {
  TextCodecUTF8 utf8;
  Decoded d = Decode(utf8, {0x41, 0xC3, 0xA9, 0x42}, 2);
  EXPECT_EQ(L"A\u00e9", d.chars);
  EXPECT_EQ(3u, d.consumed);
  unsigned src = 1, dst = 4;
  wchar_t out[4];
  const unsigned char a = 'a';
  EXPECT_TRUE(utf8.ToUnicode(&a, src, out, dst, nullptr));  // invalid count optional
  EXPECT_EQ(1u, dst);
}

// Mixed text with invalid and truncated sequences, decoded in random chunks
// the way the file reader feeds the codec (unconsumed bytes handed in again),
// must equal decoding all of it at once.
TEST(TextCodecTest, ChunkedDecodingEqualsWhole) {
  std::mt19937 rng(4711);
  TextCodecUTF8 utf8;
  TextCodecISO88591 iso;
  for (int round = 0; round < 200; ++round) {
    Bytes in;
    const int n = 1 + static_cast<int>(rng() % 600);
    for (int i = 0; i < n; ++i) {
      const unsigned kind = rng() % 8;
      if (kind == 0) {
        in.push_back(static_cast<unsigned char>(rng()));  // anything, often invalid
      } else {
        const uint32_t cps[] = {0x41, 0xE9, 0x20AC, 0x1F600, 0x7FF, 0x800, 0xFFFF, 0x10000};
        uint32_t cp = cps[rng() % 8];
        wchar_t w = static_cast<wchar_t>(cp);
        unsigned char buf[4];
        unsigned src = 1, dst = 4;
        utf8.FromUnicode(&w, src, buf, dst, nullptr);
        in.insert(in.end(), buf, buf + dst);
      }
    }
    for (const TextCodec* codec : {static_cast<const TextCodec*>(&utf8), static_cast<const TextCodec*>(&iso)}) {
      const Decoded whole = Decode(*codec, in, static_cast<unsigned>(in.size()) + 1);
      std::wstring chunked;
      unsigned invalid_total = 0;
      size_t pos = 0;
      Bytes pending;
      while (pos < in.size() || !pending.empty()) {
        const size_t take = std::min<size_t>(in.size() - pos, 1 + rng() % 9);
        pending.insert(pending.end(), in.begin() + pos, in.begin() + pos + take);
        pos += take;
        const unsigned room = 1 + rng() % 7;
        std::vector<wchar_t> out(room);
        unsigned src = static_cast<unsigned>(pending.size());
        unsigned dst = room;
        unsigned invalid = 0;
        codec->ToUnicode(pending.data(), src, out.data(), dst, &invalid);
        chunked.append(out.data(), dst);
        invalid_total += invalid;
        pending.erase(pending.begin(), pending.begin() + src);
        if (pos == in.size() && src == 0 && dst == 0) break;  // only a cut tail is left
      }
      EXPECT_EQ(whole.chars, chunked);
      EXPECT_EQ(whole.invalid, invalid_total);
    }
  }
}

struct Encoded {
  bool all;
  Bytes bytes;
  unsigned consumed;
  unsigned dropped;
};

Encoded Encode(const TextCodec& codec, const std::wstring& in, unsigned room) {
  Bytes out(room + 1);
  unsigned src = static_cast<unsigned>(in.size());
  unsigned dst = room;
  unsigned dropped = 99;
  bool all = codec.FromUnicode(in.data(), src, out.data(), dst, &dropped);
  out.resize(dst);
  return {all, out, src, dropped};
}

TEST(TextCodecTest, Utf8Encoding) {
  TextCodecUTF8 utf8;
  const std::wstring max_ok(1, static_cast<wchar_t>(0x10FFFE));
  const std::wstring too_big(1, static_cast<wchar_t>(0x10FFFF));
  const std::wstring negative(1, static_cast<wchar_t>(-1));
  Encoded e = Encode(utf8, max_ok, 8);
  EXPECT_TRUE(e.all);
  EXPECT_EQ((Bytes{0xF4, 0x8F, 0xBF, 0xBE}), e.bytes);
  EXPECT_EQ(0u, e.dropped);
  e = Encode(utf8, L"a" + too_big + negative + L"b", 8);
  EXPECT_TRUE(e.all);
  EXPECT_EQ((Bytes{'a', 'b'}), e.bytes);
  EXPECT_EQ(2u, e.dropped);
  // Stops before a character whose bytes do not all fit.
  e = Encode(utf8, L"a\u20acb", 3);
  EXPECT_FALSE(e.all);
  EXPECT_EQ((Bytes{'a'}), e.bytes);
  EXPECT_EQ(1u, e.consumed);
  e = Encode(utf8, L"\xD800", 3);  // surrogates are encoded like any other
  EXPECT_EQ((Bytes{0xED, 0xA0, 0x80}), e.bytes);
}

TEST(TextCodecTest, Iso88591) {
  TextCodecISO88591 iso;
  Decoded d = Decode(iso, {0x41, 0xE9, 0xFF, 0x00}, 3);
  EXPECT_EQ(std::wstring(L"A\u00e9\u00ff"), d.chars);
  EXPECT_EQ(3u, d.consumed);
  EXPECT_EQ(0u, d.invalid);

  Encoded e = Encode(iso, L"A\u0100B", 10);
  EXPECT_TRUE(e.all);
  EXPECT_EQ((Bytes{'A', 'B'}), e.bytes);
  EXPECT_EQ(1u, e.dropped);
  // A full output counts the characters never reached as dropped too.
  e = Encode(iso, L"AB\u0100C", 1);
  EXPECT_FALSE(e.all);
  EXPECT_EQ(1u, e.consumed);
  EXPECT_EQ((Bytes{'A'}), e.bytes);
  EXPECT_EQ(3u, e.dropped);
  e = Encode(iso, std::wstring(1, static_cast<wchar_t>(-1)), 4);
  EXPECT_TRUE(e.bytes.empty());
}

TEST(LocaleTest, SetLocaleFromText) {
  const struct {
    const wchar_t* text;
    bool result;
    Locale::LangCountry lc;
    Locale::Coding coding;
  } rows[] = {
      {L"ES_es.UTF8", true, Locale::kEsES, Locale::kUtf8},
      {L"fr_FR.utf8", false, Locale::kEnUS, Locale::kUtf8},       // coding set, country kept
      {L"ca_ES.latin1", false, Locale::kCaES, Locale::kIso88591},  // country set, coding kept
      {L".utf8", true, Locale::kEnUS, Locale::kUtf8},
      {L"", true, Locale::kEnUS, Locale::kIso88591},
      {L"ca_es", true, Locale::kCaES, Locale::kIso88591},
      {L"a.b.utf8", false, Locale::kEnUS, Locale::kUtf8},  // the last point splits
      {L"es_ES.", false, Locale::kEsES, Locale::kIso88591},
  };
  for (const auto& r : rows) {
    Locale l;
    EXPECT_EQ(r.result, l.SetLocale(r.text)) << r.text;
    EXPECT_EQ(r.lc, l.GetLangCountry()) << r.text;
    EXPECT_EQ(r.coding, l.GetCoding()) << r.text;
  }
  Locale l;
  EXPECT_FALSE(l.SetLocale(static_cast<const wchar_t*>(nullptr)));
  std::wstring name;
  EXPECT_EQ(L"en_US.iso88591", l.GetLocale(name));
  EXPECT_TRUE(l.SetLocale(Locale::kCaES, Locale::kUtf8));
  EXPECT_EQ(L"ca_ES.utf8", l.GetLocale(name));
}

TEST(LocaleTest, CodecFollowsCoding) {
  Locale l;
  std::unique_ptr<TextCodec> iso(l.NewTextCodec());
  EXPECT_NE(nullptr, dynamic_cast<TextCodecISO88591*>(iso.get()));
  l.SetLocale(L".utf8");
  std::unique_ptr<TextCodec> utf8(l.NewTextCodec());
  EXPECT_NE(nullptr, dynamic_cast<TextCodecUTF8*>(utf8.get()));
  Locale bad;
  bad.SetLocale(Locale::kEnUS, static_cast<Locale::Coding>(7));
  EXPECT_DEATH(delete bad.NewTextCodec(), "");
}

}  // namespace
}  // namespace kuvcore
