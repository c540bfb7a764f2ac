// TxLock: the database-wide transaction lock shared by all sessions of one
// database: a writer-preferring reader/writer lock with upgrade from shared
// to exclusive. Its counters change only under its mutex, and a request
// that is not granted at once waits on a semaphore after the mutex is
// released; the releaser hands the lock over by counting the waiter in and
// posting its semaphore, so a woken waiter already holds what it asked for.
//
// Preference on release: a waiting upgrader first, then one exclusive
// waiter, then every shared waiter at once; a new shared request waits
// while any exclusive request waits. Upgraders wait on a semaphore of their
// own, so the hand-over to an upgrader can never wake a plain exclusive
// waiter beside the shared holders.
//
// Invariants (under the mutex): upgraders <= shared holders; while the lock
// is held exclusively the only shared holders are waiting upgraders; every
// waiting request is counted in waiting shared or waiting exclusive
// (upgrades in both waiting exclusive and upgraders).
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

  // One request, under the mutex: exclusive by a caller in state Shared is
  // an upgrade. True when granted at once; otherwise the request is counted
  // and the caller must Wait with the same arguments.
  bool GetLock(bool exclusive, State current);
  // Waits until the refused request is handed over. False only on a system
  // failure of the semaphore.
  bool Wait(bool exclusive, State current);
  // Releases one hold (shared or exclusive) and hands the lock on.
  void Unlock();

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
  Mutex mutex_;
  uint32_t waiting_shared_ = 0;
  uint32_t waiting_exclusive_ = 0;
  bool exclusive_ = false;
  uint32_t shared_ = 0;
  uint32_t upgraders_ = 0;
  Semaphore shared_sem_;
  Semaphore exclusive_sem_;
  Semaphore upgrade_sem_;
  std::atomic<bool> read_only_{false};
  std::atomic<WriteGate*> gate_{nullptr};
};

}  // namespace kuvcore

#endif  // KUVCORE_GRAPH_TX_LOCK_H_
