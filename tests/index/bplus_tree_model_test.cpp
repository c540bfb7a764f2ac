// Every typed tree against a std::map model: ascending, descending and
// random loads, random removals and mixed operations, with the structural
// check after every step, through a pool of two frames; and one large tree
// deep enough for inner pages to split, lend and go.
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <map>
#include <random>
#include <vector>

#include "core/index/bplus_tree.h"
#include "index/bplus_tree_test_env.h"

namespace kuvtest {
namespace {

using kuvcore::BPlusTree;
using kuvcore::Compare;
using kuvcore::CompareBool;
using kuvcore::LOBBlockData;

// Keys of one type: distinct random keys with the extremes of the type.
template <class K>
struct Keys;

template <>
struct Keys<int> {
  static std::vector<int> Make(std::mt19937_64& rng, size_t n) {
    std::vector<int> v = {INT_MIN, INT_MAX, 0, -1, 1};
    while (v.size() < n) v.push_back(static_cast<int>(rng()));
    return v;
  }
};
template <>
struct Keys<unsigned int> {
  static std::vector<unsigned int> Make(std::mt19937_64& rng, size_t n) {
    std::vector<unsigned int> v = {0u, UINT_MAX, 0x80000000u, 1u};
    while (v.size() < n) v.push_back(static_cast<unsigned int>(rng()));
    return v;
  }
};
template <>
struct Keys<long long> {
  static std::vector<long long> Make(std::mt19937_64& rng, size_t n) {
    std::vector<long long> v = {LLONG_MIN, LLONG_MAX, 0, -1, 1};  // LLONG_MAX is the absent marker
    while (v.size() < n) v.push_back(static_cast<long long>(rng()));
    return v;
  }
};
template <>
struct Keys<unsigned long long> {
  static std::vector<unsigned long long> Make(std::mt19937_64& rng, size_t n) {
    std::vector<unsigned long long> v = {0ull, ~0ull, 0x7FFFFFFFFFFFFFFFull, 0x8000000000000000ull};
    while (v.size() < n) v.push_back(rng());
    return v;
  }
};
template <>
struct Keys<double> {
  static std::vector<double> Make(std::mt19937_64& rng, size_t n) {
    std::vector<double> v = {-INFINITY, INFINITY, 0.0, -1e-300, 1e300, 0.5};
    std::uniform_real_distribution<double> u(-1.0, 1.0);
    std::uniform_int_distribution<int> ex(-60, 60);
    while (v.size() < n) v.push_back(std::ldexp(u(rng), ex(rng)));
    return v;
  }
};
template <>
struct Keys<bool> {
  static std::vector<bool> Make(std::mt19937_64&, size_t) { return {false, true}; }
};

template <class V>
V ValueFor(uint64_t bits);
template <>
unsigned long long ValueFor<unsigned long long>(uint64_t bits) {
  return bits * 0x9E3779B97F4A7C15ull + 1;
}
template <>
unsigned int ValueFor<unsigned int>(uint64_t bits) {
  return static_cast<unsigned int>(bits * 2654435761u + 7);
}
template <>
LOBBlockData ValueFor<LOBBlockData>(uint64_t bits) {
  LOBBlockData d;
  d.size = bits;
  d.first = ~bits;
  d.last = bits ^ 0x5555;
  return d;
}
template <class V>
bool Same(const V& a, const V& b) {
  return a == b;
}
template <>
bool Same<LOBBlockData>(const LOBBlockData& a, const LOBBlockData& b) {
  return a.size == b.size && a.first == b.first && a.last == b.last;
}

template <class K, class V, class C>
struct Case {
  using Tree = BPlusTree<K, V, C>;
  using Key = K;
  using Value = V;
  struct Less {
    bool operator()(const K& a, const K& b) const { return C()(a, b) < 0; }
  };
  using Model = std::map<K, V, Less>;
};

using Cases = ::testing::Types<
    Case<int, unsigned long long, Compare<int>>,
    Case<unsigned int, unsigned long long, Compare<unsigned int>>,
    Case<long long, unsigned long long, Compare<long long>>,
    Case<unsigned long long, unsigned long long, Compare<unsigned long long>>,
    Case<double, unsigned long long, Compare<double>>, Case<bool, unsigned long long, CompareBool>,
    Case<unsigned int, unsigned int, Compare<unsigned int>>,
    Case<unsigned long long, LOBBlockData, Compare<unsigned long long>>>;

template <class C>
class TreeModelTest : public ::testing::Test {
 protected:
  using Tree = typename C::Tree;
  using K = typename C::Key;
  using V = typename C::Value;
  using Model = typename C::Model;

