// The flat transition table of a minimal deterministic automaton, and the
// walk that tells whether a text matches. Each state is a run of entries:
// its character transitions by ascending code point, then its begin-marker
// and end-marker transitions, then one default entry that closes it.
// Accepting states come first: a state accepts exactly when its offset is
// below threshold. The table lives in memory only, for one scan.
#ifndef KUVCORE_BASE_REGEXP_DFA_H_
#define KUVCORE_BASE_REGEXP_DFA_H_

#include <cstddef>
#include <cstdint>

#include "core/base/regexp/nfa.h"

namespace kuvcore {
namespace RegExp {

struct Entry {
  enum Kind : uint32_t { kDefault = 0, kBegin = 1, kEnd = 2, kCharacter = 3 };
  uint32_t kind;
  int32_t code_point;  // the character for kind 3; 0 otherwise
  uint32_t target;     // offset of the first entry of the next state
};
static_assert(sizeof(Entry) == 12, "entries are three 32-bit fields");

class DFA {
 public:
  ~DFA();
  DFA(const DFA&) = delete;
  DFA& operator=(const DFA&) = delete;

  // The minimal table of the automaton, which is deleted in every case.
  // Null with errno 20 when the automaton is null or a bound is passed
  // (kMaxConvertWeight, kMaxDeterminedStates, kMaxTableEntries), 36 when memory
  // runs out.
  static DFA* convert(NFA* nfa);

  // The walk, one symbol at a time: initial() is the state after the begin
  // marker, next() follows one character, matches_at_end() feeds the end
  // marker and tells whether the text read so far matches.
  uint32_t initial() const { return marker(start, Entry::kBegin); }
  uint32_t next(uint32_t state, wchar_t c) const;
  bool matches_at_end(uint32_t state) const { return marker(state, Entry::kEnd) < threshold; }

  // Whether the text (length characters, or zero-terminated) matches.
  bool matches(const wchar_t* text, size_t length) const;
  bool matches(const wchar_t* text) const;

  Entry* entries;      // owned
  uint32_t count;      // number of entries
  uint32_t start;      // offset of the start state
  uint32_t threshold;  // entries of the accepting states

 private:
  DFA();
  uint32_t marker(uint32_t state, uint32_t kind) const;

  // For each state offset, the end of its character entries, so that next()
  // can binary-search them (the entries of a state are sorted).
  uint32_t* chars_end_;
};

}  // namespace RegExp
}  // namespace kuvcore

#endif  // KUVCORE_BASE_REGEXP_DFA_H_
