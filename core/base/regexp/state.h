// States of the pattern automata: the symbols a transition reads, ordered
// sets of states, the per-state transition lists with their default targets,
// and the merge that joins two states (add_transitions).
#ifndef KUVCORE_BASE_REGEXP_STATE_H_
#define KUVCORE_BASE_REGEXP_STATE_H_

#include <cstddef>
#include <cstdint>
#include <unordered_map>

#include "core/base/regexp/vector_list.h"

namespace kuvcore {
namespace RegExp {

class State;

// What one transition reads. Ordered by kind, then code point, so character
// transitions precede the begin marker, which precedes the end marker.
struct Symbol {
  enum Kind : int32_t { kCharacter = 0, kBegin = 1, kEnd = 2 };
  int32_t kind;
  int32_t code_point;  // the character for kind 0; 0 for the markers

  Symbol() : kind(kCharacter), code_point(0) {}
  Symbol(int32_t k, int32_t cp) : kind(k), code_point(cp) {}
  static Symbol Character(wchar_t c) { return Symbol(kCharacter, static_cast<int32_t>(c)); }
  static Symbol Begin() { return Symbol(kBegin, 0); }
  static Symbol End() { return Symbol(kEnd, 0); }

  bool operator<(const Symbol& o) const {
    return kind != o.kind ? kind < o.kind : code_point < o.code_point;
  }
  bool operator==(const Symbol& o) const { return kind == o.kind && code_point == o.code_point; }
  bool operator!=(const Symbol& o) const { return !(*this == o); }
};

class StateTranslator;

// States ascending by identity (creation order), without duplicates.
class StateSet {
 public:
  StateSet() = default;
  StateSet(StateSet&&) noexcept = default;
  StateSet& operator=(StateSet&&) noexcept = default;

  uint32_t count() const { return states_.count(); }
  bool empty() const { return states_.empty(); }
  State* operator[](uint32_t i) const { return states_[i]; }
  State* const* begin() const { return states_.begin(); }
  State* const* end() const { return states_.end(); }

  void add(State* state);
  void add_all(const StateSet& other);
  bool contains(const State* state) const;
  StateSet clone() const;
  // Replaces every member by its image, keeping the set ordered and unique.
  void translate(const StateTranslator& translator);
  // Keeps the members for which keep(state) is true.
  template <typename Keep>
  void keep_only(Keep keep) {
    uint32_t kept = 0;
    for (uint32_t i = 0; i < states_.count(); ++i) {
      if (keep(states_[i])) states_[kept++] = states_[i];
    }
    states_.truncate(kept);
  }
  // Makes the set hold exactly the one state.
  void assign(State* state);
  void clear() { states_.clear(); }

  bool operator==(const StateSet& o) const;
  bool operator!=(const StateSet& o) const { return !(*this == o); }

 private:
  VectorList<State*> states_;
};

struct Transition {
  Symbol symbol;
  StateSet targets;

  Transition() = default;
  Transition(Symbol s, StateSet t) : symbol(s), targets(std::move(t)) {}
  Transition(Transition&&) noexcept = default;
  Transition& operator=(Transition&&) noexcept = default;
};

class State {
 public:
  State();
  State(const State&) = delete;
  State& operator=(const State&) = delete;

  // Position in the order of creation; the identity order of sets.
  uint64_t id() const { return id_; }

  // Merges other into this state: accepting when either is; per symbol the
  // union of both targets, each side's default standing in where it has no
  // transition of its own; the defaults join.
  void add_transitions(State* other);
  // Drops own transitions whose targets equal the default set.
  void minimize();
  // Own transition on the symbol, or null.
  const Transition* find(const Symbol& symbol) const;
  // Where the symbol leads: its own targets, else the defaults.
  const StateSet& targets_of(const Symbol& symbol) const;
  // The state's share of the automaton's weight (see kMaxWeight).
  size_t weight() const;

  bool accepting;
  StateSet defaults;
  VectorList<Transition> transitions;  // ascending by symbol, one per symbol
  uint32_t scratch;                    // working index of the algorithms

 private:
  uint64_t id_;
};

// A map from states to states (clones, merged blocks).
class StateTranslator {
 public:
  void set(const State* from, State* to) { map_[from] = to; }
  // The image, or the state itself when it has none.
  State* get(State* from) const {
    auto it = map_.find(from);
    return it == map_.end() ? from : it->second;
  }

 private:
  std::unordered_map<const State*, State*> map_;
};

}  // namespace RegExp
}  // namespace kuvcore

#endif  // KUVCORE_BASE_REGEXP_STATE_H_
