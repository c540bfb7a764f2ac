// Turning an automaton into the minimal deterministic one, in place: the
// subset construction (StateSetTranslator), the removal of unreachable
// states (Pruner) and, through the Minimizer, the merge of equivalent states.
#ifndef KUVCORE_BASE_REGEXP_DETERMINER_H_
#define KUVCORE_BASE_REGEXP_DETERMINER_H_

#include <cstddef>
#include <deque>
#include <unordered_map>
#include <vector>

#include "core/base/regexp/nfa.h"
#include "core/base/regexp/state.h"

namespace kuvcore {
namespace RegExp {

// Maps state sets, by content, to single states: a set of one state maps to
// that state, any other set to a combined state made (not accepting, no
// transitions) and queued on its first request.
class StateSetTranslator {
 public:
  StateSetTranslator() : made_(0) {}
  ~StateSetTranslator();  // deletes combined states still queued
  StateSetTranslator(const StateSetTranslator&) = delete;
  StateSetTranslator& operator=(const StateSetTranslator&) = delete;

  // First pass: the image of the set; false when that would make more than
  // kMaxDeterminedStates combined states. Throws std::bad_alloc.
  bool request(const StateSet& set);
  // Second pass: replaces the set by the one-state set of its image.
  void replace(StateSet& set) const;
  // The oldest queued combined state and the set it stands for, handed over
  // to the caller; false when the queue is empty.
  bool next(State*& combined, StateSet& members);
  uint32_t made() const { return made_; }

 private:
  struct Hash {
    size_t operator()(const std::vector<State*>& key) const;
  };
  State* image(const StateSet& set) const;

  std::unordered_map<std::vector<State*>, State*, Hash> map_;
  std::deque<std::pair<State*, StateSet>> queue_;
  uint32_t made_;
};

// The states reached from the start state through transitions and defaults.
class Pruner {
 public:
  // Deletes every state of the automaton that is not reached; the rest keep
  // their order. Throws std::bad_alloc.
  void prune(NFA* nfa);
};

class Determiner {
 public:
  explicit Determiner(NFA* nfa) : nfa_(nfa) {}

  // Makes the automaton deterministic, pruned and minimal, start first.
  // False with errno set when a bound is passed (the automaton is then only
  // fit for deletion). Throws std::bad_alloc.
  bool prepare_nfa();

 private:
  bool determine();
  void drop_fruitless();

  NFA* nfa_;  // not owned
  StateSetTranslator translator_;
  Pruner pruner_;
};

}  // namespace RegExp
}  // namespace kuvcore

#endif  // KUVCORE_BASE_REGEXP_DETERMINER_H_
