// The B+ tree's page shapes: the empty tree and its first key, leaf and
// inner splits at their boundaries, the removal repairs, page reuse, key
// bit patterns and orders of every key type, and damaged pages.
#include <gtest/gtest.h>

#include <cerrno>
#include <climits>
#include <cmath>
#include <vector>

#include "core/index/bplus_tree.h"
#include "index/bplus_tree_test_env.h"

namespace kuvtest {
namespace {

using kuvcore::BPlusTree;
using kuvcore::Compare;
using kuvcore::CompareBool;
using kuvcore::Extent;
using U64Tree = BPlusTree<unsigned long long, unsigned long long, Compare<unsigned long long>>;
using I64Tree = BPlusTree<long long, unsigned long long, Compare<long long>>;
using IntTree = BPlusTree<int, unsigned long long, Compare<int>>;
using UIntTree = BPlusTree<unsigned int, unsigned long long, Compare<unsigned int>>;
using DoubleTree = BPlusTree<double, unsigned long long, Compare<double>>;
using BoolTree = BPlusTree<bool, unsigned long long, CompareBool>;
constexpr uint64_t kAbsent = 0x7FFFFFFFFFFFFFFFull;
constexpr uint32_t kNone = 0xFFFFFFFFu;

// Key i of an inner page of 8-byte keys.
uint64_t NodeKey(TreeEnv<U64Tree>& t, uint32_t page, uint32_t i) {
  Extent* e = nullptr;
  uint8_t* a = t.tree->PinPage(page, false, e);
  uint64_t k = kuvcore::rec::LoadU64(a, 8 + 8 * i);
  t.tree->UnpinPage(e);
  return k;
}

void Load(U64Tree* tree, uint64_t from, uint64_t to, uint64_t step = 1) {
  for (uint64_t k = from; k < to; k += step) {
    unsigned long long v = k * 10;
    ASSERT_TRUE(tree->Insert(k, &v));
  }
}

TEST(BPlusTreeTest, EmptyTreeAndItsFirstKeys) {
  TreeEnv<U64Tree> t;
  U64Tree* tree = t.tree.get();
  EXPECT_EQ(tree->Count(), 0u);
  uint64_t out = 0;
  EXPECT_FALSE(tree->Exists(5, &out));
  EXPECT_EQ(out, kAbsent);
  Extent* e = reinterpret_cast<Extent*>(1);
  EXPECT_EQ(tree->GetData(5, false, e), nullptr);
  EXPECT_EQ(e, nullptr);
  EXPECT_EQ(tree->GetMin(), kAbsent);
  U64Tree::FindData fd;  // answered by the search itself, whatever the page
  fd.key = 5;
  EXPECT_EQ(tree->Find(fd), kAbsent);
  EXPECT_FALSE(fd.failed);
  EXPECT_TRUE(tree->Remove(5));
  {
    U64Tree::Iterator it(tree);
    EXPECT_FALSE(it.HasCurrent());
    U64Tree::BackIterator back(tree);
    EXPECT_FALSE(back.HasNext());
    EXPECT_EQ(back.Next(), nullptr);
    EXPECT_EQ(t.Pinned(), 0u);
  }
  EXPECT_EQ(tree->Bytes(), 0u);

  bool existed = true;
  EXPECT_EQ(tree->Append(10, &existed), 10u);
  EXPECT_FALSE(existed);
  // Sentinel leaf, key leaf, level-1 root.
  EXPECT_EQ(tree->Bytes(), 3u * 4368);
  uint32_t root = tree->GetRoot();
  EXPECT_EQ(t.Level(root), 1u);
  EXPECT_EQ(t.Count(root), 2u);
  EXPECT_EQ(NodeKey(t, root, 1), 10u);
  uint32_t sentinel = t.Child(root, 0), leaf = t.Child(root, 1);
  EXPECT_EQ(t.Count(sentinel), 0u);
  EXPECT_EQ(t.Count(leaf), 1u);
  EXPECT_EQ(t.U32(sentinel, U64Tree::Layout::kOffPrev), kNone);
  EXPECT_EQ(t.U32(sentinel, U64Tree::Layout::kOffNext), leaf);
  EXPECT_EQ(t.U32(leaf, U64Tree::Layout::kOffPrev), sentinel);
  EXPECT_EQ(t.U32(leaf, U64Tree::Layout::kOffNext), kNone);
  EXPECT_EQ(tree->GetMin(), 10u);

  // A smaller key goes to the sentinel leaf, and is the minimum from there.
  EXPECT_EQ(tree->Append(3), 3u);
  EXPECT_EQ(t.Count(sentinel), 1u);
  EXPECT_EQ(tree->GetMin(), 3u);
  EXPECT_EQ(tree->Count(), 2u);
  t.ExpectSound();
  EXPECT_EQ(t.Pinned(), 0u);
}

TEST(BPlusTreeTest, ExistingKeyKeepsItsValue) {
  TreeEnv<U64Tree> t;
  unsigned long long v1 = 111, v2 = 222, got = 0;
  ASSERT_TRUE(t.tree->Insert(7, &v1));
  bool existed = false;
  EXPECT_EQ(t.tree->Append(7, &existed, &v2), 7u);
  EXPECT_TRUE(existed);
  EXPECT_EQ(t.tree->Count(), 1u);
  ASSERT_TRUE(t.tree->GetValue(7, got));
  EXPECT_EQ(got, 111u);
  // A key given no value gets a zeroed one.
  ASSERT_TRUE(t.tree->Insert(8));
  ASSERT_TRUE(t.tree->GetValue(8, got));
  EXPECT_EQ(got, 0u);
}

TEST(BPlusTreeTest, SearchWithoutDataStopsAtAnEqualSeparator) {
  TreeEnv<U64Tree> t;
  Load(t.tree.get(), 1, 274);  // the key leaf splits: root key 2 is 137
  uint32_t root = t.tree->GetRoot();
  ASSERT_EQ(NodeKey(t, root, 2), 137u);
  // Hide the right leaf's entries: only a search that reads it misses 137.
  uint32_t right = t.Child(root, 2);
  Extent* e = nullptr;
  uint8_t* a = t.tree->PinPage(right, true, e);
  kuvcore::rec::StoreU32(a, 4, 0);
  t.tree->UnpinPage(e);
  U64Tree::FindData fd;
  fd.key = 137;
  EXPECT_EQ(t.tree->Find(fd), 137u);
  fd = U64Tree::FindData();
  fd.key = 137;
  fd.wantData = true;
  EXPECT_EQ(t.tree->Find(fd), kAbsent);
  EXPECT_EQ(fd.value, nullptr);
  EXPECT_EQ(fd.page, right);  // the leaf where the search ended
  EXPECT_EQ(t.Pinned(), 0u);
}

TEST(BPlusTreeTest, LeafSplitBoundaries) {
  {
    // The 273rd ascending key: 136 + 136, and the new key goes right.
    TreeEnv<U64Tree> t;
    Load(t.tree.get(), 1, 273);
    uint32_t root = t.tree->GetRoot();
    ASSERT_EQ(t.Count(root), 2u);
    ASSERT_EQ(t.Count(t.Child(root, 1)), 272u);
    Load(t.tree.get(), 273, 274);
    ASSERT_EQ(t.Count(root), 3u);
    EXPECT_EQ(t.Count(t.Child(root, 1)), 136u);
    EXPECT_EQ(t.Count(t.Child(root, 2)), 137u);
    EXPECT_EQ(NodeKey(t, root, 2), 137u);
    t.ExpectSound();
  }
  {
    // A new key at position exactly 136 stays in the left leaf, last.
    TreeEnv<U64Tree> t;
    Load(t.tree.get(), 0, 544, 2);
    Load(t.tree.get(), 271, 272);
    uint32_t root = t.tree->GetRoot();
    ASSERT_EQ(t.Count(root), 3u);
    EXPECT_EQ(t.Count(t.Child(root, 1)), 137u);
    EXPECT_EQ(t.Count(t.Child(root, 2)), 136u);
    EXPECT_EQ(NodeKey(t, root, 2), 272u);
    t.ExpectSound();
  }
}

TEST(BPlusTreeTest, InnerSplitAndRootSplit) {
  TreeEnv<U64Tree> t;
  U64Tree* tree = t.tree.get();
  Load(tree, 1, 2);
  const uint32_t oldRoot = tree->GetRoot();
  uint64_t k = 2;
  // Ascending keys until the level-1 root holds its most children.
  while (t.Count(tree->GetRoot()) < 362) Load(tree, k, k + 1), ++k;
  ASSERT_EQ(tree->GetRoot(), oldRoot);
  ASSERT_EQ(t.Level(oldRoot), 1u);
  // The next leaf split needs a 363rd child: the root splits 182 / 181 and
  // the new child goes right.
  while (tree->GetRoot() == oldRoot) Load(tree, k, k + 1), ++k;
  uint32_t root = tree->GetRoot();
  EXPECT_EQ(t.Level(root), 2u);
  EXPECT_EQ(t.Count(root), 2u);
  EXPECT_EQ(t.Child(root, 0), oldRoot);  // the old root keeps its page
  uint32_t right = t.Child(root, 1);
  EXPECT_EQ(t.Count(oldRoot), 182u);
  EXPECT_EQ(t.Count(right), 182u);  // 181 from the split, one more inserted
  EXPECT_EQ(t.Child(right, 0), kNone);
  EXPECT_EQ(NodeKey(t, root, 1), NodeKey(t, right, 1));
  t.ExpectSound();
  t.Reopen();
  t.ExpectSound();
  EXPECT_EQ(t.tree->Count(), k - 1);
}

TEST(BPlusTreeTest, LargestLongLongKeyIsAnOrdinaryKey) {
  TreeEnv<I64Tree> t;
  const long long big = LLONG_MAX;
  uint64_t out = 0;
  EXPECT_FALSE(t.tree->Exists(big, &out));
  unsigned long long v = 42;
  EXPECT_EQ(t.tree->Append(big, nullptr, &v), kAbsent);  // its own bit pattern
  ASSERT_EQ(t.tree->Count(), 1u);
  EXPECT_TRUE(t.tree->Exists(big, &out));
  EXPECT_EQ(out, kAbsent);
  Extent* e = nullptr;
  uint8_t* p = t.tree->GetData(static_cast<uint64_t>(big), false, e);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(I64Tree::LoadValue(p), 42u);
  t.tree->UnpinPage(e);
  I64Tree::FindData fd;
  fd.key = big;
  fd.wantData = true;
  EXPECT_EQ(t.tree->Find(fd), kAbsent);
  EXPECT_NE(fd.value, nullptr);  // found: presence comes from the value pointer
  t.tree->UnpinPage(fd.pinned);
  EXPECT_EQ(t.Pinned(), 0u);
}

TEST(BPlusTreeTest, ValueWrittenThroughGetDataReachesTheFile) {
  TreeEnv<U64Tree> t(1);
  Load(t.tree.get(), 0, 3000);
  Extent* e = nullptr;
  uint8_t* p = t.tree->GetData(1234, true, e);
  ASSERT_NE(p, nullptr);
  U64Tree::StoreValue(p, 0xABCDEF);
  t.tree->UnpinPage(e);
  t.Reopen();
  unsigned long long got = 0;
  ASSERT_TRUE(t.tree->GetValue(1234, got));
  EXPECT_EQ(got, 0xABCDEFu);
  ASSERT_TRUE(t.tree->GetValue(1235, got));
  EXPECT_EQ(got, 12350u);
  t.ExpectSound();
}

TEST(BPlusTreeTest, KeyBitPatternsAndOrders) {
  {
    TreeEnv<BoolTree> t;
    unsigned long long v = 0x1122334455667788ull;
    ASSERT_TRUE(t.tree->Insert(true, &v));
    Extent* e = nullptr;
    EXPECT_NE(t.tree->GetData(1, false, e), nullptr);  // 1 is true
    t.tree->UnpinPage(e);
    EXPECT_EQ(t.tree->GetData(0, false, e), nullptr);
    ASSERT_TRUE(t.tree->Insert(false));
    // The key leaf: values at 492, links at 4356 and 4360 on every build.
    uint32_t leaf = t.Child(t.tree->GetRoot(), 1);
    EXPECT_EQ(t.U32(leaf, 492), 0x55667788u);
    EXPECT_EQ(t.U32(leaf, 496), 0x11223344u);
    EXPECT_EQ(t.U32(leaf, 4356), t.Child(t.tree->GetRoot(), 0));
    EXPECT_EQ(t.U32(leaf, 4360), kNone);
    BoolTree::Iterator it(t.tree.get());
    ASSERT_TRUE(it.HasCurrent());
    EXPECT_EQ(it.CurrentBits(), 0u);
    it.Scan();
    EXPECT_EQ(it.CurrentBits(), 1u);
    BoolTree::BackIterator back(t.tree.get());
    EXPECT_TRUE(*back.Next());
    EXPECT_FALSE(*back.Next());
  }
  {
    TreeEnv<IntTree> t;
    ASSERT_TRUE(t.tree->Insert(1));
    ASSERT_TRUE(t.tree->Insert(-1));
    EXPECT_EQ(t.tree->GetMin(), 0xFFFFFFFFu);  // -1, zero-extended
    Extent* e = nullptr;
    EXPECT_NE(t.tree->GetData(0xFFFFFFFFu, false, e), nullptr);
    t.tree->UnpinPage(e);
  }
  {
    TreeEnv<UIntTree> t;
    ASSERT_TRUE(t.tree->Insert(0xFFFFFFFFu));
    ASSERT_TRUE(t.tree->Insert(1));
    EXPECT_EQ(t.tree->GetMin(), 1u);
  }
  {
    TreeEnv<U64Tree> t;
    ASSERT_TRUE(t.tree->Insert(~0ull));
    ASSERT_TRUE(t.tree->Insert(1));
    EXPECT_EQ(t.tree->GetMin(), 1u);
  }
  {
    TreeEnv<I64Tree> t;
    ASSERT_TRUE(t.tree->Insert(1));
    ASSERT_TRUE(t.tree->Insert(-1));
    EXPECT_EQ(t.tree->GetMin(), ~0ull);
  }
}

TEST(BPlusTreeTest, DoubleKeys) {
  TreeEnv<DoubleTree> t;
  bool existed = true;
  ASSERT_TRUE(t.tree->Insert(-0.0, nullptr, &existed));
  EXPECT_FALSE(existed);
  ASSERT_TRUE(t.tree->Insert(0.0, nullptr, &existed));
  EXPECT_TRUE(existed);  // -0.0 and +0.0 are one key
  EXPECT_EQ(t.tree->Count(), 1u);
  // NaN would be stored where no search finds it: refused.
  errno = 0;
  EXPECT_FALSE(t.tree->Insert(NAN));
  EXPECT_EQ(errno, 20);
  EXPECT_EQ(t.tree->Append(NAN), kAbsent);
  EXPECT_EQ(t.tree->Count(), 1u);
  EXPECT_FALSE(t.tree->Exists(NAN));
  EXPECT_TRUE(t.tree->RemoveKey(NAN));
  ASSERT_TRUE(t.tree->Insert(-INFINITY));
  ASSERT_TRUE(t.tree->Insert(INFINITY));
  DoubleTree::Iterator it(t.tree.get());
  std::vector<double> seen;
  for (; it.HasCurrent(); it.Scan()) seen.push_back(it.Current());
  EXPECT_EQ(seen, (std::vector<double>{-INFINITY, 0.0, INFINITY}));
  // Descending cursors from a start: NaN is no place in the order.
  EXPECT_FALSE(DoubleTree::BackIterator(t.tree.get(), NAN).HasNext());
  DoubleTree::BackIterator back(t.tree.get(), -0.0);
  ASSERT_NE(back.Next(), nullptr);
  EXPECT_EQ(back.Current(), 0.0);
  ASSERT_NE(back.Next(), nullptr);
  EXPECT_EQ(back.Current(), -INFINITY);
  EXPECT_EQ(back.Next(), nullptr);
  t.ExpectSound();
}

TEST(BPlusTreeTest, RemovingTheOnlyKeyEmptiesTheTree) {
  TreeEnv<U64Tree> t;
  Load(t.tree.get(), 9, 10);
  EXPECT_TRUE(t.tree->Remove(8));  // absent: nothing changes
  EXPECT_EQ(t.tree->Count(), 1u);
  bool removed = false;
  ASSERT_TRUE(t.tree->Remove(9, &removed));
  EXPECT_TRUE(removed);
  EXPECT_EQ(t.tree->GetRoot(), kNone);
  EXPECT_EQ(t.tree->Count(), 0u);
  EXPECT_EQ(t.tree->Bytes(), 0u);
  Load(t.tree.get(), 4, 5);
  EXPECT_EQ(t.tree->Bytes(), 3u * 4368);
  t.ExpectSound();
}

TEST(BPlusTreeTest, RemovalRepairs) {
  TreeEnv<U64Tree> t;
  U64Tree* tree = t.tree.get();
  Load(tree, 10, 283);  // sentinel, [10..145], [146..282]
  Load(tree, 1, 6);     // the sentinel takes 1..5
  uint32_t root = tree->GetRoot();
  uint32_t first = t.Child(root, 0);
  ASSERT_EQ(t.Count(root), 3u);
  // A new smallest key of a leaf becomes its separator.
  ASSERT_TRUE(tree->Remove(146));
  EXPECT_EQ(NodeKey(t, root, 2), 147u);
  // A leaf emptied under three children is dropped; the chain closes.
  for (uint64_t k = 10; k < 146; ++k) ASSERT_TRUE(tree->Remove(k));
  ASSERT_EQ(t.Count(root), 2u);
  uint32_t right = t.Child(root, 1);
  EXPECT_EQ(t.U32(first, U64Tree::Layout::kOffNext), right);
  EXPECT_EQ(t.U32(right, U64Tree::Layout::kOffPrev), first);
  t.ExpectSound();
  // Under two children, an emptied leaf borrows half of its left sibling.
  for (uint64_t k = 147; k < 283; ++k) ASSERT_TRUE(tree->Remove(k));
  EXPECT_EQ(t.Count(first), 3u);  // 1, 2, 3 stay
  EXPECT_EQ(t.Count(right), 2u);  // 4, 5 came over
  EXPECT_EQ(NodeKey(t, root, 1), 4u);
  t.ExpectSound();
  // ... or of its right sibling.
  for (uint64_t k = 1; k < 4; ++k) ASSERT_TRUE(tree->Remove(k));
  EXPECT_EQ(t.Count(first), 1u);
  EXPECT_EQ(t.Count(right), 1u);
  EXPECT_EQ(NodeKey(t, root, 1), 5u);
  t.ExpectSound();
  // With neither able to lend, the leaf goes and the level-1 root gets a
  // new sentinel in front of the one leaf left.
  ASSERT_TRUE(tree->Remove(4));
  EXPECT_EQ(tree->GetRoot(), root);
  EXPECT_EQ(t.Count(root), 2u);
  EXPECT_EQ(t.Child(root, 1), right);
  EXPECT_EQ(t.Count(t.Child(root, 0)), 0u);
  EXPECT_EQ(NodeKey(t, root, 1), 5u);
  EXPECT_EQ(tree->GetMin(), 5u);
  t.ExpectSound();
  EXPECT_EQ(t.Pinned(), 0u);
}

// A three-level tree whose root has two children: the leftmost inner page,
// left with one child, borrows half of its sibling's children.
TEST(BPlusTreeTest, InnerPageBorrowsFromItsRightSibling) {
  TreeEnv<U64Tree> t(4);
  U64Tree* tree = t.tree.get();
  uint64_t k = 0;
  for (;;) {
    Load(tree, k, k + 136);
    k += 136;
    uint32_t root = tree->GetRoot();
    if (t.Level(root) == 2 && t.Count(t.Child(root, 1)) >= 200) break;
  }
  uint32_t root = tree->GetRoot();
  uint32_t left = t.Child(root, 0), right = t.Child(root, 1);
  uint32_t rightCount = t.Count(right);
  uint64_t low = 0;
  while (t.Count(root) == 2 && t.Count(left) > 2) ASSERT_TRUE(tree->Remove(low++));
  // The left page is down to two leaves; empty them.
  while (t.Count(left) == 2 && t.Count(root) == 2) ASSERT_TRUE(tree->Remove(low++));
  EXPECT_EQ(tree->GetRoot(), root);
  EXPECT_EQ(t.Count(root), 2u);
  EXPECT_EQ(t.Count(left), 1u + rightCount / 2);
  EXPECT_EQ(t.Count(right), rightCount - rightCount / 2);
  EXPECT_EQ(t.Child(right, 0), kNone);
  t.ExpectSound();
}

TEST(BPlusTreeTest, FreedPagesAreReused) {
  TreeEnv<U64Tree> t;
  uint32_t extents = 0;
  for (int cycle = 0; cycle < 4; ++cycle) {
    Load(t.tree.get(), 0, 6000, 1);
    for (uint64_t k = 0; k < 6000; k += 2) ASSERT_TRUE(t.tree->Remove(k));
    Load(t.tree.get(), 0, 6000, 2);
    for (uint64_t k = 0; k < 6000; ++k) ASSERT_TRUE(t.tree->Remove((k * 37) % 6000));
    ASSERT_EQ(t.tree->Count(), 0u);
    ASSERT_EQ(t.tree->Bytes(), 0u);
    if (cycle == 0) extents = t.tree->GetSegment()->CountExtents();
    EXPECT_EQ(t.tree->GetSegment()->CountExtents(), extents) << cycle;
  }
}

TEST(BPlusTreeTest, IteratorFromAStartKey) {
  TreeEnv<U64Tree> t;
  U64Tree* tree = t.tree.get();
  Load(tree, 100, 1100, 2);  // even keys 100..1098, several leaves
  uint32_t root = tree->GetRoot();
  uint64_t second = NodeKey(t, root, 2);  // first key of the second key leaf
  struct Row {
    uint64_t start;
    bool has;
    uint64_t first;
  } rows[] = {
      {500, true, 500},                  // a stored key
      {501, true, 502},                  // between two keys
      {second, true, second},            // the first key of a leaf
      {second - 1, true, second},        // past the end of the leaf before
      {5, true, 100},                    // below the first separator: the sentinel is passed over
      {1098, true, 1098},                // the largest key
      {1099, false, 0},                  // above every key: nothing, no pin
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.start);
    U64Tree::Iterator it(tree, r.start);
    ASSERT_EQ(it.HasCurrent(), r.has);
    if (!r.has) {
      EXPECT_EQ(t.Pinned(), 0u);
      continue;
    }
    EXPECT_EQ(it.Current(), r.first);
    uint64_t expect = r.first, n = 0;
    for (; it.HasCurrent(); it.Scan(), expect += 2, ++n) ASSERT_EQ(it.Current(), expect);
    EXPECT_EQ(n, (1100 - r.first) / 2);
  }
  EXPECT_EQ(t.Pinned(), 0u);
}

TEST(BPlusTreeTest, BackIterator) {
  TreeEnv<U64Tree> t;
  U64Tree* tree = t.tree.get();
  Load(tree, 1, 4);
  {
    U64Tree::BackIterator back(tree);
    std::vector<uint64_t> seen;
    uint64_t bits = 0;
    while (back.HasNext()) {
      back.Next(&bits);
      seen.push_back(bits);
    }
    EXPECT_EQ(seen, (std::vector<uint64_t>{3, 2, 1}));
    EXPECT_EQ(back.Returned(), 3u);
    EXPECT_EQ(back.Total(), 3u);
  }
  Load(tree, 4, 1000);
  for (uint64_t k = 1; k < 1000; k += 3) ASSERT_TRUE(tree->Remove(k));
  {
    U64Tree::BackIterator back(tree);
    uint64_t expect = 999;
    while (back.HasNext()) {
      if (expect % 3 == 1) --expect;
      ASSERT_EQ(*back.Next(), expect);
      --expect;
    }
    EXPECT_EQ(back.Returned(), tree->Count());
  }
  EXPECT_EQ(t.Pinned(), 0u);
}

// The tree shrinks under a descending cursor: it stops at the leftmost
// leaf, short of the count it was made with, instead of leaving the chain.
TEST(BPlusTreeTest, BackIteratorStopsWhenTheTreeShrank) {
  TreeEnv<U64Tree> t;
  U64Tree* tree = t.tree.get();
  Load(tree, 0, 1000);
  U64Tree::BackIterator back(tree);
  for (uint64_t k = 999; k > 989; --k) ASSERT_EQ(*back.Next(), k);
  for (uint64_t k = 0; k < 900; ++k) ASSERT_TRUE(tree->Remove(k));
  uint64_t expect = 989;
  while (back.HasNext()) {
    const unsigned long long* k = back.Next();
    if (k == nullptr) break;
    ASSERT_EQ(*k, expect--);
  }
  EXPECT_EQ(expect, 899u);
  EXPECT_LT(back.Returned(), back.Total());
  EXPECT_FALSE(back.HasNext());
  EXPECT_FALSE(back.Failed());
  EXPECT_EQ(back.Next(), nullptr);
}

TEST(BPlusTreeTest, DamagedPagesAreRefused) {
  LogCapture capture;
  TreeEnv<U64Tree> t;
  U64Tree* tree = t.tree.get();
  Load(tree, 0, 2000);
  uint32_t root = tree->GetRoot();
  auto poke = [&](uint32_t page, uint32_t off, uint32_t v) {
    Extent* e = nullptr;
    uint8_t* a = tree->PinPage(page, true, e);
    uint32_t old = kuvcore::rec::LoadU32(a, off);
    kuvcore::rec::StoreU32(a, off, v);
    tree->UnpinPage(e);
    return old;
  };
  // A count above the capacity is read as the capacity: searches stay
  // inside the page.
  uint32_t leaf = t.Child(root, 3);
  uint32_t saved = poke(leaf, 4, 0xFFFFFF);
  tree->Exists(500);
  U64Tree::Iterator(tree, 500).Scan();
  poke(leaf, 4, saved);
  // A child beyond the segment, and a child that leads back to the root.
  const uint32_t childOff = U64Tree::Layout::kOffChildren + 4 * 3;
  for (uint32_t bad : {100000u, root}) {
    SCOPED_TRACE(bad);
    saved = poke(root, childOff, bad);
    errno = 0;
    uint64_t key = 300;  // in child 3, [272, 408)
    EXPECT_FALSE(tree->Exists(key));
    EXPECT_EQ(errno, 4);
    unsigned long long v = 1;
    EXPECT_FALSE(tree->Insert(key, &v));
    EXPECT_FALSE(tree->RemoveKey(key));
    U64Tree::Iterator it(tree, key);
    EXPECT_TRUE(it.Failed());
    EXPECT_FALSE(tree->CheckStructure(nullptr));
    poke(root, childOff, saved);
  }
  EXPECT_TRUE(capture.HasSevere());
  EXPECT_EQ(tree->Count(), 2000u);
  t.ExpectSound();
  EXPECT_EQ(t.Pinned(), 0u);
  // A stored root beyond the segment fails the reopening.
  t.tree.reset();
  kuvcore::Extent* lock = nullptr;
  uint8_t* slot = static_cast<uint8_t*>(t.mngr.Lock(t.sid, lock));
  kuvcore::rec::StoreU32(slot, 8, 99999);
  t.mngr.MarkDirty(lock);
  t.mngr.Unlock(lock);
  errno = 0;
  U64Tree reopened(t.env.pool.get(), &t.mngr, t.sid);
  EXPECT_FALSE(reopened.IsOk());
  EXPECT_EQ(errno, 4);
}

}  // namespace
}  // namespace kuvtest
