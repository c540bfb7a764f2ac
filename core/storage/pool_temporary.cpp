// Session pool: the persistent pool's machinery without a lock.
#include "core/storage/pool_temporary.h"

namespace kuvcore {

PoolTemporary::PoolTemporary(Cache* cache, Storage* storage, uint32_t frameSize,
                             uint32_t minFrames, uint32_t maxFrames)
    : PoolPersistent(cache, storage, frameSize, minFrames, maxFrames, true) {
  shared_ = false;
}

// First: no walk of the cache may reach a pool being torn down.
PoolTemporary::~PoolTemporary() { Unregister(); }

}  // namespace kuvcore
