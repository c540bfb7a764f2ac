// PoolPersistent: the pool over the database file, shared by every session
// of the database and guarded by one mutex. PoolTemporary derives from it.
#ifndef KUVCORE_STORAGE_POOL_PERSISTENT_H_
#define KUVCORE_STORAGE_POOL_PERSISTENT_H_

#include <atomic>
#include <cstdint>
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
  uint32_t CountTemporaryHandles() const { return temp_handles_.load(std::memory_order_relaxed); }
  // Extents in memory and not pinned.
  uint32_t CountUnpinned() const { return unpinned_; }
  // Frames taken beyond the grant because nothing could be evicted; paid
  // back at later pins.
  uint32_t GetOverdraft() const { return overdraft_; }

 protected:
  Mutex mutex_;
  // False in a session pool: its one thread needs no lock.
  bool shared_ = true;

 private:
  // Ways TakeBuffer can fail.
  enum class Take { kOk, kWriteFailed, kNoMemory };

  Take TakeBuffer(uint32_t* slot, uint8_t** buffer);
  // A new frame: the caller's slot and buffer plus spares. False (errno 36)
  // when memory ran out; nothing changed then.
  bool NewFrame(uint32_t* slot, uint8_t** buffer);
  // Evicts the least recently unpinned extent. kWriteFailed when every
  // candidate failed to be written; kNoMemory (errno untouched) when the
  // list is empty.
  Take Replace(uint32_t* slot, uint8_t** buffer);
  // Pays what can be paid now of the frames owed; never waits.
  void ReleaseFrames();
  void GiveBack(uint32_t slot, uint8_t* buffer);
  // The list holds every unpinned extent in memory, least recently unpinned
  // first, and may still hold extents pinned since they were listed.
  void LinkNewest(Extent* e);
  void Unlink(Extent* e);
  bool Listed(const Extent* e) const { return e->older_ != nullptr || oldest_ == e; }
  // The pool's own entry to the critical section, without a virtual call.
  void Lock() {
    if (shared_) mutex_.Lock();
  }
  void Unlock() {
    if (shared_) mutex_.Unlock();
  }
  // The part of a pin that brings the extent into a frame, pinned; false
  // (errno set) when it cannot, the handle left out of memory.
  bool Load(Extent* e, uint64_t type);
  // Whether events are counted; fixed for the cache's life.
  bool Counting() const;
  void Count(uint32_t kind, int counter, int delta);
  // Frames owed: the cache's requests plus the overdraft.
  uint32_t Owed() const { return frames_to_release_.load() + overdraft_; }

  std::atomic<uint32_t> temp_handles_{0};
  uint32_t next_sequence_ = 1;
  std::vector<uint32_t> free_slots_;
  std::vector<Extent*> frame_table_;
  Extent* oldest_ = nullptr;
  Extent* newest_ = nullptr;
  uint32_t unpinned_ = 0;
  std::vector<uint8_t*> spare_;
  uint32_t overdraft_ = 0;
  uint32_t paid_buffers_ = 0;  // buffers given back toward the frame being paid
};

}  // namespace kuvcore

#endif  // KUVCORE_STORAGE_POOL_PERSISTENT_H_
