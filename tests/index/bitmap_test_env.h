// Test environment for bitmap stores: a store over an in-memory storage and
// a pool of few frames (pages are evicted and read back), reopened from its
// sid; a session-style temporary store; and helpers that read a bitmap back
// into a std::set model.
#ifndef KUVCORE_TESTS_INDEX_BITMAP_TEST_ENV_H_
#define KUVCORE_TESTS_INDEX_BITMAP_TEST_ENV_H_

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <set>
#include <vector>

#include "core/index/bitmap.h"
#include "core/storage/eraser_config.h"
#include "core/storage/pool_temporary.h"
#include "core/storage/segment_eraser_temporary.h"
#include "core/storage/structure_mngr_temp.h"
#include "storage/storage_env.h"

namespace kuvtest {

using kuvcore::Bitmap;
using Model = std::set<uint64_t>;

// One persistent-style store (records outlive the store object) or one
// temporary store (session pool and temporary manager).
class BitmapEnv {
 public:
  explicit BitmapEnv(uint32_t frames = 8, bool temporary = false)
      : env(frames), mngr(65516), eraser(kuvcore::EraserConfig()), temp_mngr(&eraser),
        temporary_(temporary) {
    if (temporary) session.reset(env.cache->CreateSessionPool());
    Open();
  }
  ~BitmapEnv() {
    bm.reset();
    session.reset();
  }

  kuvcore::Pool* GetPool() { return temporary_ ? static_cast<kuvcore::Pool*>(session.get()) : env.pool.get(); }
  kuvcore::StructureMngr* GetMngr() { return temporary_ ? static_cast<kuvcore::StructureMngr*>(&temp_mngr) : &mngr; }

  void Open() {
    bm.reset(new Bitmap(GetPool(), GetMngr(), sid));
    ASSERT_TRUE(bm->IsOk());
    sid = bm->GetSid();
  }
  // Drops the store and its pool (every page reaches the storage) and
  // reopens both from the store's sid.
  void Reopen() {
    ASSERT_FALSE(temporary_);
    bm.reset();
    env.Reopen();
    Open();
  }
  // Extents pinned in the pool right now.
  uint32_t Pinned() {
    kuvcore::PoolPersistent* p = temporary_ ? session.get() : env.pool.get();
    return p->GetUsedBuffers() - p->CountUnpinned();
  }

  PoolEnv env;
  MemMngr mngr;
  kuvcore::SegmentEraserTemporary eraser;
  kuvcore::StructureMngrTemp temp_mngr;
  std::unique_ptr<kuvcore::PoolTemporary> session;
  std::unique_ptr<Bitmap> bm;
  uint64_t sid = kuvcore::kNoSid;

 private:
  bool temporary_;
};

// Every element, in the order the element iterator yields them.
inline std::vector<uint64_t> Elements(Bitmap* bm, uint64_t id) {
  std::vector<uint64_t> out;
  Bitmap::Iterator it(bm, id);
  while (it.NextBit_NoLock()) out.push_back(it.Current());
  return out;
}

inline std::vector<uint64_t> ToVector(const Model& m) { return std::vector<uint64_t>(m.begin(), m.end()); }

inline uint8_t LevelOf(Bitmap* bm, uint64_t id) {
  kuvcore::Extent* e;
  Bitmap::Node* n = bm->PinNode(id, false, e);
  uint8_t level = n->Level();
  bm->UnpinNode(e);
  return level;
}

// Entries of the root block (0 at level 0).
inline uint32_t RootEntries(Bitmap* bm, uint64_t id) {
  kuvcore::Extent* e;
  Bitmap::Node* n = bm->PinNode(id, false, e);
  uint32_t r = bm->CountElements(n->Root(), n->Level());
  bm->UnpinNode(e);
  return r;
}

// Fills a new bitmap with one cluster per base, in ascending order.
inline uint64_t FromBases(Bitmap* bm, const std::vector<uint32_t>& bases, uint32_t bits = 1) {
  uint64_t id = bm->Create();
  for (uint32_t b : bases) EXPECT_TRUE(bm->AddCluster_NoLock(id, b, bits));
  return id;
}

// Adds the elements of a model into a new bitmap.
inline uint64_t FromModel(Bitmap* bm, const Model& m) {
  uint64_t id = bm->Create();
  for (uint64_t x : m) EXPECT_TRUE(bm->Set_NoLock(id, x));
  return id;
}

}  // namespace kuvtest

#endif  // KUVCORE_TESTS_INDEX_BITMAP_TEST_ENV_H_
