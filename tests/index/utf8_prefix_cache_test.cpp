// Kept text prefixes: a comparison a prefix decides gives the order of the
// full decoding comparison, for well-formed texts and hostile ones (invalid
// leads, overlongs, C0 80, surrogates, code points past 0x10FFFF, counts
// that end inside the bytes); entries come back only for their id and the
// pool's change count they were kept under; and a string tree deep enough
// to keep prefixes finds and walks what a model holds.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "core/base/utf8.h"
#include "core/index/bplus_tree_utf8.h"
#include "core/index/utf8_prefix_cache.h"
#include "index/bplus_tree_test_env.h"

namespace kuvtest {
namespace {

using kuvcore::UTF8;
using kuvcore::UTF8PrefixCache;
using Bytes = std::vector<uint8_t>;

// A stored text (count prefix, characters, zero) from fragments, each one
// character as the decoding walk counts them.
Bytes Stored(const std::vector<Bytes>& chars) {
  Bytes text(kuvcore::utf8::kMaxCountBytes);
  text.resize(kuvcore::utf8::PutCount(text.data(), static_cast<uint32_t>(chars.size())));
  for (const Bytes& c : chars) text.insert(text.end(), c.begin(), c.end());
  text.push_back(0);
  return text;
}

const std::vector<Bytes>& Fragments() {
  static const std::vector<Bytes> f = {
      {'a'}, {'b'}, {'z'}, {0x7F}, {0xC3, 0xA9}, {0xDF, 0xBF}, {0xE0, 0xA0, 0x80}, {0xE4, 0xB8, 0xAD},
      {0xEF, 0xBF, 0xBD}, {0xF0, 0x90, 0x80, 0x80}, {0xF4, 0x8F, 0xBF, 0xBF},
      // Not shortest forms, not characters, or not well formed at all.
      {0xC0, 0x80}, {0xC1, 0x81}, {0xE0, 0x80, 0x80}, {0xED, 0xA0, 0x80}, {0xF4, 0x90, 0x80, 0x80},
      {0xF5, 0x80, 0x80, 0x80}, {0x80}, {0xFF}, {0xC3, 0x41}};
  return f;
}

// Characters sharing stems, so that comparisons reach far into the texts.
std::vector<Bytes> RandomChars(std::mt19937_64& rng, bool wellFormed) {
  std::vector<Bytes> chars;
  const size_t stem = rng() % 3 == 0 ? 0 : rng() % 14;
  for (size_t i = 0; i < stem; ++i) chars.push_back({static_cast<uint8_t>('m' + i % 3)});
  const size_t n = rng() % 6;
  const size_t kinds = wellFormed ? 11 : Fragments().size();
  for (size_t i = 0; i < n; ++i) chars.push_back(Fragments()[rng() % kinds]);
  return chars;
}

Bytes RandomText(std::mt19937_64& rng, bool wellFormed) { return Stored(RandomChars(rng, wellFormed)); }

int Sign(int v) { return v < 0 ? -1 : (v > 0 ? 1 : 0); }

TEST(UTF8PrefixCacheTest, DecidedComparisonsAgreeWithTheFullOne) {
  std::mt19937_64 rng(3);
  uint64_t decided = 0, asked = 0;
  for (int k = 0; k < 200000; ++k) {
    const bool wellFormed = k % 2 == 0;
    Bytes a = RandomText(rng, wellFormed), b = rng() % 5 == 0 ? a : RandomText(rng, wellFormed);
    if (rng() % 7 == 0 && b.size() > 3) b.resize(b.size() - 2), b.push_back(0);  // count past the bytes
    kuvcore::utf8::PreparedText pa, pb;
    kuvcore::utf8::Prepare(a.data(), &pa);
    kuvcore::utf8::Prepare(b.data(), &pb);
    size_t availB = b.size() - 1 - static_cast<size_t>(pb.chars - b.data());
    bool fits = true;
    {
      uint32_t count;
      unsigned prefix;
      fits = kuvcore::utf8::FitsStored(b.data(), b.size() - 1, &count, &prefix);
    }
    if (!fits) continue;  // the pool refuses such a text before comparing
    UTF8PrefixCache::Prefix kept;
    UTF8PrefixCache::Take(pb.chars, pb.count, availB, &kept);
    bool complete = false;
    const size_t wf = UTF8PrefixCache::WellFormed(pa.chars, pa.count, 22, 22, &complete);
    const int r = UTF8PrefixCache::Compare(pa.chars, pa.count, wf, complete, kept);
    ++asked;
    if (r == 2) continue;
    ++decided;
    ASSERT_EQ(r, Sign(kuvcore::utf8::ComparePrepared(pa, pb.chars, pb.count, availB))) << k;
    ASSERT_EQ(r, Sign(UTF8::Compare(a.data(), b.data()))) << k;
  }
  EXPECT_GT(decided, asked / 3);  // the prefixes decide most comparisons
}

TEST(UTF8PrefixCacheTest, EntriesComeBackForTheirIdAndEpochOnly) {
  std::unique_ptr<UTF8PrefixCache> cache(new UTF8PrefixCache);
  UTF8PrefixCache::Prefix p, got;
  const uint8_t chars[] = {'h', 'e', 'l', 'l', 'o'};
  UTF8PrefixCache::Take(chars, 5, 5, &p);
  EXPECT_TRUE(p.complete);
  EXPECT_EQ(p.bytes, 5u);
  EXPECT_FALSE(cache->Get(7, 0, &got));
  cache->Put(7, 0, p);
  ASSERT_TRUE(cache->Get(7, 0, &got));
  EXPECT_EQ(got.count, 5u);
  EXPECT_EQ(std::string(got.text, got.text + got.bytes), "hello");
  EXPECT_FALSE(cache->Get(7, 1, &got));  // the pool changed since
  EXPECT_FALSE(cache->Get(8, 0, &got));
  EXPECT_FALSE(cache->Get(0, 0, &got));
  // Many ids: each hit is its own text.
  for (uint64_t id = 1; id < 100000; ++id) {
    UTF8PrefixCache::Prefix q;
    std::string s = std::to_string(id * 7919);
    UTF8PrefixCache::Take(reinterpret_cast<const uint8_t*>(s.data()), static_cast<uint32_t>(s.size()), s.size(), &q);
    cache->Put(id, 3, q);
  }
  int hits = 0;
  for (uint64_t id = 1; id < 100000; ++id) {
    if (!cache->Get(id, 3, &got)) continue;
    ++hits;
    ASSERT_EQ(std::string(got.text, got.text + got.bytes), std::to_string(id * 7919));
  }
  EXPECT_GT(hits, 1000);
  // A long text keeps whole characters only, and is not complete.
  const uint8_t longer[] = {'a', 'b', 'c', 'd', 'e', 'f', 'g', 'h', 'i', 'j', 'k', 'l', 'm', 'n', 'o', 'p', 'q', 0xC3, 0xA9};
  UTF8PrefixCache::Take(longer, 18, sizeof longer, &p);
  EXPECT_EQ(p.bytes, 17u);
  EXPECT_FALSE(p.complete);
}

using Tree = kuvcore::BPlusTreeUTF8<unsigned long long>;

// Deep enough for inner pages below the root: their searches keep prefixes.
TEST(UTF8PrefixCacheTest, DeepTreeFindsAndWalksAsTheModel) {
  TreeEnv<Tree> t(64);
  std::mt19937_64 rng(17);
  std::map<Bytes, uint64_t, bool (*)(const Bytes&, const Bytes&)> m(
      [](const Bytes& a, const Bytes& b) { return UTF8::Compare(a.data(), b.data()) < 0; });
  std::vector<Bytes> all;
  while (m.size() < 150000) {
    // Stems and hostile characters, then a number: many keys, long equal
    // prefixes.
    std::vector<Bytes> chars = RandomChars(rng, rng() % 4 != 0);
    for (char c : std::to_string(rng() % 1000000)) chars.push_back({static_cast<uint8_t>(c)});
    Bytes full = Stored(chars);
    bool existed = false;
    unsigned long long v = m.size();
    ASSERT_NE(t.tree->Append(full.data(), &existed, &v), 0u);
    ASSERT_EQ(existed, m.count(full) == 1);
    if (!existed) {
      m.emplace(full, v);
      all.push_back(full);
    }
  }
  ASSERT_GE(t.Level(t.tree->GetRoot()), 2u);
  for (int k = 0; k < 3; ++k) {  // found, again with every prefix kept
    for (size_t i = 0; i < all.size(); i += 7) {
      kuvcore::Extent* e = nullptr;
      uint8_t* v = t.tree->GetDataByText(all[i].data(), false, e);
      ASSERT_NE(v, nullptr) << i;
      ASSERT_EQ(Tree::LoadValue(v), m[all[i]]);
      t.tree->UnpinPage(e);
    }
  }
  for (int k = 0; k < 20000; ++k) {  // absent texts stay absent
    Bytes probe = RandomText(rng, k % 2 == 0);
    ASSERT_EQ(t.tree->Search(probe.data()) != kuvcore::bplus::kAbsent, m.count(probe) == 1);
  }
  Tree::Iterator it(t.tree.get());
  for (const auto& kv : m) {
    const unsigned char* p = it.Next();
    ASSERT_NE(p, nullptr);
    ASSERT_EQ(UTF8::Compare(p, kv.first.data()), 0);
  }
  EXPECT_EQ(it.Next(), nullptr);
  std::string why;
  EXPECT_TRUE(t.tree->CheckStructure(&why)) << why;
}

}  // namespace
}  // namespace kuvtest
