// The stored 16-byte node of one bitmap: its only element or the heap
// address of its root block, its 40-bit element count and its level. Object
// sets and graph operations read the count straight from a pinned node page,
// so the accessors live apart from the store.
//
//   0  u64  element (level 0), root block address (level >= 1), or the next
//           free node id while the node is on the free list
//   8  u32  element count, low 32 bits
//  12  u8   element count, high 8 bits
//  13  u8   level
//  14  u16  spare, written only by whole-node copies
#ifndef KUVCORE_INDEX_BITMAP_NODE_H_
#define KUVCORE_INDEX_BITMAP_NODE_H_

#include <cstddef>
#include <cstdint>

#include "core/base/record.h"

namespace kuvcore {

// An overlay of raw bytes only: every field goes through the record helper,
// so the layout is the same in the 32-bit and the 64-bit build.
struct BitmapNode {
  static constexpr size_t kSize = 16;
  static constexpr uint32_t kPerPage = 4095;  // 4095 x 16 = 65520
  static constexpr uint64_t kMaxCount = (uint64_t{1} << 40) - 1;
  static constexpr uint64_t kNone = ~uint64_t{0};

  uint8_t raw[kSize];

  // The node of slot `slot` in a node page.
  static BitmapNode* InPage(void* page, uint32_t slot) {
    return reinterpret_cast<BitmapNode*>(static_cast<uint8_t*>(page) + size_t{slot} * kSize);
  }
  // Page and slot of node id (ids start at 1).
  static uint64_t PageOf(uint64_t id) { return (id - 1) / kPerPage; }
  static uint32_t SlotOf(uint64_t id) { return static_cast<uint32_t>((id - 1) % kPerPage); }

  // The 40-bit count of raw node bytes.
  static uint64_t CountOf(const void* node) {
    const uint8_t* p = static_cast<const uint8_t*>(node);
    return rec::LoadU32(p, 8) | (static_cast<uint64_t>(p[12]) << 32);
  }
  static uint8_t LevelOf(const void* node) { return static_cast<const uint8_t*>(node)[13]; }

  uint64_t Element() const { return rec::LoadU64(raw, 0); }
  void SetElement(uint64_t v) { rec::StoreU64(raw, 0, v); }
  uint64_t Root() const { return Element(); }
  void SetRoot(uint64_t addr) { SetElement(addr); }
  uint64_t NextFree() const { return Element(); }
  void SetNextFree(uint64_t id) { SetElement(id); }

  uint64_t Count() const { return CountOf(raw); }
  void SetCount(uint64_t c) {
    rec::StoreU32(raw, 8, static_cast<uint32_t>(c));
    raw[12] = static_cast<uint8_t>(c >> 32);
  }
  // Adds a signed change; the count stays within its 40 bits.
  void AddCount(int64_t delta) {
    SetCount((Count() + static_cast<uint64_t>(delta)) & kMaxCount);
  }

  uint8_t Level() const { return raw[13]; }
  void SetLevel(uint8_t level) { raw[13] = level; }

  // Element, count and level to 0 (the spare bytes are kept).
  void Reset() {
    for (size_t i = 0; i < 14; ++i) raw[i] = 0;
  }
};

static_assert(sizeof(BitmapNode) == BitmapNode::kSize, "node is 16 raw bytes");
static_assert(alignof(BitmapNode) == 1, "node has byte alignment");

}  // namespace kuvcore

#endif  // KUVCORE_INDEX_BITMAP_NODE_H_
