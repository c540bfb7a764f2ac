// The bitmap tree: clusters gathered from oids and bitmaps in any order,
// written out as one bitmap equal to the union of the inputs, on a session's
// temporary store and pool.
#include <gtest/gtest.h>

#include <cerrno>
#include <random>
#include <set>
#include <vector>

#include "core/base/record.h"
#include "core/index/bitmap_tree.h"
#include "index/bitmap_test_env.h"

namespace kuvtest {
namespace {

using kuvcore::BitmapTree;

class BitmapTreeTest : public ::testing::Test {
 protected:
  BitmapTreeTest() : store(8, true), tree(store.GetPool(), store.GetMngr()) {}
  Bitmap* bm() { return store.bm.get(); }

  BitmapEnv store;
  BitmapTree tree;
};

TEST_F(BitmapTreeTest, SetMergesOidsOfOneCluster) {
  ASSERT_TRUE(tree.IsOk());
  ASSERT_TRUE(tree.Set(1025));
  ASSERT_TRUE(tree.Set(1030));
  EXPECT_EQ(tree.Count(), 1u);
  EXPECT_EQ(tree.GetBits(32), 0x42u);
  ASSERT_TRUE(tree.Set(1025));
  EXPECT_EQ(tree.Count(), 1u);
  EXPECT_EQ(tree.GetBits(32), 0x42u);
  errno = 0;
  EXPECT_FALSE(tree.Set(uint64_t{1} << 37));
  EXPECT_EQ(errno, 12);
  EXPECT_EQ(tree.Count(), 1u);
}

TEST_F(BitmapTreeTest, BitmapsInEitherOrder) {
  uint64_t a = FromModel(bm(), {1025, 3000});
  uint64_t b = FromModel(bm(), {1026, 100000});
  const std::vector<uint64_t> want = {1025, 1026, 3000, 100000};
  for (int order = 0; order < 2; ++order) {
    BitmapTree t(store.GetPool(), store.GetMngr());
    ASSERT_TRUE(t.AddBitmap(bm(), order == 0 ? a : b));
    ASSERT_TRUE(t.AddBitmap(bm(), order == 0 ? b : a));
    uint64_t id = t.ToBitmap(bm());
    ASSERT_NE(id, Bitmap::kNone);
    EXPECT_EQ(Elements(bm(), id), want);
    EXPECT_EQ(bm()->Count(id), 4u);
  }
}

TEST_F(BitmapTreeTest, EmptyTreeGivesAnEmptyBitmap) {
  uint64_t id = tree.ToBitmap(bm());
  ASSERT_NE(id, Bitmap::kNone);
  EXPECT_EQ(bm()->Count(id), 0u);
  EXPECT_EQ(LevelOf(bm(), id), 0);
}

TEST_F(BitmapTreeTest, FullLeafSplitsBeforeTheNextBase) {
  // A stored tree, so that its pages can be looked at afterwards.
  MemMngr mngr(65516);
  uint64_t sid;
  Model m;
  {
    BitmapTree stored(store.env.pool.get(), &mngr);
    ASSERT_TRUE(stored.IsOk());
    for (uint32_t base = 0; base < 545; ++base) {
      uint64_t oid = uint64_t{base} * 32 + base % 32;
      ASSERT_TRUE(stored.Set(oid));
      m.insert(oid);
      if (base == 543) {
        ASSERT_EQ(stored.Bytes(), 3u * 4368);
      }
    }
    ASSERT_EQ(stored.Count(), 545u);
    uint64_t id = stored.ToBitmap(bm());
    EXPECT_EQ(Elements(bm(), id), ToVector(m));
    sid = stored.GetSid();
  }
  // The key leaf of 544 bases split 272 / 272 and the 545th went right.
  BitmapTree::Tree tree(store.env.pool.get(), &mngr, sid);
  ASSERT_TRUE(tree.IsOk());
  kuvcore::Extent* e = nullptr;
  uint8_t* root = tree.PinPage(tree.GetRoot(), false, e);
  ASSERT_EQ(kuvcore::rec::LoadU32(root, 4), 3u);
  uint32_t left = kuvcore::rec::LoadU32(root, BitmapTree::Tree::Layout::kOffChildren + 4);
  uint32_t right = kuvcore::rec::LoadU32(root, BitmapTree::Tree::Layout::kOffChildren + 8);
  tree.UnpinPage(e);
  for (auto pc : {std::make_pair(left, 272u), std::make_pair(right, 273u)}) {
    uint8_t* leaf = tree.PinPage(pc.first, false, e);
    EXPECT_EQ(kuvcore::rec::LoadU32(leaf, 4), pc.second);
    tree.UnpinPage(e);
  }
  std::string why;
  EXPECT_TRUE(tree.CheckStructure(&why)) << why;
  tree.SetRemoved();
}

// Random oids and bitmaps of every level, gathered in random order, against
// the union of the inputs; writing out leaves the tree as it was.
TEST_F(BitmapTreeTest, UnionOfTheInputs) {
  std::mt19937_64 rng(9);
  Model all;
  std::vector<uint64_t> ids;
  for (int i = 0; i < 12; ++i) {
    Model m;
    size_t n = i % 4 == 0 ? 1 : (i % 4 == 1 ? 300 : 20000);
    uint64_t span = i % 3 == 0 ? (uint64_t{1} << 37) : 2000000;
    while (m.size() < n) m.insert(rng() % span);
    ids.push_back(FromModel(bm(), m));
    all.insert(m.begin(), m.end());
  }
  std::shuffle(ids.begin(), ids.end(), rng);
  for (size_t i = 0; i < ids.size(); ++i) {
    ASSERT_TRUE(tree.AddBitmap(bm(), ids[i]));
    for (int j = 0; j < 500; ++j) {
      uint64_t oid = rng() % 5000000;
      ASSERT_TRUE(tree.Set(oid));
      all.insert(oid);
    }
  }
  std::string why;
  ASSERT_TRUE(tree.CheckStructure(&why)) << why;
  uint64_t first = tree.ToBitmap(bm());
  ASSERT_NE(first, Bitmap::kNone);
  EXPECT_TRUE(bm()->Check(first));
  EXPECT_EQ(bm()->Count(first), all.size());
  EXPECT_EQ(Elements(bm(), first), ToVector(all));
  uint64_t second = tree.ToBitmap(bm());
  EXPECT_EQ(Elements(bm(), second), ToVector(all));
  EXPECT_EQ(store.Pinned(), 0u);
}

}  // namespace
}  // namespace kuvtest
