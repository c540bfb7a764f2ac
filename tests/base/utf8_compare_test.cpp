// The prepared comparison of stored texts against the decoding comparison,
// over random and hostile characters (invalid leads, overlongs, encoded
// surrogates, C0 80, sequences whose continuation bytes are not
// continuations, values above 0x10FFFE) and texts sharing long prefixes;
// and the quick fit check against the full walk.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

#include "core/base/utf8.h"

namespace kuvtest {
namespace {

namespace utf8 = kuvcore::utf8;
using kuvcore::UTF8;
using Bytes = std::vector<uint8_t>;

// One character as the stored form walks it: a lead, then as many bytes as
// the lead announces, whatever they are.
Bytes RandomChar(std::mt19937& rng) {
  static const std::vector<Bytes> kHostile = {
      {0xC0, 0x80},             {0xC1, 0x81},             {0xC1, 0xBF},
      {0xE0, 0x80, 0x80},       {0xE0, 0x81, 0x81},       {0xF0, 0x80, 0x81, 0x81},
      {0xED, 0xA0, 0x80},       {0xED, 0xBF, 0xBF},       {0xF4, 0x8F, 0xBF, 0xBE},
      {0xF4, 0x8F, 0xBF, 0xBF}, {0xF4, 0x90, 0x80, 0x80}, {0xF7, 0xBF, 0xBF, 0xBF},
      {0x80},                   {0xBF},                   {0xF8},
      {0xFF},                   {0xEF, 0xBF, 0xBD},       {0x00},
      {0xC3, 0x41},             {0xE2, 0x00, 0x80},       {0xF0, 0xFF, 0xFF, 0xFF},
  };
  switch (rng() % 4) {
    case 0:
      return kHostile[rng() % kHostile.size()];
    case 1:
      return {static_cast<uint8_t>('a' + rng() % 3)};
    default: {
      // Any lead, its bytes mostly continuations.
      uint8_t lead = static_cast<uint8_t>(rng());
      Bytes c{lead};
      unsigned n = utf8::xtra_utf8_bytes[lead];
      if (n == utf8::kInvalidLead) return c;
      for (unsigned i = 0; i < n; ++i)
        c.push_back(static_cast<uint8_t>(rng() % 8 ? 0x80 | (rng() & 0x3F) : rng()));
      return c;
    }
  }
}

using Chars = std::vector<Bytes>;

Bytes Store(const Chars& chars) {
  Bytes out(utf8::kMaxCountBytes);
  out.resize(utf8::PutCount(out.data(), static_cast<uint32_t>(chars.size())));
  for (const Bytes& c : chars) out.insert(out.end(), c.begin(), c.end());
  return out;
}

// A text near the given one: changed, cut or extended somewhere, so that
// the two share a prefix of any length.
Chars Near(const Chars& a, std::mt19937& rng) {
  Chars b = a;
  unsigned at = b.empty() ? 0 : static_cast<unsigned>(rng() % (b.size() + 1));
  switch (rng() % 4) {
    case 0:
      if (at < b.size()) b[at] = RandomChar(rng);
      break;
    case 1:
      b.resize(at);
      break;
    case 2:
      b.insert(b.begin() + at, RandomChar(rng));
      break;
    default:
      break;
  }
  return b;
}

int Sign(int v) { return (v > 0) - (v < 0); }

// Compares through the prepared path with b alone in a buffer of its exact
// size, so any read past it is caught by the address checker.
int Prepared(const Bytes& a, const Bytes& b) {
  utf8::PreparedText key;
  utf8::Prepare(a.data(), &key);
  uint32_t count = 0;
  unsigned prefix = 0;
  EXPECT_TRUE(utf8::FitsStored(b.data(), b.size(), &count, &prefix));
  return utf8::ComparePrepared(key, b.data() + prefix, count, b.size() - prefix);
}

TEST(UTF8CompareTest, PreparedEqualsDecodingCompare) {
  std::mt19937 rng(20261221);
  for (int round = 0; round < 20000; ++round) {
    // Lengths around the mapped bytes of a prepared text matter most.
    unsigned len = static_cast<unsigned>(round % 3 == 0 ? rng() % 60 : rng() % 12);
    Chars a;
    for (unsigned i = 0; i < len; ++i) a.push_back(RandomChar(rng));
    Chars b = Near(a, rng);
    if (rng() % 4 == 0) b = Near(b, rng);
    Bytes sa = Store(a), sb = Store(b);
    // The decoding compare reads a zero-terminated copy.
    Bytes za = sa, zb = sb;
    za.push_back(0);
    zb.push_back(0);
    int want = UTF8::Compare(za.data(), zb.data());
    ASSERT_EQ(Sign(Prepared(sa, sb)), want) << "round " << round;
    ASSERT_EQ(Sign(Prepared(sb, sa)), UTF8::Compare(zb.data(), za.data())) << "round " << round;
  }
}

TEST(UTF8CompareTest, PreparedCases) {
  struct Case {
    Chars a, b;
    int want;
  };
  const Bytes x{'x'};
  Chars longA(70, x);  // beyond the mapped bytes
  Chars longB = longA;
  longB[66] = {'y'};
  Chars straddle(62, x);  // a 4-byte character across the mapped end
  straddle.push_back({0xF0, 0x9F, 0x98, 0x80});
  Chars straddleB = straddle;
  straddleB.back() = {0xF0, 0x9F, 0x98, 0x81};
  const Case cases[] = {
      {{}, {}, 0},
      {{}, {x}, -1},
      {{x}, {x, x}, -1},
      // Overlong 'A' equals 'A', then the counts decide.
      {{{0xC1, 0x81}}, {{'A'}}, 0},
      {{{0xC1, 0x81}, x}, {{'A'}}, 1},
      // C0 80 is the character 0 here, below 'a' though its bytes are above.
      {{{0xC0, 0x80}}, {{'a'}}, -1},
      // Invalid leads read as U+FFFD: equal to each other and to EF BF BD.
      {{{0x80}}, {{0xFF}}, 0},
      {{{0x80}}, {{0xEF, 0xBF, 0xBD}}, 0},
      {{{0x80}}, {{0xEF, 0xBF, 0xBE}}, -1},
      // A lead whose next byte is no continuation still takes it.
      {{{0xC3, 0x41}}, {{0xC3, 0x80}}, -1},
      {{{0xF4, 0x90, 0x80, 0x80}}, {{0xF4, 0x8F, 0xBF, 0xBF}}, 1},
      {longA, longB, -1},
      {longA, longA, 0},
      {straddle, straddleB, -1},
  };
  for (const Case& c : cases) {
    Bytes sa = Store(c.a), sb = Store(c.b);
    EXPECT_EQ(Sign(Prepared(sa, sb)), c.want) << c.a.size() << " vs " << c.b.size();
    EXPECT_EQ(Sign(Prepared(sb, sa)), -c.want) << c.a.size() << " vs " << c.b.size();
  }
}

TEST(UTF8CompareTest, FitsStoredAgreesWithTheWalkOfTheFit) {
  std::mt19937 rng(7);
  for (int round = 0; round < 20000; ++round) {
    Chars chars;
    unsigned len = static_cast<unsigned>(rng() % 8);
    for (unsigned i = 0; i < len; ++i) chars.push_back(RandomChar(rng));
    Bytes s = Store(chars);
    // Cut or padded, sometimes with a count that claims too much.
    if (rng() % 3 == 0 && !s.empty()) s[0] = static_cast<uint8_t>(rng());
    if (rng() % 2) s.resize(rng() % (s.size() + 1));
    else s.resize(s.size() + rng() % 6, 0x80);
    uint32_t count = 0;
    unsigned prefix = 0;
    const uint8_t* p = s.empty() ? nullptr : s.data();
    bool fits = utf8::FitsStored(p, s.size(), &count, &prefix);
    ASSERT_EQ(fits, utf8::WalkStored(p, s.size(), false) >= 0) << "round " << round;
    // The checked size refuses more (a character of value 0), never less.
    if (UTF8::CheckedSize(p, s.size()) >= 0) ASSERT_TRUE(fits) << "round " << round;
    if (fits) {
      uint32_t want = 0;
      ASSERT_EQ(prefix, utf8::GetCount(s.data(), s.size(), &want));
      ASSERT_EQ(count, want);
    }
  }
}

}  // namespace
}  // namespace kuvtest
