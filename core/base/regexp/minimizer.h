// Merging equivalent states of a deterministic automaton. Two states are
// equivalent when they agree on acceptance and, for every symbol either of
// them has a transition for (the default standing in where one has none)
// and for the default itself, lead into equivalent states.
#ifndef KUVCORE_BASE_REGEXP_MINIMIZER_H_
#define KUVCORE_BASE_REGEXP_MINIMIZER_H_

#include <cstdint>
#include <vector>

#include "core/base/regexp/state.h"
#include "core/base/regexp/vector_list.h"

namespace kuvcore {
namespace RegExp {

class Minimizer {
 public:
  // states: deterministic (every set holds one state), all reachable, the
  // start state first. Not owned.
  explicit Minimizer(VectorList<State*>* states) : states_(states) {}

  // Replaces the states by one new state per block of equivalent states,
  // the start state's block first, each without the transitions that lead
  // where its default leads; the old states are deleted. Throws
  // std::bad_alloc (the list then still holds the old states).
  void minimize();

 private:
  // Splits the blocks until every block's members agree (see above).
  void refine(uint32_t blocks);
  void signature(uint32_t s, std::vector<int64_t>& out) const;

  VectorList<State*>* states_;
  std::vector<uint32_t> block_;  // block of each state
};

}  // namespace RegExp
}  // namespace kuvcore

#endif  // KUVCORE_BASE_REGEXP_MINIMIZER_H_
