// TxLock: grant, wait and hand-over of the database's transaction lock.
#include "core/graph/tx_lock.h"

namespace kuvcore {

bool TxLock::GetLock(bool exclusive, State current) {
  MutexLock lock(mutex_);
  if (exclusive && current == Shared) {
    // Every other shared holder waits to upgrade itself: the caller leaves
    // the shared holders and goes first.
    if (shared_ == upgraders_ + 1) {
      shared_ = upgraders_;
      exclusive_ = true;
      return true;
    }
    ++upgraders_;
    ++waiting_exclusive_;
    return false;
  }
  if (exclusive) {
    if (!exclusive_ && shared_ == 0) {
      exclusive_ = true;
      return true;
    }
    ++waiting_exclusive_;
    return false;
  }
  if (shared_ > 0 ? waiting_exclusive_ == 0 : !exclusive_) {
    ++shared_;
    return true;
  }
  ++waiting_shared_;
  return false;
}

bool TxLock::Wait(bool exclusive, State current) {
  if (!exclusive) return shared_sem_.Wait();
  return current == Shared ? upgrade_sem_.Wait() : exclusive_sem_.Wait();
}

void TxLock::Unlock() {
  Semaphore* post = nullptr;
  uint32_t posts = 0;
  {
    MutexLock lock(mutex_);
    uint32_t remaining;
    if (!exclusive_ && shared_ == 0) return;  // nothing is held; the callers refuse this
    if (exclusive_) {
      remaining = shared_;
      exclusive_ = false;
    } else {
      remaining = --shared_;
    }
    if (remaining != 0 && remaining == upgraders_) {
      // Every remaining holder waits to upgrade: one of them goes.
      exclusive_ = true;
      --waiting_exclusive_;
      --shared_;
      --upgraders_;
      post = &upgrade_sem_;
      posts = 1;
    } else if (waiting_exclusive_ > 0) {
      if (remaining != 0) return;  // the other shared holders finish first
      --waiting_exclusive_;
      exclusive_ = true;
      post = &exclusive_sem_;
      posts = 1;
    } else if (waiting_shared_ > 0) {
      shared_ = remaining + waiting_shared_;
      posts = waiting_shared_;
      waiting_shared_ = 0;
      post = &shared_sem_;
    }
  }
  for (uint32_t i = 0; i < posts; ++i) post->Post();
}

TxLock::Counters TxLock::GetCounters() {
  MutexLock lock(mutex_);
  return Counters{waiting_shared_, waiting_exclusive_, exclusive_, shared_, upgraders_};
}

}  // namespace kuvcore
