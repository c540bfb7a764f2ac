// SegmentEraserPersistent: synchronous release of segments to the file.
#include "core/storage/segment_eraser_persistent.h"

#include "core/storage/basic_segment.h"
#include "core/storage/pool.h"
#include "core/storage/structure_mngr.h"

namespace kuvcore {

// Empties a segment extent by extent before deleting it, and can take its manager and pool down
// with itself. Segments are erased during the call through the static Erase, while the other two
// releases only set flags that the destructor reads.
const char* const SegmentEraserPersistent::LOGGER_NAME = "SegmentEraserPersistent";

SegmentEraserPersistent::SegmentEraserPersistent(const EraserConfig& config, StructureMngr* mngr,
                                                 uint64_t rootSid, Pool* pool)
    : LogProducer(LOGGER_NAME, LogMngr::Get(LOGGER_NAME)),
      config_(&config),
      pool_(pool),
      mngr_(mngr),
      root_sid_(rootSid) {}

SegmentEraserPersistent::~SegmentEraserPersistent() {
  if (delete_mngr_) delete mngr_;
  if (delete_pool_) delete pool_;
}

void SegmentEraserPersistent::Erase(BasicSegment* segment) {
  if (segment == nullptr) return;
  // Released first, so that a concurrent flush of the pool skips it.
  segment->StartRelease();
  while (segment->CountExtents() != 0) {
    // ReleaseOneExtent returns nothing, so progress is read from the count: 3 falling to 2 goes
    // on, 3 staying at 3 leaves the loop, which would otherwise never end.
    uint32_t before = segment->CountExtents();
    segment->ReleaseOneExtent();
    if (segment->CountExtents() >= before) break;  // nothing more can go
  }
  segment->StartDelete();
  delete segment;
}

void SegmentEraserPersistent::ReleaseSegment(uint64_t, BasicSegment* segment) { Erase(segment); }

// Repeated calls still lead to one deletion, as the flag just stays set.
void SegmentEraserPersistent::ReleaseStructureMngr(StructureMngr*) { delete_mngr_ = true; }

void SegmentEraserPersistent::ReleasePool(Pool*) { delete_pool_ = true; }

}  // namespace kuvcore
