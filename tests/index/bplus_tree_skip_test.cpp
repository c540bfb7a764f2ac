// Counting keys a leaf at a time (Iterator::SkipThrough) against a
// std::set: from starts before, at and after keys, to bounds below the
// current key, on keys, between keys and past the last, across many leaves
// read through a pool of two frames.
#include <gtest/gtest.h>

#include <climits>
#include <iterator>
#include <random>
#include <set>

#include "core/index/bplus_tree.h"
#include "index/bplus_tree_test_env.h"

namespace kuvtest {
namespace {

using Tree = kuvcore::BPlusTree<long long, unsigned long long, kuvcore::Compare<long long>>;

TEST(BPlusTreeSkipTest, CountsLikeTheModelAndStopsAboveTheBound) {
  TreeEnv<Tree> env;
  std::mt19937_64 rng(5);
  std::set<long long> model = {LLONG_MIN, LLONG_MAX};
  while (model.size() < 20000) model.insert(static_cast<long long>(rng() % 200000) * 3 - 300000);
  for (long long k : model) {
    bool existed = false;
    env.tree->Append(k, &existed);
  }
  auto any = [&]() {
    auto it = model.begin();
    std::advance(it, rng() % model.size());
    return *it + static_cast<long long>(rng() % 3) - 1;  // on a key, or beside one
  };
  for (int round = 0; round < 400; ++round) {
    long long start = any(), bound = round % 10 == 0 ? LLONG_MAX : any();
    if (round % 7 == 0) bound = start - 5;  // below the start
    Tree::Iterator it(env.tree.get(), start);
    const auto from = model.lower_bound(start);
    const auto end = model.upper_bound(bound);
    const uint64_t want = from == model.end() || end == model.begin() || *from > bound
                              ? 0
                              : static_cast<uint64_t>(std::distance(from, end));
    SCOPED_TRACE(testing::Message() << "start " << start << " bound " << bound);
    EXPECT_EQ(it.SkipThrough(bound), want);
    EXPECT_FALSE(it.Failed());
    const auto next = want == 0 ? from : end;
    ASSERT_EQ(it.HasCurrent(), next != model.end());
    if (next != model.end()) {
      EXPECT_EQ(it.Current(), *next);
    }
  }
  EXPECT_EQ(env.Pinned(), 0u);
}

}  // namespace
}  // namespace kuvtest
