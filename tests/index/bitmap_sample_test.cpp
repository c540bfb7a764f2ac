// Bitmap sampling and its generator: the sample is a subset of A minus X of
// the asked size, reaches every eligible element over many draws, and
// repeats exactly for a seed on every build and thread.
#include <gtest/gtest.h>

#include <algorithm>
#include <iterator>
#include <random>
#include <thread>

#include "core/base/random.h"
#include "index/bitmap_test_env.h"

namespace kuvtest {
namespace {

using kuvcore::Random;

TEST(RandomTest, SequenceIsFixedForASeed) {
  // Reference values worked out independently of this code.
  Random r(42);
  EXPECT_EQ(r.Next64(), 0xaf1f56fc41a4d2d2ull);
  EXPECT_EQ(r.Next64(), 0xbd496f01ee605cebull);
  EXPECT_EQ(r.Next64(), 0x8c8b2271e69fdbf6ull);
  r.Seed(42);
  EXPECT_EQ(r.Next64(), 0xaf1f56fc41a4d2d2ull);
  for (uint32_t k : {1u, 2u, 7u, 1000u, 0xFFFFFFFFu}) {
    for (int i = 0; i < 200; ++i) EXPECT_LT(r.Below(k), k);
  }
  EXPECT_EQ(r.Below(0), 0u);
}

TEST(RandomTest, EachThreadHasItsOwnGenerator) {
  Random::ForThread().Seed(5);
  Random::ForThread().Next64();
  uint64_t inThread = 0;
  std::thread t([&] { inThread = Random::ForThread().Next64(); });
  t.join();
  EXPECT_EQ(inThread, 0x20804527586b2b46ull);  // the default seed, untouched
}

Model Minus(const Model& a, const Model& x) {
  Model r;
  std::set_difference(a.begin(), a.end(), x.begin(), x.end(), std::inserter(r, r.end()));
  return r;
}

TEST(BitmapSampleTest, SmallCases) {
  BitmapEnv e;
  Bitmap* bm = e.bm.get();
  Random::ForThread().Seed(1);
  uint64_t one = FromModel(bm, {500});
  uint64_t holds = FromModel(bm, {500, 600});
  uint64_t nid;
  EXPECT_EQ(bm->Sample(bm, one, bm, holds, nid, 5), 0u);
  EXPECT_EQ(LevelOf(bm, nid), 0);
  EXPECT_EQ(bm->Sample(bm, one, nullptr, Bitmap::kNone, nid, 5), 1u);
  EXPECT_EQ(Elements(bm, nid), (std::vector<uint64_t>{500}));
  EXPECT_EQ(bm->Sample(bm, one, nullptr, Bitmap::kNone, nid, 0), 0u);
  uint64_t many = FromModel(bm, {1, 2, 3, 1000, 100000});
  EXPECT_EQ(bm->Sample(bm, many, nullptr, Bitmap::kNone, nid, 0), 0u);
  EXPECT_EQ(bm->Sample(bm, Bitmap::kNone, nullptr, Bitmap::kNone, nid, 3), 0u);
}

// A at levels 1 to 3, X overlapping part of it: every draw is a subset of
// A minus X of exactly min(n, |A minus X|) elements.
TEST(BitmapSampleTest, DrawsAreSubsetsOfTheAskedSize) {
  BitmapEnv e(8);
  BitmapEnv t(8, true);
  Bitmap* bm = e.bm.get();
  std::mt19937_64 rng(8);
  struct Shape {
    size_t n;
    uint64_t span;
  } shapes[] = {{300, 20000}, {60000, 1u << 20}, {12000, uint64_t{1} << 36}};
  for (const Shape& s : shapes) {
    Model a, x;
    while (a.size() < s.n) a.insert(rng() % s.span);
    for (uint64_t v : a)
      if (rng() % 3 == 0) x.insert(v);
    x.insert(s.span + 5);  // X may hold elements A does not
    uint64_t ia = FromModel(bm, a), ix = FromModel(bm, x);
    Model eligible = Minus(a, x);
    SCOPED_TRACE(int(LevelOf(bm, ia)));
    for (uint64_t n : {uint64_t{1}, uint64_t{2}, uint64_t{33}, uint64_t{250},
                       uint64_t(eligible.size() - 1), uint64_t(eligible.size()),
                       uint64_t(a.size() * 2)}) {
      SCOPED_TRACE(n);
      uint64_t nid;
      uint64_t got = t.bm->Sample(bm, ia, bm, ix, nid, n);
      ASSERT_EQ(got, std::min<uint64_t>(n, eligible.size()));
      ASSERT_TRUE(t.bm->Check(nid));
      std::vector<uint64_t> drawn = Elements(t.bm.get(), nid);
      ASSERT_EQ(drawn.size(), got);
      for (uint64_t v : drawn) ASSERT_EQ(eligible.count(v), 1u) << v;
      if (n >= eligible.size()) {
        ASSERT_EQ(drawn, ToVector(eligible));
      }
      ASSERT_TRUE(t.bm->Destroy_NoLock(nid));
    }
    ASSERT_EQ(e.Pinned(), 0u);
    ASSERT_EQ(t.Pinned(), 0u);
  }
}

TEST(BitmapSampleTest, ManyDrawsReachEveryEligibleElementAndRepeatForASeed) {
  BitmapEnv e;
  Bitmap* bm = e.bm.get();
  Model a;
  for (uint64_t v = 0; v < 40000; v += 19) a.insert(v);
  Model x = {19 * 5, 19 * 6, 19 * 500};
  uint64_t ia = FromModel(bm, a), ix = FromModel(bm, x);
  Model eligible = Minus(a, x);
  std::set<uint64_t> seen;
  Random::ForThread().Seed(77);
  std::vector<std::vector<uint64_t>> first;
  for (int draw = 0; draw < 1500; ++draw) {
    uint64_t nid;
    ASSERT_EQ(bm->Sample(bm, ia, bm, ix, nid, 60), 60u);
    std::vector<uint64_t> d = Elements(bm, nid);
    seen.insert(d.begin(), d.end());
    if (draw < 5) first.push_back(d);
    ASSERT_TRUE(bm->Destroy_NoLock(nid));
  }
  EXPECT_EQ(seen, eligible);
  EXPECT_NE(first[0], first[1]);
  Random::ForThread().Seed(77);
  for (int draw = 0; draw < 5; ++draw) {
    uint64_t nid;
    bm->Sample(bm, ia, bm, ix, nid, 60);
    EXPECT_EQ(Elements(bm, nid), first[draw]);
  }
}

}  // namespace
}  // namespace kuvtest
