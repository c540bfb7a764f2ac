// PoolTemporary: a session's pool over the temporary file. Used by the
// session's thread alone, so it takes no lock; what it drops is never
// written back.
#ifndef KUVCORE_STORAGE_POOL_TEMPORARY_H_
#define KUVCORE_STORAGE_POOL_TEMPORARY_H_

#include "core/storage/pool_persistent.h"

namespace kuvcore {

class PoolTemporary : public PoolPersistent {
 public:
  PoolTemporary(Cache* cache, Storage* storage, uint32_t frameSize, uint32_t minFrames,
                uint32_t maxFrames);
  ~PoolTemporary() override;

  void EnterCriticalSection() override {}
  void LeaveCriticalSection() override {}
};

}  // namespace kuvcore

#endif  // KUVCORE_STORAGE_POOL_TEMPORARY_H_
