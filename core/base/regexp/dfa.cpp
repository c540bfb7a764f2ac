// Conversion of an automaton into its flat table, and the walk over it.
#include "core/base/regexp/dfa.h"

#include <cwchar>
#include <memory>
#include <new>

#include "core/base/regexp/determiner.h"
#include "core/base/regexp/limits.h"

namespace kuvcore {
namespace RegExp {

// Converts an automaton into one flat array of entries and walks texts over it. convert() has the
// automaton made minimal, lays its states out with the accepting ones first and records where each
// state's character entries end. A walk then passes entry offsets from step to step: begin marker,
// characters, end marker, and a comparison with the threshold.
DFA::DFA() : entries(nullptr), count(0), start(0), threshold(0), chars_end_(nullptr) {}

// Both arrays start out null, so a table abandoned halfway through convert() can be deleted too.
DFA::~DFA() {
  delete[] entries;
  delete[] chars_end_;
}

namespace {

uint32_t KindOf(const Symbol& s) {
  switch (s.kind) {
    case Symbol::kBegin:
      return Entry::kBegin;
    case Symbol::kEnd:
      return Entry::kEnd;
    default:
      return Entry::kCharacter;
  }
}

// Flattens a minimal automaton (start first); null when over the bound.
DFA* Flatten(NFA* nfa, DFA* table) {
  VectorList<State*>& states = nfa->states;
  std::unique_ptr<State*[]> order(new State*[states.count()]);
  uint32_t k = 0;
  for (int pass = 0; pass < 2; ++pass) {
    for (State* s : states) {
      if (s->accepting == (pass == 0)) order[k++] = s;
    }
  }
  // Offsets are fixed for all states before any entry is written, since targets may point forward.
  // Accepting states with 2 and 0 transitions, then another with 1, start at 0, 3 and 4; threshold
  // is 4 and count 6.
  uint64_t offset = 0;
  uint32_t threshold = 0;
  for (uint32_t i = 0; i < k; ++i) {
    order[i]->scratch = static_cast<uint32_t>(offset);
    offset += order[i]->transitions.count() + 1;
    if (offset > kMaxTableEntries) return nullptr;
    if (order[i]->accepting) threshold = static_cast<uint32_t>(offset);
  }
  const uint32_t count = static_cast<uint32_t>(offset);
  table->entries = new Entry[count];
  table->count = count;
  table->threshold = threshold;
  // The start state is the automaton's first, which need not come first in the table.
  table->start = states[0]->scratch;
  for (uint32_t i = 0; i < k; ++i) {
    const State* s = order[i];
    Entry* e = table->entries + s->scratch;
    for (const Transition& t : s->transitions) {
      e->kind = KindOf(t.symbol);
      e->code_point = t.symbol.kind == Symbol::kCharacter ? t.symbol.code_point : 0;
      e->target = t.targets[0]->scratch;
      ++e;
    }
    e->kind = Entry::kDefault;
    e->code_point = 0;
    e->target = s->defaults[0]->scratch;
  }
  return table;
}

}  // namespace

DFA* DFA::convert(NFA* nfa) {
  std::unique_ptr<NFA> owned(nfa);
  if (!owned || owned->states.empty()) {
    SetError(kCodeRefused);
    return nullptr;
  }
  try {
    Determiner determiner(owned.get());
    if (!determiner.prepare_nfa()) return nullptr;  // errno set
    std::unique_ptr<DFA> table(new DFA());
    if (Flatten(owned.get(), table.get()) == nullptr) {
      SetError(kCodeRefused);
      return nullptr;
    }
    table->chars_end_ = new uint32_t[table->count];
    for (uint32_t i = 0; i < table->count; ++i) table->chars_end_[i] = 0;
    for (uint32_t i = 0; i < table->count;) {
      uint32_t j = i;
      while (table->entries[j].kind == Entry::kCharacter) ++j;
      // A state at offset 3 with two characters, an end marker and its default gets 5 here, and
      // the next state starts at 7. Without characters the value is the state's own offset.
      table->chars_end_[i] = j;
      while (table->entries[j].kind != Entry::kDefault) ++j;
      i = j + 1;
    }
    return table.release();
  } catch (const std::bad_alloc&) {
    SetError(kCodeNoMemory);
    return nullptr;
  }
}

// Without an entry for this marker the scan stops at the default entry, whose target then applies.
uint32_t DFA::marker(uint32_t state, uint32_t kind) const {
  const Entry* e = entries + chars_end_[state];
  while (e->kind != Entry::kDefault && e->kind != kind) ++e;
  return e->target;
}

uint32_t DFA::next(uint32_t state, wchar_t c) const {
  const int32_t cp = static_cast<int32_t>(c);
  uint32_t lo = state, hi = chars_end_[state];
  const uint32_t end = hi;
  while (lo < hi) {
    const uint32_t mid = lo + (hi - lo) / 2;
    if (entries[mid].code_point < cp) lo = mid + 1; else hi = mid;
  }
  // The bound check matters for character 0: marker and default entries also carry code point 0
  // and would compare equal.
  if (lo < end && entries[lo].code_point == cp) return entries[lo].target;
  const Entry* e = entries + end;
  while (e->kind != Entry::kDefault) ++e;
  return e->target;
}

bool DFA::matches(const wchar_t* text, size_t length) const {
  uint32_t s = initial();
  for (size_t i = 0; i < length; ++i) s = next(s, text[i]);
  return matches_at_end(s);
}

bool DFA::matches(const wchar_t* text) const {
  // A null text is walked as an empty one; both markers are still fed.
  return matches(text, text ? std::wcslen(text) : 0);
}

}  // namespace RegExp
}  // namespace kuvcore
