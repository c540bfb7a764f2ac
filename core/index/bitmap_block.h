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

// Set bits of a word that usually has at most one (the bits a single set
// adds or a merge step changes): no counting for those.
inline unsigned FewBits(uint32_t v) { return (v & (v - 1)) == 0 ? (v != 0) : Bits(v); }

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

// Index of key among n ascending entries read by at(i) when present, else
// -(insertion index + 1). First and last are compared before anything else:
// ascending appends cost two comparisons. Larger ranges are narrowed by
// interpolation, which lands within a few entries of a key in the evenly
// spread blocks oids make (one or two cache misses in place of a dozen for a
// halving search); a few steps at most, then halving, so that skewed blocks
// cost no more than halving did. Damaged (unordered) entries give some index
// in range, never an access outside the n entries.
template <class Key, class At>
inline int32_t FindSorted(uint32_t n, Key key, At at) {
  if (n == 0) return -1;
  Key vlo = at(0);
  if (key <= vlo) return key == vlo ? 0 : -1;
  Key vhi = at(n - 1);
  if (key >= vhi) return key == vhi ? static_cast<int32_t>(n - 1) : -static_cast<int32_t>(n) - 1;
  // at(lo) < key < at(hi) from here on.
  uint32_t lo = 0, hi = n - 1;
  for (int step = 0; step < 3 && hi - lo > 8 && vhi > vlo; ++step) {
    const uint64_t span = static_cast<uint64_t>(vhi - vlo), off = static_cast<uint64_t>(key - vlo);
    uint32_t guess = lo + static_cast<uint32_t>(off * (hi - lo) / span);
    if (guess <= lo) guess = lo + 1;
    if (guess >= hi) guess = hi - 1;
    const Key v = at(guess);
    if (v == key) return static_cast<int32_t>(guess);
    if (v < key) {
      lo = guess, vlo = v;
    } else {
      hi = guess, vhi = v;
    }
  }
  uint32_t l = lo + 1, h = hi;  // the insertion index lies in [l, h]
  while (l < h) {
    uint32_t mid = l + (h - l) / 2;
    Key v = at(mid);
    if (v == key) return static_cast<int32_t>(mid);
    if (v < key) l = mid + 1; else h = mid;
  }
  return -static_cast<int32_t>(l) - 1;
}

// Index of base among the n pairs of an L1 block, as FindSorted.
inline int32_t FindL1(const uint8_t* b, uint32_t n, uint32_t base) {
  return FindSorted<uint32_t>(n, base, [b](uint32_t i) { return L1Base(b, i); });
}

// The same answer for a block whose bases all lie in [low, high) (the range
// of its level-2 key): the first guess comes from that range, and the
// search gallops out from it, so that neither edge of a large block (each a
// line of its own) is read.
inline int32_t FindL1Within(const uint8_t* b, uint32_t n, uint32_t base, uint64_t low, uint64_t high) {
  if (n <= 8 || base < low || base >= high) return FindL1(b, n, base);
  uint64_t g = (base - low) * n / (high - low);
  const int64_t guess = static_cast<int64_t>(g < n ? g : n - 1);
  const uint32_t v = L1Base(b, static_cast<uint32_t>(guess));
  if (v == base) return static_cast<int32_t>(guess);
  // Bracket base between lo (below it, or -1) and hi (above it, or n).
  int64_t lo, hi;
  if (v < base) {
    lo = guess;
    int64_t step = 1;
    hi = lo + 1;
    while (hi < static_cast<int64_t>(n) && L1Base(b, static_cast<uint32_t>(hi)) < base) {
      lo = hi;
      step *= 2;
      hi = lo + step;
    }
    if (hi > static_cast<int64_t>(n)) hi = n;
  } else {
    hi = guess;
    int64_t step = 1;
    lo = hi - 1;
    while (lo >= 0 && L1Base(b, static_cast<uint32_t>(lo)) > base) {
      hi = lo;
      step *= 2;
      lo = hi - step;
    }
    if (lo < -1) lo = -1;
    if (lo >= 0 && L1Base(b, static_cast<uint32_t>(lo)) == base) return static_cast<int32_t>(lo);
  }
  // The insertion index lies in (lo, hi]; an equal base stops the halving.
  int64_t l = lo + 1, h = hi;
  while (l < h) {
    const int64_t mid = l + (h - l) / 2;
    const uint32_t m = L1Base(b, static_cast<uint32_t>(mid));
    if (m == base) return static_cast<int32_t>(mid);
    if (m < base) l = mid + 1; else h = mid;
  }
  if (l < static_cast<int64_t>(n) && L1Base(b, static_cast<uint32_t>(l)) == base) return static_cast<int32_t>(l);
  return -static_cast<int32_t>(l) - 1;
}

inline int32_t FindL2Plus(const uint8_t* b, uint32_t n, uint64_t key) {
  return FindSorted<uint64_t>(n, key, [b](uint32_t i) { return L2Key(b, i); });
}

}  // namespace bitmap_block
}  // namespace kuvcore

#endif  // KUVCORE_INDEX_BITMAP_BLOCK_H_
