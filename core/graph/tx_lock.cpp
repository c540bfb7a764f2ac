// TxLock: grant, wait and hand-over of the database's transaction lock
// under its mutex. Each step reads the word, decides on it and the waiting
// counts, and stores its decision with one compare-and-swap; a failed one
// means that a grant or release without the mutex came first (only
// possible while nobody waits), and the step decides again.
#include "core/graph/tx_lock.h"

namespace kuvcore {

namespace {
uint32_t SharedOf(uint64_t w) { return static_cast<uint32_t>(w >> 32); }
}  // namespace

bool TxLock::GetLockSlow(bool exclusive, State current) {
  MutexLock lock(mutex_);
  uint64_t w = word_.load(std::memory_order_acquire);
  for (;;) {
    const uint32_t shared = SharedOf(w);
    const bool held = (w & kExclusive) != 0;
    uint32_t waitingShared = waiting_shared_;
    uint32_t waitingExclusive = waiting_exclusive_;
    uint32_t upgraders = upgraders_;
    bool granted;
    uint64_t next = w;
    if (exclusive && current == Shared) {
      // Every other shared holder waits to upgrade itself: the caller
      // leaves the shared holders and goes first.
      granted = shared == upgraders + 1;
      if (granted) {
        next = (static_cast<uint64_t>(upgraders) << 32) | kExclusive | (w & kWaiting);
      } else {
        ++upgraders;
        ++waitingExclusive;
      }
    } else if (exclusive) {
      granted = !held && shared == 0;
      if (granted) next = w | kExclusive;
      else ++waitingExclusive;
    } else {
      granted = shared > 0 ? waitingExclusive == 0 : !held;
      if (granted) next = w + kOneShared;
      else ++waitingShared;
    }
    if (!granted) next = w | kWaiting;
    if (word_.compare_exchange_weak(w, next, std::memory_order_acq_rel,
                                    std::memory_order_acquire)) {
      waiting_shared_ = waitingShared;
      waiting_exclusive_ = waitingExclusive;
      upgraders_ = upgraders;
      return granted;
    }
  }
}

bool TxLock::Wait(bool exclusive, State current) {
  if (!exclusive) return shared_sem_.Wait();
  return current == Shared ? upgrade_sem_.Wait() : exclusive_sem_.Wait();
}

void TxLock::UnlockSlow() {
  Semaphore* post = nullptr;
  uint32_t posts = 0;
  {
    MutexLock lock(mutex_);
    uint64_t w = word_.load(std::memory_order_acquire);
    for (;;) {
      uint32_t shared = SharedOf(w);
      bool held = (w & kExclusive) != 0;
      if (!held && shared == 0) return;  // nothing is held; the callers refuse this
      uint32_t waitingShared = waiting_shared_;
      uint32_t waitingExclusive = waiting_exclusive_;
      uint32_t upgraders = upgraders_;
      uint32_t remaining;
      if (held) {
        remaining = shared;
        held = false;
      } else {
        remaining = shared - 1;
      }
      shared = remaining;
      post = nullptr;
      posts = 0;
      if (remaining != 0 && remaining == upgraders) {
        // Every remaining holder waits to upgrade: one of them goes.
        held = true;
        --waitingExclusive;
        --shared;
        --upgraders;
        post = &upgrade_sem_;
        posts = 1;
      } else if (waitingExclusive > 0) {
        // With shared holders left, they finish first.
        if (remaining == 0) {
          --waitingExclusive;
          held = true;
          post = &exclusive_sem_;
          posts = 1;
        }
      } else if (waitingShared > 0) {
        shared = remaining + waitingShared;
        posts = waitingShared;
        waitingShared = 0;
        post = &shared_sem_;
      }
      const uint64_t next = (static_cast<uint64_t>(shared) << 32) | (held ? kExclusive : 0) |
                            (waitingShared + waitingExclusive > 0 ? kWaiting : 0);
      if (word_.compare_exchange_weak(w, next, std::memory_order_acq_rel,
                                      std::memory_order_acquire)) {
        waiting_shared_ = waitingShared;
        waiting_exclusive_ = waitingExclusive;
        upgraders_ = upgraders;
        break;
      }
    }
  }
  for (uint32_t i = 0; i < posts; ++i) post->Post();
}

TxLock::Counters TxLock::GetCounters() {
  MutexLock lock(mutex_);
  const uint64_t w = word_.load(std::memory_order_acquire);
  return Counters{waiting_shared_, waiting_exclusive_, (w & kExclusive) != 0, SharedOf(w),
                  upgraders_};
}

}  // namespace kuvcore
