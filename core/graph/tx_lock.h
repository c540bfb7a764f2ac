// TxLock: the database-wide transaction lock shared by all sessions of one
// database: a writer-preferring reader/writer lock with upgrade from shared
// to exclusive. A request that is not granted at once waits on a semaphore;
// the releaser hands the lock over by counting the waiter in and posting
// its semaphore, so a woken waiter already holds what it asked for.
//
// Preference on release: a waiting upgrader first, then one exclusive
// waiter, then every shared waiter at once; a new shared request waits
// while any exclusive request waits. Upgraders wait on a semaphore of their
// own, so the hand-over to an upgrader can never wake a plain exclusive
// waiter beside the shared holders.
//
// The holders live in one atomic word (the exclusive flag, the shared count
// and a flag telling that a request waits); the waiting counts and the
// upgraders live under the mutex. While nobody waits, a grant or a release
// is one compare-and-swap of the word and takes no mutex: those are exactly
// the steps whose outcome the waiting counts cannot change. Everything else
// runs under the mutex, which sets the waiting flag in the same
// compare-and-swap that decides to make a request wait; from then on the
// word changes only under the mutex, until the last waiter is handed the
// lock. So no release slips past a waiter without waking it.
//
// Invariants (in every snapshot GetCounters takes): upgraders <= shared
// holders; while the lock is held exclusively the only shared holders are
// waiting upgraders; every waiting request is counted in waiting shared or
// waiting exclusive (upgrades in both waiting exclusive and upgraders); a
// request waits only while the lock is held.
#ifndef KUVCORE_GRAPH_TX_LOCK_H_
#define KUVCORE_GRAPH_TX_LOCK_H_

#include <atomic>
#include <cstdint>

#include "core/base/mutex.h"
#include "core/base/platform.h"
#include "core/storage/write_gate.h"

namespace kuvcore {

class TxLock {
 public:
  // A session's state towards the lock.
  enum State { Unlocked = 0, Shared = 1, Exclusive = 2, Closed = 3 };

  // The counters, read together under the mutex (for probes and tests).
  struct Counters {
    uint32_t waitingShared;
    uint32_t waitingExclusive;
    bool exclusive;
    uint32_t shared;
    uint32_t upgraders;
  };

  TxLock() = default;
  TxLock(const TxLock&) = delete;
  TxLock& operator=(const TxLock&) = delete;

  // Whether the three semaphores exist.
  bool IsOk() const { return shared_sem_.IsOk() && exclusive_sem_.IsOk() && upgrade_sem_.IsOk(); }

  // One request: exclusive by a caller in state Shared is an upgrade. True
  // when granted at once; otherwise the request is counted and the caller
  // must Wait with the same arguments.
  bool GetLock(bool exclusive, State current) {
    if (!exclusive) {
      // Shared beside shared holders or alone, while nobody waits.
      uint64_t w = word_.load(std::memory_order_relaxed);
      while ((w & (kExclusive | kWaiting)) == 0) {
        if (word_.compare_exchange_weak(w, w + kOneShared, std::memory_order_acquire,
                                        std::memory_order_relaxed))
          return true;
      }
    } else {
      // Exclusive on a free lock, or the upgrade of its only holder.
      uint64_t w = current == Shared ? kOneShared : 0;
      if (word_.compare_exchange_strong(w, kExclusive, std::memory_order_acquire,
                                        std::memory_order_relaxed))
        return true;
    }
    return GetLockSlow(exclusive, current);
  }
  // Waits until the refused request is handed over. False only on a system
  // failure of the semaphore.
  bool Wait(bool exclusive, State current);
  // Releases one hold (shared or exclusive) and hands the lock on.
  void Unlock() {
    uint64_t w = word_.load(std::memory_order_relaxed);
    for (;;) {
      // Nobody waits: the exclusive hold, or one shared hold, goes.
      uint64_t next;
      if (w == kExclusive) next = 0;
      else if (w != 0 && (w & (kExclusive | kWaiting)) == 0) next = w - kOneShared;
      else break;
      if (word_.compare_exchange_weak(w, next, std::memory_order_release,
                                      std::memory_order_relaxed))
        return;
    }
    UnlockSlow();
  }

  Counters GetCounters();

  // A read-only database refuses every writer; set when it is opened.
  void SetReadOnly(bool readOnly) { read_only_.store(readOnly, std::memory_order_relaxed); }
  bool IsReadOnly() const { return read_only_.load(std::memory_order_relaxed); }
  // The database cache's write gate, which a writer passes for each
  // operation that holds the lock exclusively, so that a flush never writes
  // a page it is changing; set while the database is open.
  void SetWriteGate(WriteGate* gate) { gate_.store(gate, std::memory_order_release); }
  WriteGate* GetWriteGate() const { return gate_.load(std::memory_order_acquire); }

 private:
  // The word: bit 0 exclusive, bit 1 some request waits, bits 32.. the
  // shared holders.
  static constexpr uint64_t kExclusive = 1;
  static constexpr uint64_t kWaiting = 2;
  static constexpr uint64_t kOneShared = uint64_t{1} << 32;

  // The request and the release under the mutex.
  bool GetLockSlow(bool exclusive, State current);
  void UnlockSlow();

  // The holders; changed by compare-and-swap only.
  alignas(64) std::atomic<uint64_t> word_{0};
  Mutex mutex_;
  uint32_t waiting_shared_ = 0;
  uint32_t waiting_exclusive_ = 0;
  uint32_t upgraders_ = 0;
  Semaphore shared_sem_;
  Semaphore exclusive_sem_;
  Semaphore upgrade_sem_;
  std::atomic<bool> read_only_{false};
  std::atomic<WriteGate*> gate_{nullptr};
};

}  // namespace kuvcore

#endif  // KUVCORE_GRAPH_TX_LOCK_H_
