// PoolPersistent: the pool over the database file, shared by every session
// of the database. PoolTemporary derives from it.
//
// A pin of an extent in memory takes no lock: it adds one to the extent's
// pin count by compare-and-swap, and its unpin takes one away. The mutex is
// for the rest: loading an extent, evicting or clearing one (which first
// marks it absent, so that no pin slips in), paying frames back, and the
// list of extents in memory.
//
// That list is kept in least recently unpinned order without the mutex at
// unpin: every unpin stores its time in the extent, and the one that leaves
// it unpinned marks it logged in the same compare-and-swap; when it was not
// logged yet, the extent goes into the unpin log of its thread's shard (a
// small array under a spin flag of its own). Whoever holds the mutex and
// needs the order (eviction, clear, a full log) drains every log, sorted by
// the extents' times, to the newest end of the list, so the victim is the
// extent least recently unpinned across all threads; one unpinned again
// after that drain is passed over while another candidate remains. Pin
// requests are counted per shard and summed when the cache reads them.
//
// A session pool has one thread: it keeps the list at each unpin itself and
// uses neither the mutex nor the logs.
#ifndef KUVCORE_STORAGE_POOL_PERSISTENT_H_
#define KUVCORE_STORAGE_POOL_PERSISTENT_H_

#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

#include "core/base/mutex.h"
#include "core/storage/pool.h"

namespace kuvcore {

class PoolPersistent : public Pool {
 public:
  // Only the cache creates pools; it registers them once built.
  PoolPersistent(Cache* cache, Storage* storage, uint32_t frameSize, uint32_t minFrames,
                 uint32_t maxFrames, bool temporary = false);
  // Unregisters first, then frees the buffers.
  ~PoolPersistent() override;

  uint32_t PreLoad() override;
  uint64_t Flush() override;
  void* Pin(Extent* extent, bool dirty, uint64_t type) override;
  void Unpin(Extent* extent) override;
  void Init(Extent* extent) override;
  void Clear(Extent* extent, bool release) override;
  bool Flush(Extent* extent, ExtentHeader* header) override;
  void EnterCriticalSection() override;
  void LeaveCriticalSection() override;
  void GetPFFInfo(uint32_t& frames, uint32_t& minimum, uint32_t& requests,
                  uint32_t& faults) override;

  // Extent handles initialised and not yet cleared (session pools only).
  uint32_t CountTempHandles() const { return temp_handles_.load(std::memory_order_relaxed); }
  // Extents in memory and not pinned; a walk of the frames, for checks.
  uint32_t CountUnpinned();
  // Frames taken beyond the grant because nothing could be evicted; paid
  // back at later pins.
  uint32_t GetOverdraft() const { return overdraft_.load(std::memory_order_relaxed); }

  // Shards of the unpin logs and their size. An extent unpinned again
  // before the drain takes no second entry, so a longer log drains less
  // often and moves each busy extent to the newest end once per drain.
  static constexpr uint32_t kLogs = 16;
  static constexpr uint32_t kLogEntries = 256;

 protected:
  Mutex mutex_;
  // False in a session pool: its one thread needs no lock.
  bool shared_ = true;

 private:
  // Ways TakeBuffer can fail.
  enum class Take { kOk, kWriteFailed, kNoMemory };

  // The unpin log of one shard, on cache lines of its own.
  struct alignas(64) UnpinLog {
    std::atomic<bool> busy{false};
    // Entries in use; read without the flag only as a hint.
    std::atomic<uint32_t> count{0};
    // Pins of the shard's threads (exact while no more than kLogs threads
    // pin at once; beyond, two threads of a shard may lose a count, which
    // only steers the frame budget).
    std::atomic<uint32_t> requests{0};
    Extent* entries[kLogEntries];
    void Acquire();
    void Release() { busy.store(false, std::memory_order_release); }
  };
  struct Drained {
    Extent* extent;
    uint64_t at;
  };

  Take TakeBuffer(uint32_t* slot, uint8_t** buffer);
  // A new frame: the caller's slot and buffer plus spares. False (errno 36)
  // when memory ran out; nothing changed then.
  bool NewFrame(uint32_t* slot, uint8_t** buffer);
  // Evicts the least recently unpinned extent. kWriteFailed when every
  // candidate failed to be written; kNoMemory (errno untouched) when none
  // is unpinned.
  Take Replace(uint32_t* slot, uint8_t** buffer);
  // Pays what can be paid now of the frames owed; never waits.
  void ReleaseFrames();
  void GiveBack(uint32_t slot, uint8_t* buffer);
  // The list links frame slots; only extents in memory are in it.
  void LinkNewest(Extent* e);
  void Unlink(Extent* e);
  void MoveNewest(Extent* e);
  bool Listed(const Extent* e) const { return e->older_ != Extent::kNoSlot || oldest_ == e->slot_; }
  // The pool's own entry to the critical section, without a virtual call.
  void Lock() {
    if (shared_) mutex_.Lock();
  }
  void Unlock() {
    if (shared_) mutex_.Unlock();
  }
  // The pin that needs the mutex: a miss, or frames owed.
  void* PinLocked(Extent* e, bool dirty, uint64_t type);
  // The part of a pin that brings the extent into a frame, pinned; false
  // (errno set) when it cannot, the handle left out of memory.
  bool Load(Extent* e, uint64_t type);
  // Logs the unpin that left e unpinned (shared pools).
  void LogUnpin(Extent* e);
  // Inside the critical section: every log's extents to the newest end of
  // the list, in the order of their unpin times.
  void Drain();
  static uint32_t ThreadLog();
  void CountHit(uint64_t type);
  // Whether events are counted; fixed for the cache's life.
  bool Counting() const;
  void Count(uint32_t kind, int counter, int delta);
  // Frames owed: the cache's requests plus the overdraft.
  uint32_t Owed() const {
    return frames_to_release_.load(std::memory_order_relaxed) +
           overdraft_.load(std::memory_order_relaxed);
  }

  std::atomic<uint32_t> temp_handles_{0};
  uint32_t next_sequence_ = 1;
  std::vector<uint32_t> free_slots_;
  std::vector<Extent*> frame_table_;
  uint32_t oldest_ = Extent::kNoSlot;
  uint32_t newest_ = Extent::kNoSlot;
  uint32_t listed_ = 0;
  std::vector<uint8_t*> spare_;
  // Changed inside the critical section; read by lock-free pins.
  std::atomic<uint32_t> overdraft_{0};
  uint32_t paid_buffers_ = 0;  // buffers given back toward the frame being paid
  // Shared pools only.
  std::unique_ptr<UnpinLog[]> logs_;
  std::vector<Drained> drained_;
};

}  // namespace kuvcore

#endif  // KUVCORE_STORAGE_POOL_PERSISTENT_H_
