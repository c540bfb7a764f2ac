// Block layouts of a bitmap's tree in the store's heap, the key rule that
// places a cluster base at each level, and the block searches.
//
// L1 block:  u32 n (0..8189), then n pairs {u32 base, u32 bits}; 4 + 8n bytes.
// L2+ block: u64 n (0..4094), then n entries {u64 key, u64 child address};
//            8 + 16n bytes. Keys are 32-bit values; the child is a block of
//            the level below.
#ifndef KUVCORE_INDEX_BITMAP_BLOCK_H_
#define KUVCORE_INDEX_BITMAP_BLOCK_H_

#include <cstdint>

#include "core/base/record.h"

namespace kuvcore {
namespace bitmap_block {

constexpr uint32_t kL1Capacity = 8189;      // 4 + 8 x 8189 = 65516, the largest heap block
constexpr uint32_t kL2Capacity = 4094;      // keys per L2+ block
constexpr uint64_t kL2Span = 8189;          // bases under one level-2 key
constexpr uint64_t kL3Span = 33525766;      // 8189 x 4094: bases under one level-3 key
// Bases are 32-bit and the all-ones base marks the end of a cluster walk,
// so the last cluster holds no element: the largest oid is 2^37 - 33.
constexpr uint32_t kEndBase = 0xFFFFFFFFu;
constexpr uint64_t kMaxOid = (uint64_t{kEndBase} << 5) - 1;

inline uint32_t L1Bytes(uint32_t n) { return 4 + 8 * n; }
inline uint32_t L2Bytes(uint32_t n) { return 8 + 16 * n; }

inline uint32_t L1Count(const uint8_t* b) { return rec::LoadU32(b, 0); }
inline void SetL1Count(uint8_t* b, uint32_t n) { rec::StoreU32(b, 0, n); }
inline uint32_t L1Base(const uint8_t* b, uint32_t i) { return rec::LoadU32(b, 4 + 8 * size_t{i}); }
inline uint32_t L1Bits(const uint8_t* b, uint32_t i) { return rec::LoadU32(b, 8 + 8 * size_t{i}); }
inline void SetL1Pair(uint8_t* b, uint32_t i, uint32_t base, uint32_t bits) {
  rec::StoreU32(b, 4 + 8 * size_t{i}, base);
  rec::StoreU32(b, 8 + 8 * size_t{i}, bits);
}
inline void SetL1Bits(uint8_t* b, uint32_t i, uint32_t bits) { rec::StoreU32(b, 8 + 8 * size_t{i}, bits); }

inline uint64_t L2Count(const uint8_t* b) { return rec::LoadU64(b, 0); }
inline void SetL2Count(uint8_t* b, uint64_t n) { rec::StoreU64(b, 0, n); }
inline uint64_t L2Key(const uint8_t* b, uint32_t i) { return rec::LoadU64(b, 8 + 16 * size_t{i}); }
inline uint64_t L2Child(const uint8_t* b, uint32_t i) { return rec::LoadU64(b, 16 + 16 * size_t{i}); }
inline void SetL2Entry(uint8_t* b, uint32_t i, uint64_t key, uint64_t child) {
  rec::StoreU64(b, 8 + 16 * size_t{i}, key);
  rec::StoreU64(b, 16 + 16 * size_t{i}, child);
}
inline void SetL2Child(uint8_t* b, uint32_t i, uint64_t child) { rec::StoreU64(b, 16 + 16 * size_t{i}, child); }

// Cluster of an oid and the oid's bit in it.
inline uint32_t GetBase(uint64_t oid) { return static_cast<uint32_t>(oid >> 5); }
inline uint32_t GetMask(uint64_t oid) { return uint32_t{1} << (oid & 31); }

// Set bits of a word (SWAR: no library call on targets without a popcount
// instruction).
inline unsigned Bits(uint32_t v) {
  v = v - ((v >> 1) & 0x55555555u);
  v = (v & 0x33333333u) + ((v >> 2) & 0x33333333u);
  return (((v + (v >> 4)) & 0x0F0F0F0Fu) * 0x01010101u) >> 24;
}

// Key of a base at an L2+ level (level 1 keys are the bases themselves).
inline uint64_t KeyAt(uint32_t base, unsigned level) {
  if (level <= 1) return base;
  if (level == 2) return base / kL2Span;
  uint64_t k = base / kL3Span;
  for (unsigned l = 3; l < level && k != 0; ++l) k /= kL2Capacity;
  return k;
}

// The lowest base under key at level (level >= 2); saturates above 32 bits
// so that a key read from a damaged block cannot wrap around.
inline uint64_t FirstBaseOf(uint64_t key, unsigned level) {
  const uint64_t kCap = uint64_t{1} << 32;
  uint64_t r = key < kCap ? key : kCap;
  if (level <= 1 || r == 0) return r;
  auto mul = [&r, kCap](uint64_t f) { r = r > kCap / f ? kCap : (r * f < kCap ? r * f : kCap); };
  mul(level == 2 ? kL2Span : kL3Span);
  for (unsigned l = 3; l < level && r < kCap; ++l) mul(kL2Capacity);
  return r;
}

// Index of base among the n pairs when present, else -(insertion index + 1).
// First and last are compared before halving: ascending appends cost two
// comparisons.
inline int32_t FindL1(const uint8_t* b, uint32_t n, uint32_t base) {
  if (n == 0) return -1;
  uint32_t first = L1Base(b, 0);
  if (base <= first) return base == first ? 0 : -1;
  uint32_t last = L1Base(b, n - 1);
  if (base >= last) return base == last ? static_cast<int32_t>(n - 1) : -static_cast<int32_t>(n) - 1;
  uint32_t lo = 1, hi = n - 1;  // answer lies in [lo, hi)
  while (lo < hi) {
    uint32_t mid = lo + (hi - lo) / 2;
    uint32_t v = L1Base(b, mid);
    if (v == base) return static_cast<int32_t>(mid);
    if (v < base) lo = mid + 1; else hi = mid;
  }
  return -static_cast<int32_t>(lo) - 1;
}

inline int32_t FindL2Plus(const uint8_t* b, uint32_t n, uint64_t key) {
  if (n == 0) return -1;
  uint64_t first = L2Key(b, 0);
  if (key <= first) return key == first ? 0 : -1;
  uint64_t last = L2Key(b, n - 1);
  if (key >= last) return key == last ? static_cast<int32_t>(n - 1) : -static_cast<int32_t>(n) - 1;
  uint32_t lo = 1, hi = n - 1;
  while (lo < hi) {
    uint32_t mid = lo + (hi - lo) / 2;
    uint64_t v = L2Key(b, mid);
    if (v == key) return static_cast<int32_t>(mid);
    if (v < key) lo = mid + 1; else hi = mid;
  }
  return -static_cast<int32_t>(lo) - 1;
}

}  // namespace bitmap_block
}  // namespace kuvcore

#endif  // KUVCORE_INDEX_BITMAP_BLOCK_H_
