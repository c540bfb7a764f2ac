// Pool: caches the extents of one storage in frames of 65536-byte buffers
// granted by the cache. Segments pin, unpin, mark dirty and clear their
// extent handles through it; it writes the extent header of every extent,
// writes dirty extents back when it evicts or flushes them, and evicts the
// least recently unpinned extent when it needs a buffer.
#ifndef KUVCORE_STORAGE_POOL_H_
#define KUVCORE_STORAGE_POOL_H_

#include <atomic>
#include <cstdint>
#include <set>

#include "core/base/log.h"
#include "core/storage/extent.h"

namespace kuvcore {

class BasicSegment;
class Cache;
class Storage;

class Pool : public LogProducer {
 public:
  static const char* const LOGGER_NAME;  // "Pool"

  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;
  // Unregisters (a no-op when the most-derived destructor did it already).
  virtual ~Pool();

  // Pins and unpins every extent of every segment; the extents brought in.
  virtual uint32_t PreLoad() = 0;
  // Writes back the dirty extents of every segment; how many were handed
  // to the storage. WritesFailed() tells whether all of them reached it.
  // The caller keeps writers out (Cache::Flush shuts the write gate).
  virtual uint64_t Flush() = 0;
  // The frame holding the extent (its header at the start), pinned; null
  // with errno when the extent cannot be read (21), carries another kind
  // (4), cannot be given a number, or no buffer could be had (21 when write
  // backs failed, 36 when memory ran out). A failed pin leaves the handle
  // out of memory. type 0 skips the kind check.
  virtual void* Pin(Extent* extent, bool dirty, uint64_t type) = 0;
  virtual void Unpin(Extent* extent) = 0;
  // Gives a new handle its sequence number and counts it.
  virtual void Init(Extent* extent) = 0;
  // Drops an unpinned handle from the pool (written back when dirty in a
  // persistent pool); with release its extent goes back to the storage.
  virtual void Clear(Extent* extent, bool release) = 0;
  // Writes one extent; called inside the critical section. With a header,
  // its time is stamped and it is stored into the frame before the write.
  // A pinned extent stays dirty: its pinner may still be changing it. A
  // failed write leaves it dirty and counts in WritesFailed().
  virtual bool Flush(Extent* extent, ExtentHeader* header) = 0;
  virtual void EnterCriticalSection() = 0;
  virtual void LeaveCriticalSection() = 0;
  // Frames held and minimum, and the pins and faults since the last call.
  // Takes no lock; one caller at a time (the cache's refresh).
  virtual void GetPFFInfo(uint32_t& frames, uint32_t& minimum, uint32_t& requests,
                          uint32_t& faults) = 0;

  // Hands the pool back to the cache with its frames; a second call does
  // nothing. Waits for a walk of the cache's registry to end.
  void Unregister();

  // Whether a write of an extent (eviction, flush or clear) failed since
  // the last Flush() in which every write succeeded: the file then misses
  // changes, and the database header is not written over it.
  bool WritesFailed() const { return writes_failed_.load(std::memory_order_acquire); }

  // Inside the critical section, by the segment itself.
  bool AddSegment(BasicSegment* segment);
  void RemoveSegment(BasicSegment* segment);
  uint32_t CountSegments();
  uint64_t CountExtents();

  Cache* GetCache() const { return cache_; }
  Storage* GetStorage() const { return storage_; }
  bool IsTemp() const { return temporary_; }
  uint32_t GetFrameSize() const { return frame_size_; }
  uint32_t GetMinFrames() const { return min_frames_; }
  uint32_t GetMaxFrames() const { return max_frames_; }
  // Read by the cache without the pool's lock.
  uint32_t GetFramesHeld() const { return frames_held_.load(std::memory_order_relaxed); }
  uint32_t GetFramesToRelease() const { return frames_to_release_.load(std::memory_order_relaxed); }
  // The cache asks for frames back; the pool pays at its next pin.
  void RequestRelease(uint32_t frames) { frames_to_release_.fetch_add(frames); }
  uint32_t GetUsedBuffers() const { return used_buffers_; }
  uint32_t GetTotalBuffers() const { return total_buffers_; }

 protected:
  // Registration is the creator's step once the pool is fully built
  // (Cache::CreatePersistentPool / CreateSessionPool).
  Pool(Cache* cache, Storage* storage, bool temporary, uint32_t frameSize, uint32_t minFrames,
       uint32_t maxFrames);

  Cache* cache_;
  Storage* storage_;
  bool temporary_;
  std::set<BasicSegment*> segments_;
  uint32_t frame_size_;
  std::atomic<uint32_t> frames_to_release_{0};
  std::atomic<uint32_t> frames_held_{0};
  uint32_t min_frames_;
  uint32_t max_frames_;
  uint32_t used_buffers_ = 0;
  uint32_t total_buffers_ = 0;
  // Running totals of pins and loading pins, changed only inside the
  // critical section (a session pool's by its one thread), so a plain
  // load and store adds one; GetPFFInfo hands out what they gained since
  // it last read them.
  std::atomic<uint32_t> requests_{0};
  std::atomic<uint32_t> faults_{0};
  uint32_t requests_read_ = 0;
  uint32_t faults_read_ = 0;
  // Walks over the segments outside the critical section (PreLoad).
  std::atomic<uint32_t> walkers_{0};
  // Set by a failed write; cleared by a flush that wrote all it was handed.
  std::atomic<bool> writes_failed_{false};
  // Failed writes of the flush running now (inside the critical section).
  uint32_t flush_failures_ = 0;

  // Inside the critical section: lets a walk of another thread end before a
  // segment or one of its handles goes. Session pools have one thread only.
  void WaitForWalkers();

 private:
  friend class Cache;
  bool registered_ = false;
};

}  // namespace kuvcore

#endif  // KUVCORE_STORAGE_POOL_H_
