// SegmentEraserTemporary: synchronous release of session segments.
#include "core/storage/segment_eraser_temporary.h"

#include "core/storage/pool.h"
#include "core/storage/segment_eraser_persistent.h"
#include "core/storage/structure_mngr.h"

namespace kuvcore {

// Disposes of segments, managers and pools during the call itself, so the caller's pointer must
// not be used afterwards. Segments take the same path as persistent ones, and their sid is
// ignored.
const char* const SegmentEraserTemporary::LOGGER_NAME = "SegmentEraserTemporary";

SegmentEraserTemporary::SegmentEraserTemporary(const EraserConfig& config)
    : LogProducer(LOGGER_NAME, LogMngr::Get(LOGGER_NAME)), config_(&config) {}

void SegmentEraserTemporary::ReleaseSegment(uint64_t, BasicSegment* segment) {
  // Erase is static, so no persistent eraser has to exist here; it returns at once on null.
  SegmentEraserPersistent::Erase(segment);
}

void SegmentEraserTemporary::ReleaseStructureMngr(StructureMngr* mngr) { delete mngr; }

void SegmentEraserTemporary::ReleasePool(Pool* pool) { delete pool; }

}  // namespace kuvcore
