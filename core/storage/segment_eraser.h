// SegmentEraser: disposes of the segments of discarded structures, and of a
// session's structure manager and pool when the session closes.
#ifndef KUVCORE_STORAGE_SEGMENT_ERASER_H_
#define KUVCORE_STORAGE_SEGMENT_ERASER_H_

#include <cstdint>

namespace kuvcore {

class BasicSegment;
class Pool;
class StructureMngr;

class SegmentEraser {
 public:
  SegmentEraser() = default;
  SegmentEraser(const SegmentEraser&) = delete;
  SegmentEraser& operator=(const SegmentEraser&) = delete;
  virtual ~SegmentEraser() = default;

  // Gives all the segment's extents back to the file and deletes it.
  virtual void ReleaseSegment(uint64_t sid, BasicSegment* segment) = 0;
  virtual void ReleaseStructureMngr(StructureMngr* mngr) = 0;
  virtual void ReleasePool(Pool* pool) = 0;
};

}  // namespace kuvcore

#endif  // KUVCORE_STORAGE_SEGMENT_ERASER_H_
