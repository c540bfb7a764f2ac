// SegmentEraserPersistent: gives the extents of a removed persistent
// structure's segments back to the database file, synchronously. It may be
// told to delete the database's dynamic manager and pool when it goes.
#ifndef KUVCORE_STORAGE_SEGMENT_ERASER_PERSISTENT_H_
#define KUVCORE_STORAGE_SEGMENT_ERASER_PERSISTENT_H_

#include <cstdint>

#include "core/base/log.h"
#include "core/storage/eraser_config.h"
#include "core/storage/segment_eraser.h"

namespace kuvcore {

class SegmentEraserPersistent : public SegmentEraser, public LogProducer {
 public:
  static const char* const LOGGER_NAME;  // "SegmentEraserPersistent"

  SegmentEraserPersistent(const EraserConfig& config, StructureMngr* mngr, uint64_t rootSid,
                          Pool* pool);
  // Deletes the manager, then the pool, when marked.
  ~SegmentEraserPersistent() override;

  void ReleaseSegment(uint64_t sid, BasicSegment* segment) override;
  // Only marks the eraser's own manager for deletion with the eraser.
  void ReleaseStructureMngr(StructureMngr* mngr) override;
  // Only marks the eraser's own pool for deletion with the eraser.
  void ReleasePool(Pool* pool) override;

  uint64_t GetRootSid() const { return root_sid_; }

  // Marks the segment released, gives its extents back last first, marks
  // it deleted and deletes it (which frees its stored records).
  static void Erase(BasicSegment* segment);

 private:
  const EraserConfig* config_;
  Pool* pool_;
  StructureMngr* mngr_;
  uint64_t root_sid_;
  bool delete_mngr_ = false;
  bool delete_pool_ = false;
};

}  // namespace kuvcore

#endif  // KUVCORE_STORAGE_SEGMENT_ERASER_PERSISTENT_H_
