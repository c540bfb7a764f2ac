// Extent header load and store through the little-endian record helper.
#include "core/storage/extent.h"

#include "core/base/record.h"

namespace kuvcore {

// Converts the 16-byte extent header between its value form and a frame, field by field at offsets
// 0, 4 and 8.
ExtentHeader ExtentHeader::Load(const void* frame) {
  ExtentHeader h;
  h.kind = rec::LoadU32(frame, 0);
  h.marker = rec::LoadU32(frame, 4);
  h.time = rec::LoadU64(frame, 8);
  return h;
}

void ExtentHeader::Store(void* frame) const {
  rec::StoreU32(frame, 0, kind);
  rec::StoreU32(frame, 4, marker);
  rec::StoreU64(frame, 8, time);
}

// Read little-endian, kind fills the low half and marker the high: kind 9 gives
// 0x0F0F0F0F00000009, as MakeExtentType builds it.
uint64_t ExtentHeader::TypeOf(const void* frame) { return rec::LoadU64(frame, 0); }

uint32_t ExtentHeader::KindOf(const void* frame) { return rec::LoadU32(frame, 0); }

void ExtentHeader::StoreTime(void* frame, uint64_t micros) { rec::StoreU64(frame, 8, micros); }

}  // namespace kuvcore
