// Test environment for the B+ trees: a tree over an in-memory storage whose
// pool holds only a few frames (pages are evicted and read back), reopened
// from its sid; page inspection helpers.
#ifndef KUVCORE_TESTS_INDEX_BPLUS_TREE_TEST_ENV_H_
#define KUVCORE_TESTS_INDEX_BPLUS_TREE_TEST_ENV_H_

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>

#include "core/base/record.h"
#include "core/storage/segment.h"
#include "storage/storage_env.h"

namespace kuvtest {

template <class Tree>
class TreeEnv {
 public:
  explicit TreeEnv(uint32_t frames = 2) : env(frames), mngr(65516) { Open(); }
  ~TreeEnv() { tree.reset(); }

  void Open() {
    tree.reset(new Tree(env.pool.get(), &mngr, sid));
    ASSERT_TRUE(tree->IsOk());
    sid = tree->GetSid();
  }
  // Drops the tree and its pool (every page reaches the storage) and
  // reopens both from the tree's sid.
  void Reopen() {
    tree.reset();
    env.Reopen();
    Open();
  }
  // Extents pinned in the pool right now.
  uint32_t Pinned() { return env.pool->GetUsedBuffers() - env.pool->CountUnpinned(); }

  // Reads a page's u32 field / level / count.
  uint32_t U32(uint32_t page, uint32_t off) {
    kuvcore::Extent* e = nullptr;
    uint8_t* a = tree->PinPage(page, false, e);
    EXPECT_NE(a, nullptr);
    if (a == nullptr) return 0;
    uint32_t v = kuvcore::rec::LoadU32(a, off);
    tree->UnpinPage(e);
    return v;
  }
  uint32_t Level(uint32_t page) { return U32(page, 0); }
  uint32_t Count(uint32_t page) { return U32(page, 4); }
  uint32_t Child(uint32_t page, uint32_t i) { return U32(page, Tree::Layout::kOffChildren + 4 * i); }
  void ExpectSound() {
    std::string why;
    EXPECT_TRUE(tree->CheckStructure(&why)) << why;
  }

  PoolEnv env;
  MemMngr mngr;
  std::unique_ptr<Tree> tree;
  uint64_t sid = kuvcore::kNoSid;
};

}  // namespace kuvtest

#endif  // KUVCORE_TESTS_INDEX_BPLUS_TREE_TEST_ENV_H_
