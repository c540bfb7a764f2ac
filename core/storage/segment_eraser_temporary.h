// SegmentEraserTemporary: gives the extents of temporary structures'
// segments back to the temporary file, and deletes a closing session's
// structure manager and pool. One per database, shared by its sessions.
#ifndef KUVCORE_STORAGE_SEGMENT_ERASER_TEMPORARY_H_
#define KUVCORE_STORAGE_SEGMENT_ERASER_TEMPORARY_H_

#include <cstdint>

#include "core/base/log.h"
#include "core/storage/eraser_config.h"
#include "core/storage/segment_eraser.h"

namespace kuvcore {

class SegmentEraserTemporary : public SegmentEraser, public LogProducer {
 public:
  static const char* const LOGGER_NAME;  // "SegmentEraserTemporary"

  explicit SegmentEraserTemporary(const EraserConfig& config);
  // Deletes nothing.
  ~SegmentEraserTemporary() override = default;

  void ReleaseSegment(uint64_t sid, BasicSegment* segment) override;
  // Deletes the manager at once; null does nothing.
  void ReleaseStructureMngr(StructureMngr* mngr) override;
  // Deletes the pool at once; null does nothing.
  void ReleasePool(Pool* pool) override;

 private:
  const EraserConfig* config_;
};

}  // namespace kuvcore

#endif  // KUVCORE_STORAGE_SEGMENT_ERASER_TEMPORARY_H_