  // Enough keys for about six leaves.
  static size_t Universe() { return 5 * Tree::Layout::kLeafCapacity + 7; }

  // The tree holds exactly the model: forwards, backwards, by search.
  void ExpectSame(TreeEnv<Tree>& t, const Model& m) {
    ASSERT_EQ(t.tree->Count(), m.size());
    typename Tree::Iterator it(t.tree.get());
    for (const auto& kv : m) {
      ASSERT_TRUE(it.HasCurrent());
      ASSERT_EQ(Tree::KeyBits(it.Current()), Tree::KeyBits(kv.first));
      ASSERT_TRUE(Same(Tree::LoadValue(it.CurrentValue()), kv.second));
      it.Scan();
    }
    EXPECT_FALSE(it.HasCurrent());
    typename Tree::BackIterator back(t.tree.get());
    for (auto r = m.rbegin(); r != m.rend(); ++r) {
      uint64_t bits = 0;
      ASSERT_NE(back.Next(&bits), nullptr);
      ASSERT_EQ(bits, Tree::KeyBits(r->first));
    }
    EXPECT_FALSE(back.HasNext());
    EXPECT_EQ(back.Returned(), m.size());
    // From a start key, held or not: the keys not above it, descending.
    const size_t step = universe_.size() / 16 + 1;
    for (size_t i = 0; i < universe_.size(); i += step) {
      const K& start = universe_[i];
      typename Tree::BackIterator from(t.tree.get(), start);
      for (auto r = typename Model::const_reverse_iterator(m.upper_bound(start)); r != m.crend(); ++r) {
        uint64_t bits = 0;
        ASSERT_NE(from.Next(&bits), nullptr) << "start " << i;
        ASSERT_EQ(bits, Tree::KeyBits(r->first)) << "start " << i;
      }
      EXPECT_EQ(from.Next(), nullptr);
      EXPECT_FALSE(from.Failed());
    }
    for (const auto& kv : m) {
      uint64_t out = 0;
      ASSERT_TRUE(t.tree->Exists(kv.first, &out));
      ASSERT_EQ(out, Tree::KeyBits(kv.first));
    }
    EXPECT_EQ(t.tree->GetMin(), m.empty() ? Tree::kAbsent : Tree::KeyBits(m.begin()->first));
  }

  void Insert(TreeEnv<Tree>& t, Model& m, const K& k) {
    V v = ValueFor<V>(Tree::KeyBits(k));
    bool existed = true;
    ASSERT_TRUE(t.tree->Insert(k, &v, &existed));
    bool known = m.count(k) != 0;
    ASSERT_EQ(existed, known);
    if (!known) m[k] = v;
  }
  void Remove(TreeEnv<Tree>& t, Model& m, const K& k) {
    bool removed = false;
    ASSERT_TRUE(t.tree->RemoveKey(k, &removed));
    ASSERT_EQ(removed, m.erase(k) == 1);
  }

  void Run(int order) {
    std::mt19937_64 rng(77 + order);
    std::vector<K> keys = Keys<K>::Make(rng, Universe());
    Model sorted;
    for (const K& k : keys) sorted[k] = V();
    keys.clear();
    for (const auto& kv : sorted) keys.push_back(kv.first);
    universe_ = keys;
    if (order == 1) std::reverse(keys.begin(), keys.end());
    if (order == 2) std::shuffle(keys.begin(), keys.end(), rng);

    TreeEnv<Tree> t;
    Model m;
    for (size_t i = 0; i < keys.size(); ++i) {
      Insert(t, m, keys[i]);
      if (HasFatalFailure()) return;
      t.ExpectSound();
      ASSERT_FALSE(HasFailure()) << "after inserting " << i;
    }
    ExpectSame(t, m);
    t.Reopen();
    ExpectSame(t, m);
    if (HasFatalFailure()) return;

    // Random removals, with absent keys and repeats among them.
    std::vector<K> gone = keys;
    std::shuffle(gone.begin(), gone.end(), rng);
    for (size_t i = 0; i < gone.size(); ++i) {
      Remove(t, m, gone[i]);
      if (i % 3 == 0) Remove(t, m, gone[i / 2]);
      if (HasFatalFailure()) return;
      t.ExpectSound();
      ASSERT_FALSE(HasFailure()) << "after removing " << i;
      if (i == gone.size() / 2) {
        ExpectSame(t, m);
        t.Reopen();
      }
    }
    ExpectSame(t, m);
    EXPECT_EQ(t.tree->GetRoot(), Tree::kNoPage);
    EXPECT_EQ(t.tree->Bytes(), 0u);

    // Mixed insertions and removals over the same keys.
    for (int step = 0; step < 3 * static_cast<int>(keys.size()); ++step) {
      const K& k = keys[rng() % keys.size()];
      if (rng() % 3 != 0) {
        Insert(t, m, k);
      } else {
        Remove(t, m, k);
      }
      if (HasFatalFailure()) return;
      t.ExpectSound();
      ASSERT_FALSE(HasFailure()) << "mixed step " << step;
    }
    ExpectSame(t, m);
    EXPECT_EQ(t.Pinned(), 0u);
  }

