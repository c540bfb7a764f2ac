// Kept prefixes filled and read by several threads at once, as searches
// under the shared lock do: a hit is always the whole prefix of its own id,
// never a mix of two fillers' writes.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "core/index/utf8_prefix_cache.h"

namespace kuvtest {
namespace {

using kuvcore::UTF8PrefixCache;

std::string TextOf(uint64_t id) { return std::to_string(id) + "-" + std::string(id % 9, static_cast<char>('a' + id % 26)); }

TEST(UTF8PrefixCacheThreadsTest, HitsAreWholeAndTheirOwn) {
  std::unique_ptr<UTF8PrefixCache> cache(new UTF8PrefixCache);
  const int kThreads = 6;
  std::atomic<uint64_t> hits{0}, wrong{0};
  std::vector<std::thread> threads;
  for (int n = 0; n < kThreads; ++n) {
    threads.emplace_back([&, n] {
      std::mt19937_64 rng(n);
      for (int k = 0; k < 300000; ++k) {
        // Few ids, many sharing a slot: fillers race on the same entries.
        const uint64_t id = 1 + rng() % 50000;
        UTF8PrefixCache::Prefix p;
        if (cache->Get(id, 5, &p)) {
          hits.fetch_add(1, std::memory_order_relaxed);
          const std::string want = TextOf(id);
          const size_t kept = want.size() < UTF8PrefixCache::kBytes ? want.size() : UTF8PrefixCache::kBytes;
          if (p.count != want.size() || p.bytes != kept || std::string(p.text, p.text + p.bytes) != want.substr(0, kept)) {
            wrong.fetch_add(1, std::memory_order_relaxed);
          }
        } else {
          const std::string s = TextOf(id);
          UTF8PrefixCache::Take(reinterpret_cast<const uint8_t*>(s.data()), static_cast<uint32_t>(s.size()), s.size(), &p);
          cache->Put(id, 5, p);
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(wrong.load(), 0u);
  EXPECT_GT(hits.load(), 10000u);
}

}  // namespace
}  // namespace kuvtest
