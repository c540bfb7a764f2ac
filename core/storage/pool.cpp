// Pool base: registration with the cache and the set of segments.
#include "core/storage/pool.h"

#include <new>

#include "core/base/error.h"
#include "core/base/platform.h"
#include "core/storage/basic_segment.h"
#include "core/storage/cache.h"

namespace kuvcore {

// Ties a pool to its cache until teardown and keeps the set of segments that flushes, preloads and
// counts go through. A leaving segment first waits out walks made without the lock. The counts
// enter the critical section themselves.
const char* const Pool::LOGGER_NAME = "Pool";

// A frame size of 0 becomes 1, so a frame holds at least one buffer.
Pool::Pool(Cache* cache, Storage* storage, bool temporary, uint32_t frameSize,
           uint32_t minFrames, uint32_t maxFrames)
    : LogProducer(LOGGER_NAME, LogMngr::Get(LOGGER_NAME)),
      cache_(cache),
      storage_(storage),
      temporary_(temporary),
      frame_size_(frameSize == 0 ? 1 : frameSize),
      min_frames_(minFrames),
      max_frames_(maxFrames) {}

Pool::~Pool() { Unregister(); }

void Pool::Unregister() {
  if (cache_ != nullptr && registered_) cache_->ReleasePool(this, GetFramesHeld());
  cache_ = nullptr;
}

bool Pool::AddSegment(BasicSegment* segment) {
  try {
    segments_.insert(segment);
  } catch (const std::bad_alloc&) {
    return Error::Fail(Error::kOutOfMemory);
  }
  return true;
}

void Pool::RemoveSegment(BasicSegment* segment) {
  // PreLoad walks copied segment pointers, so erasing from the set alone would not stop it
  // reaching this segment.
  WaitForWalkers();
  segments_.erase(segment);
}

void Pool::WaitForWalkers() {
  if (temporary_) return;
  while (walkers_.load() != 0) {
    // The walk needs this lock to load extents and to lower walkers_, so waiting with it held
    // would never end.
    LeaveCriticalSection();
    Platform::YieldProcessor();
    EnterCriticalSection();
  }
}

uint32_t Pool::CountSegments() {
  EnterCriticalSection();
  uint32_t n = static_cast<uint32_t>(segments_.size());
  LeaveCriticalSection();
  return n;
}

uint64_t Pool::CountExtents() {
  EnterCriticalSection();
  uint64_t n = 0;
  for (BasicSegment* s : segments_) n += s->CountExtents();
  LeaveCriticalSection();
  return n;
}

}  // namespace kuvcore
