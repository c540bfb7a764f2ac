// Nondeterministic automata without empty transitions: the basic automata of
// one symbol, one bracket and any text, and the concatenation and clone from
// which patterns are assembled. The first state is the start state; no
// transition or default of a built automaton leads into it (accept_anything,
// which loops on its start, only wraps a finished automaton).
#ifndef KUVCORE_BASE_REGEXP_NFA_H_
#define KUVCORE_BASE_REGEXP_NFA_H_

#include <cstddef>
#include <vector>

#include "core/base/regexp/bracket.h"
#include "core/base/regexp/limits.h"
#include "core/base/regexp/state.h"
#include "core/base/regexp/vector_list.h"

namespace kuvcore {
namespace RegExp {

class NFA {
 public:
  NFA() : weight_(0) {}
  ~NFA();
  NFA(const NFA&) = delete;
  NFA& operator=(const NFA&) = delete;

  // Each returns a new automaton, or null with errno set (36 when memory
  // runs out, 20 when a bracket is over kMaxBracketSize).
  static NFA* accept_symbol(const Symbol& symbol);
  static NFA* bracket(const Bracket& bracket);
  static NFA* accept_anything();
  // The automaton of no expression: accepts the empty text only.
  static NFA* accept_empty();

  // first followed by second; returns first and consumes second. Null
  // arguments and results over kMaxWeight give null (errno 20; 36 when
  // memory runs out); both arguments are consumed in every case.
  static NFA* concatenate(NFA* first, NFA* second);

  // A deep copy, or null with errno 36.
  NFA* clone() const;

  State* start() const { return states.empty() ? nullptr : states[0]; }
  // States plus transitions plus set members, kept up to date by the
  // operations here; call recount() after editing states directly (it also
  // refreshes the index of accepting states).
  size_t weight() const { return weight_; }
  void recount();

  // Working forms for the builders: they throw std::bad_alloc and keep the
  // weight and the accepting index. join() is concatenate in place (second's
  // states move to first, second is left empty); false when the weight
  // passes limit.
  static NFA* make_symbol(const Symbol& symbol);
  static NFA* make_bracket(const Bracket& bracket);
  static NFA* make_empty();
  bool join(NFA* second, size_t limit);
  NFA* copy() const;
  // Moves every state of other (but its start when skip_start) to the end.
  void take_states(NFA* other, bool skip_start);
  // states[index]->add_transitions(other).
  void merge_into(uint32_t index, State* other);
  // Makes states[index] accepting.
  void set_accepting(uint32_t index);
  // Positions of the states that may accept (every accepting state is
  // among them).
  const std::vector<uint32_t>& accepting_index() const { return accepting_; }

  VectorList<State*> states;  // owned; null slots are skipped

 private:
  size_t weight_;
  std::vector<uint32_t> accepting_;
};

}  // namespace RegExp
}  // namespace kuvcore

#endif  // KUVCORE_BASE_REGEXP_NFA_H_
