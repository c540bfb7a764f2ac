// Bounds on what one pattern may cost. Patterns come from users: anything
// past these bounds is refused (null result, code in errno) instead of
// exhausting the stack, the memory or the processor.
#ifndef KUVCORE_BASE_REGEXP_LIMITS_H_
#define KUVCORE_BASE_REGEXP_LIMITS_H_

#include <cstddef>
#include <cstdint>

#include "core/base/error.h"

namespace kuvcore {
namespace RegExp {

// Parenthesis nesting: the only recursion of the parser.
const int kMaxNesting = 256;
// Largest count in a repetition bound ("{m,n}").
const int kMaxRepeat = 255;
// Syntax tree nodes of one pattern.
const uint32_t kMaxTreeNodes = 1u << 16;
// Code points of one bracket.
const uint32_t kMaxBracketSize = 1u << 18;
// Weight of an automaton: states plus transitions plus members of every
// target and default set, a measure of the memory it holds (some 25 to 130
// bytes a unit). kMaxWeight bounds the automata built from patterns and by
// concatenation; kMaxConvertWeight the automaton during conversion, whose
// combined states hold larger sets and so cost less per unit.
const size_t kMaxWeight = size_t(1) << 19;
const size_t kMaxConvertWeight = size_t(1) << 21;
// States that determinisation may add.
const uint32_t kMaxDeterminedStates = 1u << 14;
// Entries of a transition table.
const uint32_t kMaxTableEntries = 1u << 19;

// Codes left in errno on refusal.
const unsigned kCodeRefused = Error::kInvalidArgument;  // over a bound
const unsigned kCodeNoMemory = Error::kOutOfMemory;
const unsigned kCodeNullPointer = Error::kNullPointer;

inline void SetError(unsigned code) { Error::Set(code); }

}  // namespace RegExp
}  // namespace kuvcore

#endif  // KUVCORE_BASE_REGEXP_LIMITS_H_
