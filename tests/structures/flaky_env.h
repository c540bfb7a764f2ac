// A pool of two frames over an in-memory storage whose n-th read after
// arming fails once, for tests that make an operation fail at each of the
// reads it makes and then check that nothing was left half done.
#ifndef KUVCORE_TESTS_STRUCTURES_FLAKY_ENV_H_
#define KUVCORE_TESTS_STRUCTURES_FLAKY_ENV_H_

#include <memory>

#include "core/base/error.h"
#include "core/storage/cache.h"
#include "core/storage/pool_persistent.h"
#include "core/structures/link.h"
#include "storage/fake_storage.h"
#include "storage/storage_env.h"

namespace kuvtest {

// A storage whose n-th read from arming fails, once.
class FlakyStorage : public FakeStorage {
 public:
  bool Lock(void* buffer, uint32_t n, bool isNew) override {
    if (!isNew && countdown_ > 0 && --countdown_ == 0) {
      ++failures;
      return kuvcore::Error::Fail(21);
    }
    return FakeStorage::Lock(buffer, n, isNew);
  }
  void Arm(int n) { countdown_ = n; }
  void Disarm() { countdown_ = 0; }
  int failures = 0;

 private:
  int countdown_ = 0;
};

// A link in a pool of two frames over the flaky storage, its records in
// memory.
struct FlakyEnv {
  FlakyEnv() : mngr(65516) {
    data.SetExternalHolesManager(&holes);
    kuvcore::CacheConfig c;
    c.SetPoolPersistentMinSize(1);
    c.SetPoolPersistentMaxSize(2);
    c.SetPoolTemporalMinSize(1);
    c.SetPoolTemporalMaxSize(2);
    cache.reset(new kuvcore::Cache(&data, &temp, c, PoolEnv::kMemory));
    pool.reset(cache->CreatePersistentPool());
  }
  ~FlakyEnv() {
    link.reset();
    pool.reset();
    cache.reset();
  }

  FlakyStorage data;
  FakeStorage temp;
  kuvcore::StorageMngrTemporary holes;
  std::unique_ptr<kuvcore::Cache> cache;
  std::unique_ptr<kuvcore::PoolPersistent> pool;
  MemMngr mngr;
  std::unique_ptr<kuvcore::Link> link;
};

}  // namespace kuvtest

#endif  // KUVCORE_TESTS_STRUCTURES_FLAKY_ENV_H_
