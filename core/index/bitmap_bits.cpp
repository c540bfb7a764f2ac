// Bit counting and decoding in two forms, picked once by the processor.
#include "core/index/bitmap_bits.h"

#include "core/index/bitmap_block.h"

namespace kuvcore {
namespace bitmap_bits {

namespace {

// Sums and expands the set bits of L1 pairs through templates whose flag selects the
// population-count builtin or the portable bit arithmetic. Each template is forced inline into two
// thin wrappers, and only the fast one is compiled for popcnt, so the rest of the code needs no
// such target. CountPairs and DecodePairs choose the wrapper by HasPopcount, which asks the
// processor once and keeps the answer; the With forms leave that choice to their caller.
template <bool kInstruction>
__attribute__((always_inline)) inline unsigned Count(uint32_t v) {
  return kInstruction ? static_cast<unsigned>(__builtin_popcount(v)) : bitmap_block::Bits(v);
}

template <bool kInstruction>
__attribute__((always_inline)) inline uint64_t CountPairsIn(const uint8_t* block, uint32_t from, uint32_t to,
                                                             uint32_t below, uint64_t most, uint32_t* stop) {
  uint64_t sum = 0;
  uint32_t i = from;
  for (; i < to; ++i) {
    const uint32_t bits = bitmap_block::L1Bits(block, i);
    if (bits == 0 || bitmap_block::L1Base(block, i) >= below) break;
    const unsigned c = Count<kInstruction>(bits);
    // sum never exceeds most, so the subtraction cannot wrap, while sum + c could when most is all
    // ones. With most 10 and sum 8, a pair of 3 bits stops the loop: 8 is returned and *stop names
    // that pair.
    if (c > most - sum) break;
    sum += c;
  }
  *stop = i;
  return sum;
}

template <bool kInstruction>
__attribute__((always_inline)) inline uint32_t DecodePairsIn(const uint8_t* block, uint32_t* at, uint32_t n,
                                                              uint64_t* out, uint32_t room) {
  // Four elements are written unconditionally (a cluster rarely holds more
  // at the densities where this loop costs), then the count moves on:
  // no branch depends on how many bits a cluster has.
  const uint32_t kTop = 0x80000000u;  // ctz of an emptied word lands in room
  uint32_t k = 0, i = *at;
  // A pair is taken only with 32 places free, whatever it holds, which also covers the four
  // unconditional writes. With room 40 and a first pair of 9 bits, the loop ends at k = 9, since
  // 41 > 40.
  for (; i < n && k + 32 <= room; ++i) {
    uint32_t bits = bitmap_block::L1Bits(block, i);
    const uint64_t oid = uint64_t{bitmap_block::L1Base(block, i)} * 32;
    const unsigned c = Count<kInstruction>(bits);
    uint64_t* o = out + k;
    // The builtin is undefined for 0, so the top bit is added; the lowest bit found stays the same
    // while any is left. Base 2 with bits 0b101 writes 64, 66, 95, 95, and k grows by 2, so the
    // next cluster overwrites both 95s.
    o[0] = oid + static_cast<unsigned>(__builtin_ctz(bits | kTop));
    bits &= bits - 1;
    o[1] = oid + static_cast<unsigned>(__builtin_ctz(bits | kTop));
    bits &= bits - 1;
    o[2] = oid + static_cast<unsigned>(__builtin_ctz(bits | kTop));
    bits &= bits - 1;
    o[3] = oid + static_cast<unsigned>(__builtin_ctz(bits | kTop));
    bits &= bits - 1;
    for (uint32_t j = 4; bits != 0; ++j, bits &= bits - 1) o[j] = oid + static_cast<unsigned>(__builtin_ctz(bits));
    k += c;
  }
  *at = i;
  return k;
}

__attribute__((target("popcnt"))) uint64_t CountPairsFast(const uint8_t* b, uint32_t from, uint32_t to,
                                                            uint32_t below, uint64_t most, uint32_t* stop) {
  return CountPairsIn<true>(b, from, to, below, most, stop);
}
uint64_t CountPairsPortable(const uint8_t* b, uint32_t from, uint32_t to, uint32_t below, uint64_t most,
                            uint32_t* stop) {
  return CountPairsIn<false>(b, from, to, below, most, stop);
}
__attribute__((target("popcnt"))) uint32_t DecodePairsFast(const uint8_t* b, uint32_t* i, uint32_t n,
                                                             uint64_t* out, uint32_t room) {
  return DecodePairsIn<true>(b, i, n, out, room);
}
uint32_t DecodePairsPortable(const uint8_t* b, uint32_t* i, uint32_t n, uint64_t* out, uint32_t room) {
  return DecodePairsIn<false>(b, i, n, out, room);
}

bool CheckPopcount() {
  // The processor data must be filled in before it is queried, as the first call may come from a
  // static initializer that runs ahead of the runtime's own setup.
  __builtin_cpu_init();
  return __builtin_cpu_supports("popcnt");
}

}  // namespace

bool HasPopcount() {
  static const bool has = CheckPopcount();
  return has;
}

uint64_t CountPairsWith(bool instruction, const uint8_t* block, uint32_t from, uint32_t to, uint32_t below,
                        uint64_t most, uint32_t* stop) {
  return instruction ? CountPairsFast(block, from, to, below, most, stop)
                     : CountPairsPortable(block, from, to, below, most, stop);
}

uint32_t DecodePairsWith(bool instruction, const uint8_t* block, uint32_t* i, uint32_t n, uint64_t* out,
                         uint32_t room) {
  return instruction ? DecodePairsFast(block, i, n, out, room) : DecodePairsPortable(block, i, n, out, room);
}

uint64_t CountPairs(const uint8_t* block, uint32_t from, uint32_t to, uint32_t below, uint64_t most,
                    uint32_t* stop) {
  return CountPairsWith(HasPopcount(), block, from, to, below, most, stop);
}

uint32_t DecodePairs(const uint8_t* block, uint32_t* i, uint32_t n, uint64_t* out, uint32_t room) {
  return DecodePairsWith(HasPopcount(), block, i, n, out, room);
}

}  // namespace bitmap_bits
}  // namespace kuvcore
