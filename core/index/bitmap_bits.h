// Bit counting and element decoding over the pairs of L1 blocks, the inner
// loops of bitmap walks and combinations. Each has two forms: one with the
// processor's population-count instruction and a portable one (the 32-bit
// target assumes SSE2 only); a check of the processor, made once, picks the
// form for the whole process.
#ifndef KUVCORE_INDEX_BITMAP_BITS_H_
#define KUVCORE_INDEX_BITMAP_BITS_H_

#include <cstdint>

namespace kuvcore {
namespace bitmap_bits {

// Whether the processor has the population-count instruction.
bool HasPopcount();

// Sum of the set bits of the pairs [from, to) of an L1 block, stopping
// early at the first pair whose bits are 0, whose base is at least below,
// or whose bits would take the sum above most; that pair's index (to when
// none) goes to *stop.
uint64_t CountPairs(const uint8_t* block, uint32_t from, uint32_t to, uint32_t below, uint64_t most,
                    uint32_t* stop);

// Writes the elements of the pairs [*i, n) of an L1 block to out, ascending,
// while a whole cluster still fits in the room left (room at least 32 to get
// any); *i moves past the pairs taken. Returns the elements written.
uint32_t DecodePairs(const uint8_t* block, uint32_t* i, uint32_t n, uint64_t* out, uint32_t room);

// The same in a chosen form (instruction true only where HasPopcount()):
// for tests that hold both forms to one answer.
uint64_t CountPairsWith(bool instruction, const uint8_t* block, uint32_t from, uint32_t to, uint32_t below,
                        uint64_t most, uint32_t* stop);
uint32_t DecodePairsWith(bool instruction, const uint8_t* block, uint32_t* i, uint32_t n, uint64_t* out,
                         uint32_t room);

}  // namespace bitmap_bits
}  // namespace kuvcore

#endif  // KUVCORE_INDEX_BITMAP_BITS_H_