  // Every key the run uses, ascending: starts for the descending cursors.
  std::vector<K> universe_;
};

TYPED_TEST_SUITE(TreeModelTest, Cases);

TYPED_TEST(TreeModelTest, AscendingLoad) { this->Run(0); }
TYPED_TEST(TreeModelTest, DescendingLoad) { this->Run(1); }
TYPED_TEST(TreeModelTest, RandomLoad) { this->Run(2); }

// Trees of three levels emptied range by range (ascending, descending and
// in a random order of ranges), with insertions in between: inner pages
// split, lend to each other, hand over their child 0 and go, and the root
// shrinks back to the empty tree.
class TreeDeepTest : public ::testing::TestWithParam<int> {};

TEST_P(TreeDeepTest, InnerPagesSplitLendAndGo) {
  using Tree = BPlusTree<unsigned long long, unsigned long long, Compare<unsigned long long>>;
  TreeEnv<Tree> t(4);
  std::map<unsigned long long, unsigned long long> m;
  std::mt19937_64 rng(5 + GetParam());
  const uint64_t n = 150000;
  for (uint64_t i = 0; i < n; ++i) {
    unsigned long long k = i * 7919 % n * 4;  // a scattered permutation of 0, 4, 8, ...
    unsigned long long v = ValueFor<unsigned long long>(k);
    ASSERT_TRUE(t.tree->Insert(k, &v));
    m[k] = v;
  }
  t.ExpectSound();
  EXPECT_EQ(t.Level(t.tree->GetRoot()), 2u);

  const uint64_t chunk = 6000;  // keys of about forty leaves
  std::vector<uint64_t> ranges;
  for (uint64_t r = 0; r < n / chunk; ++r) ranges.push_back(r);
  if (GetParam() == 1) std::reverse(ranges.begin(), ranges.end());
  if (GetParam() == 2) std::shuffle(ranges.begin(), ranges.end(), rng);
  uint64_t steps = 0;
  for (uint64_t r : ranges) {
    std::vector<unsigned long long> keys;
    for (uint64_t j = 0; j < chunk; ++j) keys.push_back((r * chunk + j) * 4);
    std::shuffle(keys.begin(), keys.end(), rng);
    for (unsigned long long k : keys) {
      bool removed = false;
      ASSERT_TRUE(t.tree->RemoveKey(k, &removed));
      ASSERT_EQ(removed, m.erase(k) == 1);
      if (++steps % 97 == 0) {
        // A few keys come back elsewhere, so that pages refill while others empty.
        unsigned long long back = (rng() % n) * 4 + 2;
        ASSERT_TRUE(t.tree->Insert(back, &back));
        m.emplace(back, back);
      }
    }
    std::string why;
    ASSERT_TRUE(t.tree->CheckStructure(&why)) << why << " after range " << r;
  }
  ASSERT_EQ(t.tree->Count(), m.size());
  Tree::Iterator it(t.tree.get());
  for (const auto& kv : m) {
    ASSERT_TRUE(it.HasCurrent());
    ASSERT_EQ(it.Current(), kv.first);
    it.Scan();
  }
  EXPECT_FALSE(it.HasCurrent());
  // The rest goes one by one, checked at every step once the tree is small.
  std::vector<unsigned long long> rest;
  for (const auto& kv : m) rest.push_back(kv.first);
  std::shuffle(rest.begin(), rest.end(), rng);
  for (size_t i = 0; i < rest.size(); ++i) {
    ASSERT_TRUE(t.tree->RemoveKey(rest[i]));
    if (i % 50 == 0 || rest.size() - i < 400) {
      std::string why;
      ASSERT_TRUE(t.tree->CheckStructure(&why)) << why << " after " << i;
    }
  }
  EXPECT_EQ(t.tree->GetRoot(), Tree::kNoPage);
  EXPECT_EQ(t.tree->Bytes(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Orders, TreeDeepTest, ::testing::Values(0, 1, 2));

}  // namespace
}  // namespace kuvtest
