// Little-endian load and store of fixed-width fields at byte offsets, and the
// big-endian base-128 numbers of the stored text form and the call-trace file.
// Every stored layout goes through these helpers: the 32-bit ABI aligns
// 64-bit members to 4 bytes, so struct overlays would differ between builds.
#ifndef KUVCORE_BASE_RECORD_H_
#define KUVCORE_BASE_RECORD_H_

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace kuvcore {
namespace rec {

inline uint16_t LoadU16(const void* base, size_t off) {
  const uint8_t* p = static_cast<const uint8_t*>(base) + off;
  return static_cast<uint16_t>(p[0] | (p[1] << 8));
}
inline uint32_t LoadU32(const void* base, size_t off) {
  const uint8_t* p = static_cast<const uint8_t*>(base) + off;
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
         (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}
inline uint64_t LoadU64(const void* base, size_t off) {
  return static_cast<uint64_t>(LoadU32(base, off)) |
         (static_cast<uint64_t>(LoadU32(base, off + 4)) << 32);
}
inline int32_t LoadI32(const void* base, size_t off) {
  return static_cast<int32_t>(LoadU32(base, off));
}
inline int64_t LoadI64(const void* base, size_t off) {
  return static_cast<int64_t>(LoadU64(base, off));
}
inline double LoadDouble(const void* base, size_t off) {
  uint64_t bits = LoadU64(base, off);
  double d;
  std::memcpy(&d, &bits, sizeof d);
  return d;
}

inline void StoreU16(void* base, size_t off, uint16_t v) {
  uint8_t* p = static_cast<uint8_t*>(base) + off;
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}
inline void StoreU32(void* base, size_t off, uint32_t v) {
  uint8_t* p = static_cast<uint8_t*>(base) + off;
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
  p[2] = static_cast<uint8_t>(v >> 16);
  p[3] = static_cast<uint8_t>(v >> 24);
}
inline void StoreU64(void* base, size_t off, uint64_t v) {
  StoreU32(base, off, static_cast<uint32_t>(v));
  StoreU32(base, off + 4, static_cast<uint32_t>(v >> 32));
}
inline void StoreI32(void* base, size_t off, int32_t v) {
  StoreU32(base, off, static_cast<uint32_t>(v));
}
inline void StoreI64(void* base, size_t off, int64_t v) {
  StoreU64(base, off, static_cast<uint64_t>(v));
}
inline void StoreDouble(void* base, size_t off, double d) {
  uint64_t bits;
  std::memcpy(&bits, &d, sizeof bits);
  StoreU64(base, off, bits);
}

// Big-endian base-128: seven bits a byte, most significant group first, the
// high bit set on every byte but the last. At most 10 bytes for 64 bits.
constexpr unsigned kMaxBase128Bytes = 10;

inline unsigned Base128Size(uint64_t v) {
  unsigned n = 1;
  while (v >>= 7) ++n;
  return n;
}

// Writes v at out (room for Base128Size(v) bytes); returns the bytes written.
inline unsigned PutBase128(uint8_t* out, uint64_t v) {
  unsigned n = Base128Size(v);
  for (unsigned i = 0; i < n; ++i) {
    unsigned shift = 7 * (n - 1 - i);
    uint8_t b = static_cast<uint8_t>((v >> shift) & 0x7F);
    out[i] = (i + 1 < n) ? static_cast<uint8_t>(b | 0x80) : b;
  }
  return n;
}

// Reads a number from at most avail bytes. Returns the bytes used, or 0 when
// the number is cut short or does not fit 64 bits.
inline unsigned GetBase128(const uint8_t* in, size_t avail, uint64_t* v) {
  uint64_t r = 0;
  for (unsigned i = 0; i < avail && i < kMaxBase128Bytes; ++i) {
    if (r >> 57) return 0;  // another 7 bits would overflow
    r = (r << 7) | (in[i] & 0x7F);
    if (!(in[i] & 0x80)) {
      *v = r;
      return i + 1;
    }
  }
  return 0;
}

}  // namespace rec
}  // namespace kuvcore

#endif  // KUVCORE_BASE_RECORD_H_
