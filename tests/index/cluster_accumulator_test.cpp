// The cluster accumulator against a std::set: single oids and whole bitmaps
// in random order, kept in memory or spilled into the bitmap tree past a
// small bound, written out as one bitmap equal to the union; refusals.
#include <gtest/gtest.h>

#include <cerrno>
#include <random>
#include <set>
#include <vector>

#include "core/index/cluster_accumulator.h"
#include "index/bitmap_test_env.h"

namespace kuvtest {
namespace {

using kuvcore::ClusterAccumulator;

TEST(ClusterAccumulatorTest, UnionOfOidsAndBitmapsInMemoryAndSpilled) {
  for (size_t buffered : {size_t{4}, size_t{300}, ClusterAccumulator::kDefaultBuffered}) {
    SCOPED_TRACE(buffered);
    BitmapEnv store(8, true);
    Bitmap* bm = store.bm.get();
    std::mt19937_64 rng(buffered);
    Model model;
    // Stored inputs: dense runs and scattered oids, the top cluster too.
    std::vector<uint64_t> inputs;
    for (int b = 0; b < 6; ++b) {
      const uint64_t id = bm->Create();
      const uint64_t from = 1024 + rng() % 100000;
      for (int i = 0; i < 500; ++i) {
        const uint64_t oid = b % 2 == 0 ? from + i : 1024 + rng() % 5000000;
        errno = 0;
        ASSERT_TRUE(bm->Set_NoLock(id, oid) || errno == 0);
      }
      inputs.push_back(id);
    }
    ClusterAccumulator acc(store.GetPool(), store.GetMngr(), buffered);
    for (int step = 0; step < 3000; ++step) {
      if (step % 500 == 0) {
        const uint64_t id = inputs[step / 500];
        for (uint64_t x : Elements(bm, id)) model.insert(x);
        ASSERT_TRUE(acc.AddBitmap(bm, id));
      }
      const uint64_t oid = step % 3 == 0 ? 4096 + step : rng() % ((uint64_t{1} << 37) - 64);
      model.insert(oid);
      ASSERT_TRUE(acc.Set(oid));
    }
    ASSERT_TRUE(acc.AddBitmap(bm, Bitmap::kNone));
    const uint64_t out = acc.ToBitmap(bm);
    ASSERT_NE(out, Bitmap::kNone);
    std::vector<uint64_t> got = Elements(bm, out);
    EXPECT_EQ(std::set<uint64_t>(got.begin(), got.end()), model);
    EXPECT_EQ(got.size(), model.size());
    EXPECT_EQ(bm->Count(out), model.size());
    EXPECT_TRUE(bm->Check(out));
  }
}

TEST(ClusterAccumulatorTest, EmptyAndRefused) {
  BitmapEnv store(8, true);
  ClusterAccumulator acc(store.GetPool(), store.GetMngr());
  errno = 0;
  EXPECT_FALSE(acc.Set(uint64_t{1} << 37));
  EXPECT_EQ(errno, 12);
  const uint64_t out = acc.ToBitmap(store.bm.get());
  ASSERT_NE(out, Bitmap::kNone);
  EXPECT_EQ(store.bm->Count(out), 0u);
}

}  // namespace
}  // namespace kuvtest
