// Test environment for segments, heaps and managers: an in-memory storage
// behind a cache whose pools hold only a few frames, so that pages are
// evicted and read back, and a persistent-style manager of in-memory records
// with a small block size, so that a dozen extents span several directory
// blocks.
#ifndef KUVCORE_TESTS_STORAGE_STORAGE_ENV_H_
#define KUVCORE_TESTS_STORAGE_STORAGE_ENV_H_

#include <memory>
#include <set>

#include "core/storage/basic_segment.h"
#include "core/storage/cache.h"
#include "core/storage/pool_persistent.h"
#include "core/storage/pool_temporary.h"
#include "core/storage/storage_mngr.h"
#include "core/storage/structure_mngr_temp.h"
#include "storage/fake_storage.h"

namespace kuvtest {

// Records in memory, like the temporary manager, but persistent in its
// behaviour: records outlive their structures and segments of closed
// structures are only deleted. maxSize sets the directory block capacity.
class MemMngr : public kuvcore::StructureMngrTemp {
 public:
  explicit MemMngr(uint32_t maxSize = 32) : StructureMngrTemp(nullptr), max_(maxSize) {}
  // Records outlive their structures; the test's end frees what is left.
  ~MemMngr() override {
    for (uint64_t sid : std::set<uint64_t>(live_)) Release(sid);
  }
  uint64_t Alloc(uint32_t size) override {
    uint64_t sid = StructureMngrTemp::Alloc(size);
    if (sid != kuvcore::kNoSid) live_.insert(sid);
    return sid;
  }
  void Release(uint64_t sid) override {
    if (live_.erase(sid) != 0) StructureMngrTemp::Release(sid);
  }
  bool IsTemp() const override { return false; }
  uint32_t MaxSize() const override { return max_; }
  void ReleaseSegment(uint64_t sid, kuvcore::BasicSegment* segment, bool removed) override {
    if (removed) {
      StructureMngrTemp::ReleaseSegment(sid, segment, true);  // erased
    } else {
      segment->StartDelete();
      delete segment;
    }
  }

 private:
  uint32_t max_;
  std::set<uint64_t> live_;
};

// A cache over in-memory storages whose persistent pool holds at most
// frames frames; Reopen drops the pool (its extents reach the storage) and
// builds a new one, so that everything is read back.
class PoolEnv {
 public:
  static constexpr uint64_t kMemory = uint64_t{4} << 30;

  explicit PoolEnv(uint32_t frames = 2) {
    data.SetExternalHolesManager(&holes);
    kuvcore::CacheConfig c;
    c.SetPoolPersistentMinSize(1);
    c.SetPoolPersistentMaxSize(frames);
    c.SetPoolTemporalMinSize(1);
    c.SetPoolTemporalMaxSize(frames);
    cache.reset(new kuvcore::Cache(&data, &temp, c, kMemory));
    pool.reset(cache->CreatePersistentPool());
  }
  ~PoolEnv() {
    pool.reset();
    cache.reset();
  }
  void Reopen() {
    pool->Flush();
    pool.reset();
    pool.reset(cache->CreatePersistentPool());
  }

  FakeStorage data;
  FakeStorage temp;
  kuvcore::StorageMngrTemporary holes;  // extents freed by erasers come back
  std::unique_ptr<kuvcore::Cache> cache;
  std::unique_ptr<kuvcore::PoolPersistent> pool;
};

// Routes every producer's messages to a capture for the test's life.
class LogCapture {
 public:
  LogCapture() { kuvcore::LogMngr::SetDefault(&log); }
  ~LogCapture() { kuvcore::LogMngr::SetDefault(nullptr); }
  bool HasSevere() { return log.Contains("|60|"); }
  CaptureLog log;
};

}  // namespace kuvtest

#endif  // KUVCORE_TESTS_STORAGE_STORAGE_ENV_H_
