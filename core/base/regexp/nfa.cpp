// Basic automata, concatenation and clone.
#include "core/base/regexp/nfa.h"

#include <cstdint>
#include <memory>
#include <new>

namespace kuvcore {
namespace RegExp {

namespace {

// Start S0, accepting S1, dead S2, in this order; every state defaults to S2.
NFA* ThreeStates(State*& s0, State*& s1, State*& s2) {
  std::unique_ptr<NFA> nfa(new NFA());
  for (int i = 0; i < 3; ++i) {
    std::unique_ptr<State> s(new State());
    // The unique_ptr frees the state if add() throws. Once the list holds the pointer, nfa owns it
    // and ~NFA() deletes it.
    nfa->states.add(s.get());
    s.release();
  }
  s0 = nfa->states[0];
  s1 = nfa->states[1];
  s2 = nfa->states[2];
  // Only s1 accepts, and any further symbol drops it into s2, which loops on itself and never
  // leaves. s0 is returned without transitions or defaults, which the callers must still add.
  s1->accepting = true;
  s1->defaults.add(s2);
  s2->defaults.add(s2);
  return nfa.release();
}

StateSet One(State* s) {
  StateSet set;
  set.add(s);
  return set;
}

}  // namespace

NFA::~NFA() {
  for (State* s : states) delete s;
}

// Rebuilds both cached values from the states alone, so it is correct whatever edits came before.
// Slots emptied by take_states() are skipped.
void NFA::recount() {
  size_t w = 0;
  accepting_.clear();
  for (uint32_t i = 0; i < states.count(); ++i) {
    State* s = states[i];
    if (s == nullptr) continue;
    w += s->weight();
    if (s->accepting) accepting_.push_back(i);
  }
  weight_ = w;
}

// The weight needs no update, because State::weight() does not count acceptance. The slot must not
// be null.
void NFA::set_accepting(uint32_t index) {
  State* s = states[index];
  if (s->accepting) return;  // already indexed
  accepting_.push_back(index);
  s->accepting = true;
}

NFA* NFA::make_symbol(const Symbol& symbol) {
  State *s0, *s1, *s2;
  std::unique_ptr<NFA> nfa(ThreeStates(s0, s1, s2));
  s0->transitions.add(Transition(symbol, One(s1)));
  s0->defaults.add(s2);
  nfa->recount();
  return nfa.release();
}

NFA* NFA::make_bracket(const Bracket& bracket) {
  State *s0, *s1, *s2;
  std::unique_ptr<NFA> nfa(ThreeStates(s0, s1, s2));
  // Negation only swaps the two targets: for [^a] the symbol a leads to the dead s2 and the
  // default leads to the accepting s1.
  State* member = bracket.negated ? s2 : s1;
  State* other = bracket.negated ? s1 : s2;
  s0->transitions.adapt_capacity(bracket.code_points.count());
  for (int32_t c : bracket.code_points) {
    // Transitions are appended in the order of code_points, which must therefore be ascending:
    // State::find() searches this list by halving and add_transitions() merges it as sorted.
    s0->transitions.add(Transition(Symbol(Symbol::kCharacter, c), One(member)));
  }
  s0->defaults.add(other);
  nfa->recount();
  return nfa.release();
}

NFA* NFA::make_empty() {
  // An accepting start whose every symbol leads to a dead state.
  std::unique_ptr<NFA> nfa(new NFA());
  std::unique_ptr<State> s0(new State());
  nfa->states.add(s0.get());
  s0.release();
  std::unique_ptr<State> dead(new State());
  nfa->states.add(dead.get());
  State* d = dead.release();
  nfa->states[0]->accepting = true;
  nfa->states[0]->defaults.add(d);
  d->defaults.add(d);
  nfa->recount();
  return nfa.release();
}

// Adjusts the total by the change in this one state instead of recounting the automaton. The old
// weight has to be read before the merge, and the position is indexed only when acceptance is new,
// which avoids a duplicate entry.
void NFA::merge_into(uint32_t index, State* other) {
  State* state = states[index];
  const bool was = state->accepting;
  const size_t before = state->weight();
  state->add_transitions(other);
  weight_ = weight_ - before + state->weight();
  if (state->accepting && !was) accepting_.push_back(index);
}

// With no empty transitions to link the two automata, each accepting state of this one takes over
// the transitions of second's start. It goes on accepting only if that start accepts, that is, if
// second matches the empty text. After false or an exception the states may be partly merged, so
// the caller should discard both automata, as concatenate() does.
bool NFA::join(NFA* second, size_t limit) {
  State* next = second->start();
  std::vector<uint32_t> still;
  for (uint32_t i : accepting_) {
    State* s = states[i];
    if (s == nullptr || !s->accepting) continue;
    // Must precede add_transitions(), which can only switch acceptance on: the state's own
    // acceptance would otherwise survive and text matching just the first part would pass.
    s->accepting = next->accepting;
    const size_t before = s->weight();
    s->add_transitions(next);
    weight_ = weight_ - before + s->weight();
    if (s->accepting) still.push_back(i);
    // Adds the weight second will bring in, so an oversized result stops here before further
    // merging.
    if (weight_ + second->weight_ > limit) return false;
  }
  // Has to come before take_states(), which appends second's accepting positions to this list;
  // assigning afterwards would lose them.
  accepting_ = std::move(still);
  take_states(second, false);
  return weight_ <= limit;
}

// place maps each old position in other to its new one here, UINT32_MAX meaning not moved. With 3
// states here and 3 in other, the positions become 3, 4 and 5; with skip_start they are none, 3
// and 4, and the start stays in other along with its weight.
void NFA::take_states(NFA* other, bool skip_start) {
  size_t moved = other->weight_;
  std::vector<uint32_t> place(other->states.count(), UINT32_MAX);
  for (uint32_t i = 0; i < other->states.count(); ++i) {
    State* s = other->states[i];
    if (s == nullptr) continue;
    if (i == 0 && skip_start) {
      moved -= s->weight();
      continue;
    }
    place[i] = states.count();
    states.add(s);
    // Emptying the slot leaves the state with one owner; otherwise both destructors would delete
    // it.
    other->states[i] = nullptr;
  }
  for (uint32_t i : other->accepting_) {
    if (place[i] != UINT32_MAX) accepting_.push_back(place[i]);
  }
  other->accepting_.clear();
  weight_ += moved;
  other->weight_ -= moved;
}

// Works in two passes because states can point forward, backward or at themselves: all the new
// states must be in the translator before the first target set is translated.
NFA* NFA::copy() const {
  std::unique_ptr<NFA> out(new NFA());
  StateTranslator translator;
  out->states.adapt_capacity(states.count());
  for (State* s : states) {
    if (s == nullptr) continue;
    std::unique_ptr<State> fresh(new State());
    out->states.add(fresh.get());
    translator.set(s, fresh.release());
  }
  uint32_t k = 0;
  for (State* s : states) {
    if (s == nullptr) continue;
    State* d = out->states[k++];
    d->accepting = s->accepting;
    d->defaults = s->defaults.clone();
    d->defaults.translate(translator);
    d->transitions.adapt_capacity(s->transitions.count());
    for (const Transition& t : s->transitions) {
      StateSet targets = t.targets.clone();
      targets.translate(translator);
      d->transitions.add(Transition(t.symbol, std::move(targets)));
    }
  }
  // Distinct states get distinct copies, so no set shrinks in translation and the weight carries
  // over.
  out->weight_ = weight_;
  out->accepting_ = accepting_;
  return out.release();
}

NFA* NFA::accept_symbol(const Symbol& symbol) {
  try {
    return make_symbol(symbol);
  } catch (const std::bad_alloc&) {
    SetError(kCodeNoMemory);
    return nullptr;
  }
}

NFA* NFA::bracket(const Bracket& bracket) {
  // Checked before anything is built, since the start state gets one transition per code point.
  if (bracket.code_points.count() > kMaxBracketSize) {
    SetError(kCodeRefused);
    return nullptr;
  }
  try {
    return make_bracket(bracket);
  } catch (const std::bad_alloc&) {
    SetError(kCodeNoMemory);
    return nullptr;
  }
}

NFA* NFA::accept_anything() {
  try {
    std::unique_ptr<NFA> nfa(new NFA());
    std::unique_ptr<State> s(new State());
    nfa->states.add(s.get());
    State* start = s.release();
    start->accepting = true;
    start->defaults.add(start);
    nfa->recount();
    return nfa.release();
  } catch (const std::bad_alloc&) {
    SetError(kCodeNoMemory);
    return nullptr;
  }
}

NFA* NFA::accept_empty() {
  try {
    return make_empty();
  } catch (const std::bad_alloc&) {
    SetError(kCodeNoMemory);
    return nullptr;
  }
}

NFA* NFA::concatenate(NFA* first, NFA* second) {
  // Taking ownership first means that every return below, including the refusals, frees whatever
  // is not handed back.
  std::unique_ptr<NFA> a(first), b(second);
  // join() dereferences second's start state, so an automaton without states has to be refused
  // here.
  if (!a || !b || a->states.empty() || b->states.empty()) {
    SetError(kCodeRefused);
    return nullptr;
  }
  try {
    if (!a->join(b.get(), kMaxWeight)) {
      SetError(kCodeRefused);
      return nullptr;
    }
  } catch (const std::bad_alloc&) {
    SetError(kCodeNoMemory);
    return nullptr;
  }
  return a.release();
}

NFA* NFA::clone() const {
  try {
    return copy();
  } catch (const std::bad_alloc&) {
    SetError(kCodeNoMemory);
    return nullptr;
  }
}

}  // namespace RegExp
}  // namespace kuvcore
