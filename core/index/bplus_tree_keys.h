// Key and value types of the B+ trees: the comparators, and the fixed-width
// little-endian encoding of every key and value type in tree pages, with the
// 64-bit bit pattern through which keys cross the trees' untyped interfaces.
#ifndef KUVCORE_INDEX_BPLUS_TREE_KEYS_H_
#define KUVCORE_INDEX_BPLUS_TREE_KEYS_H_

#include <cstdint>
#include <cstring>

#include "core/base/record.h"

namespace kuvcore {

// Integer order: signed for int and long long, unsigned otherwise.
template <class T>
struct Compare {
  int operator()(const T& a, const T& b) const { return a < b ? -1 : (b < a ? 1 : 0); }
};

// Equal as IEEE numbers is one key (-0.0 and +0.0); NaN is below every key
// and equal to none, which is why the double trees refuse it.
template <>
struct Compare<double> {
  int operator()(double a, double b) const { return a == b ? 0 : (a > b ? 1 : -1); }
};

// false before true.
struct CompareBool {
  int operator()(bool a, bool b) const { return static_cast<int>(a) - static_cast<int>(b); }
};

// The large-object pool's entry for one text: its size and its first and
// last block.
struct LOBBlockData {
  uint64_t size = 0;
  uint64_t first = 0;
  uint64_t last = 0;
};

// Field codecs: kBytes, Load, Store; keys also ToBits / FromBits (the bit
// pattern zero-extended, as the untyped interfaces pass keys) and IsValid
// (whether a key can be stored at all).
template <class T>
struct FieldCodec;

template <>
struct FieldCodec<int> {
  static constexpr uint32_t kBytes = 4;
  static int Load(const uint8_t* p) { return rec::LoadI32(p, 0); }
  static void Store(uint8_t* p, int v) { rec::StoreI32(p, 0, v); }
  static uint64_t ToBits(int v) { return static_cast<uint32_t>(v); }
  static int FromBits(uint64_t b) { return static_cast<int>(static_cast<uint32_t>(b)); }
  static bool IsValid(int) { return true; }
};

template <>
struct FieldCodec<unsigned int> {
  static constexpr uint32_t kBytes = 4;
  static unsigned int Load(const uint8_t* p) { return rec::LoadU32(p, 0); }
  static void Store(uint8_t* p, unsigned int v) { rec::StoreU32(p, 0, v); }
  static uint64_t ToBits(unsigned int v) { return v; }
  static unsigned int FromBits(uint64_t b) { return static_cast<uint32_t>(b); }
  static bool IsValid(unsigned int) { return true; }
};

template <>
struct FieldCodec<long long> {
  static constexpr uint32_t kBytes = 8;
  static long long Load(const uint8_t* p) { return rec::LoadI64(p, 0); }
  static void Store(uint8_t* p, long long v) { rec::StoreI64(p, 0, v); }
  static uint64_t ToBits(long long v) { return static_cast<uint64_t>(v); }
  static long long FromBits(uint64_t b) { return static_cast<long long>(b); }
  static bool IsValid(long long) { return true; }
};

template <>
struct FieldCodec<unsigned long long> {
  static constexpr uint32_t kBytes = 8;
  static unsigned long long Load(const uint8_t* p) { return rec::LoadU64(p, 0); }
  static void Store(uint8_t* p, unsigned long long v) { rec::StoreU64(p, 0, v); }
  static uint64_t ToBits(unsigned long long v) { return v; }
  static unsigned long long FromBits(uint64_t b) { return b; }
  static bool IsValid(unsigned long long) { return true; }
};

template <>
struct FieldCodec<double> {
  static constexpr uint32_t kBytes = 8;
  static double Load(const uint8_t* p) { return rec::LoadDouble(p, 0); }
  static void Store(uint8_t* p, double v) { rec::StoreDouble(p, 0, v); }
  static uint64_t ToBits(double v) {
    uint64_t b;
    std::memcpy(&b, &v, sizeof b);
    return b;
  }
  static double FromBits(uint64_t b) {
    double v;
    std::memcpy(&v, &b, sizeof v);
    return v;
  }
  static bool IsValid(double v) { return v == v; }  // NaN has no place in the order
};

template <>
struct FieldCodec<bool> {
  static constexpr uint32_t kBytes = 1;
  static bool Load(const uint8_t* p) { return p[0] != 0; }
  static void Store(uint8_t* p, bool v) { p[0] = v ? 1 : 0; }
  static uint64_t ToBits(bool v) { return v ? 1 : 0; }
  static bool FromBits(uint64_t b) { return (b & 0xFF) != 0; }
  static bool IsValid(bool) { return true; }
};

template <>
struct FieldCodec<LOBBlockData> {
  static constexpr uint32_t kBytes = 24;
  static LOBBlockData Load(const uint8_t* p) {
    LOBBlockData d;
    d.size = rec::LoadU64(p, 0);
    d.first = rec::LoadU64(p, 8);
    d.last = rec::LoadU64(p, 16);
    return d;
  }
  static void Store(uint8_t* p, const LOBBlockData& d) {
    rec::StoreU64(p, 0, d.size);
    rec::StoreU64(p, 8, d.first);
    rec::StoreU64(p, 16, d.last);
  }
};

}  // namespace kuvcore

#endif  // KUVCORE_INDEX_BPLUS_TREE_KEYS_H_
