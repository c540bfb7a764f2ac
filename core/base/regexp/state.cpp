// States, state sets and the merge of two states.
#include "core/base/regexp/state.h"

#include <algorithm>
#include <atomic>

namespace kuvcore {
namespace RegExp {

namespace {

// Ids only need a fixed order within one automaton; a shared counter keeps
// the order of creation, whichever thread creates.
std::atomic<uint64_t> g_next_state_id{1};

bool ById(const State* a, const State* b) { return a->id() < b->id(); }

// Union of two sorted sets into a fresh one.
StateSet Union(const StateSet& a, const StateSet& b) {
  // Works on a clone because add_transitions() reuses the same defaults for many symbols and must
  // not change them.
  StateSet out = a.clone();
  out.add_all(b);
  return out;
}

}  // namespace

// Finds the first position whose id is not below the new one. Adding id 7 to {2, 5, 9} ends with
// lo = 2 and gives {2, 5, 7, 9}; a state already present is left alone. The other set operations
// rely on this ascending order without duplicates.
void StateSet::add(State* state) {
  uint32_t lo = 0, hi = states_.count();
  while (lo < hi) {
    uint32_t mid = (lo + hi) / 2;
    if (states_[mid]->id() < state->id()) lo = mid + 1; else hi = mid;
  }
  if (lo < states_.count() && states_[lo] == state) return;
  states_.insert(lo, state);
}

void StateSet::add_all(const StateSet& other) {
  if (other.empty()) return;
  // When all of other's ids lie above ours, appending keeps the order and no merge is needed. The
  // empty() test must come first, since last() needs an element.
  if (empty() || states_.last()->id() < other[0]->id()) {
    for (State* s : other) states_.add(s);
    return;
  }
  VectorList<State*> merged;
  uint32_t i = 0, j = 0, n = count(), m = other.count();
  while (i < n || j < m) {
    if (j == m || (i < n && states_[i]->id() < other[j]->id())) {
      merged.add(states_[i++]);
    } else if (i == n || other[j]->id() < states_[i]->id()) {
      merged.add(other[j++]);
    } else {
      // The same state in both sets is taken once and both positions advance: {1, 4} and {4, 6}
      // give {1, 4, 6}.
      merged.add(states_[i++]);
      ++j;
    }
  }
  states_ = std::move(merged);
}

bool StateSet::contains(const State* state) const {
  const State* const* b = states_.begin();
  const State* const* e = states_.end();
  auto it = std::lower_bound(b, e, state, ById);
  return it != e && *it == state;
}

StateSet StateSet::clone() const {
  StateSet out;
  out.states_.adapt_capacity(count());
  for (State* s : states_) out.states_.add(s);
  return out;
}

// The images' ids need not follow the order of the originals, so they are sorted again. Originals
// that share an image then stand side by side and collapse into one: if 3 and 5 both map to 8, {3,
// 5} becomes {8}.
void StateSet::translate(const StateTranslator& translator) {
  if (empty()) return;
  VectorList<State*> images;
  for (State* s : states_) images.add(translator.get(s));
  std::sort(images.begin(), images.end(), ById);
  VectorList<State*> unique;
  for (State* s : images) {
    if (unique.empty() || unique.last() != s) unique.add(s);
  }
  states_ = std::move(unique);
}

void StateSet::assign(State* state) {
  states_.clear();
  states_.add(state);
}

// Comparing position by position is enough because both sets are sorted and free of duplicates.
bool StateSet::operator==(const StateSet& o) const {
  if (count() != o.count()) return false;
  for (uint32_t i = 0; i < count(); ++i) {
    if (states_[i] != o.states_[i]) return false;
  }
  return true;
}

State::State()
    : accepting(false), scratch(0), id_(g_next_state_id.fetch_add(1, std::memory_order_relaxed)) {}

// Makes this state behave like both at once. A symbol listed on one side only also takes the other
// side's defaults: a to {1} with default {2}, merged with b to {3} with default {4}, gives a to
// {1, 4}, b to {2, 3} and default {2, 4}. Both transition lists must be sorted by symbol.
void State::add_transitions(State* other) {
  if (other == this) {
    // The merge reads other's lists while it rebuilds this state's: work
    // from a copy when both are the same state.
    State copy;
    copy.accepting = accepting;
    copy.defaults = defaults.clone();
    for (const Transition& t : transitions) copy.transitions.add(Transition(t.symbol, t.targets.clone()));
    add_transitions(&copy);
    return;
  }
  VectorList<Transition> merged;
  uint32_t i = 0, j = 0;
  const uint32_t n = transitions.count(), m = other->transitions.count();
  while (i < n || j < m) {
    if (j == m || (i < n && transitions[i].symbol < other->transitions[j].symbol)) {
      merged.add(Transition(transitions[i].symbol, Union(transitions[i].targets, other->defaults)));
      ++i;
    } else if (i == n || other->transitions[j].symbol < transitions[i].symbol) {
      merged.add(Transition(other->transitions[j].symbol, Union(other->transitions[j].targets, defaults)));
      ++j;
    } else {
      merged.add(Transition(transitions[i].symbol,
                            Union(transitions[i].targets, other->transitions[j].targets)));
      ++i;
      ++j;
    }
  }
  transitions = std::move(merged);
  // Must follow the loop, which needs this state's old defaults; widened earlier, b in the example
  // would also reach 4.
  defaults.add_all(other->defaults);
  accepting = accepting || other->accepting;
}

// Drops transitions that lead where the default leads, which changes nothing for targets_of().
// Those kept slide forward in order: if the second of three is dropped, the third moves to slot 1
// and the list is cut to 2.
void State::minimize() {
  uint32_t kept = 0;
  for (uint32_t i = 0; i < transitions.count(); ++i) {
    if (transitions[i].targets == defaults) continue;
    if (kept != i) transitions[kept] = std::move(transitions[i]);
    ++kept;
  }
  transitions.truncate(kept);
}

// Null means that the symbol follows the defaults. The pointer refers into the transition list, so
// it must not be kept across a change to that list.
const Transition* State::find(const Symbol& symbol) const {
  uint32_t lo = 0, hi = transitions.count();
  while (lo < hi) {
    uint32_t mid = (lo + hi) / 2;
    if (transitions[mid].symbol < symbol) lo = mid + 1; else hi = mid;
  }
  if (lo < transitions.count() && transitions[lo].symbol == symbol) return &transitions[lo];
  return nullptr;
}

const StateSet& State::targets_of(const Symbol& symbol) const {
  const Transition* t = find(symbol);
  return t ? t->targets : defaults;
}

// One for the state, one per default target, and one per transition plus its targets: one default
// and one transition to two states weigh 1 + 1 + 1 + 2 = 5. This walks all transitions, while NFA
// keeps a running total.
size_t State::weight() const {
  size_t w = 1 + defaults.count();
  for (const Transition& t : transitions) w += 1 + t.targets.count();
  return w;
}

}  // namespace RegExp
}  // namespace kuvcore
