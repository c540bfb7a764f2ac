// Subset construction, pruning and the call into minimisation.
#include "core/base/regexp/determiner.h"

#include <algorithm>
#include <memory>

#include "core/base/regexp/limits.h"
#include "core/base/regexp/minimizer.h"

namespace kuvcore {
namespace RegExp {

// Turns an automaton into an equivalent minimal deterministic one in place. Every target set is
// first requested from the translator, which queues a combined state for each set without exactly
// one member; filling a combined state can request further sets, until the queue runs dry. After
// that the sets are replaced by single states, unreached states are deleted and equivalent ones
// merged. The steps share each state's scratch field, so each one sets it afresh before reading
// it.
size_t StateSetTranslator::Hash::operator()(const std::vector<State*>& key) const {
  uint64_t h = 1469598103934665603ull;
  for (const State* s : key) {
    h ^= s->id();
    h *= 1099511628211ull;
  }
  return static_cast<size_t>(h ^ (h >> 32));
}

// The queue owns a combined state until next() pops it, so this frees just the ones left over when
// determine() gives up early.
StateSetTranslator::~StateSetTranslator() {
  for (auto& entry : queue_) delete entry.first;
}

// The empty set gets a combined state too. It has no members, so its default set is empty again
// and maps back to itself: a dead state that loops forever.
bool StateSetTranslator::request(const StateSet& set) {
  if (set.count() == 1) return true;
  std::vector<State*> key(set.begin(), set.end());
  if (map_.count(key)) return true;
  // Tested after the lookup, so sets already mapped still succeed once the bound is reached.
  if (made_ >= kMaxDeterminedStates) return false;
  std::unique_ptr<State> combined(new State());
  StateSet members = set.clone();
  map_.emplace(std::move(key), combined.get());
  queue_.emplace_back(combined.get(), std::move(members));
  combined.release();
  ++made_;
  return true;
}

State* StateSetTranslator::image(const StateSet& set) const {
  if (set.count() == 1) return set[0];
  std::vector<State*> key(set.begin(), set.end());
  // at() throws for an unknown key, so every set must have gone through request() before replace()
  // is called.
  return map_.at(key);
}

void StateSetTranslator::replace(StateSet& set) const {
  State* s = image(set);
  set.assign(s);
}

bool StateSetTranslator::next(State*& combined, StateSet& members) {
  if (queue_.empty()) return false;
  combined = queue_.front().first;
  members = std::move(queue_.front().second);
  queue_.pop_front();
  return true;
}

void Pruner::prune(NFA* nfa) {
  VectorList<State*>& states = nfa->states;
  if (states.empty()) return;
  for (State* s : states) s->scratch = 0;
  std::vector<State*> todo;
  states[0]->scratch = 1;
  // States are marked when pushed, not when popped, so cycles end and each state enters the list
  // once.
  todo.push_back(states[0]);
  auto reach = [&todo](const StateSet& set) {
    for (State* t : set) {
      if (t->scratch == 0) {
        t->scratch = 1;
        todo.push_back(t);
      }
    }
  };
  while (!todo.empty()) {
    State* s = todo.back();
    todo.pop_back();
    reach(s->defaults);
    for (const Transition& t : s->transitions) reach(t.targets);
  }
  uint32_t kept = 0;
  const uint32_t n = states.count();
  for (uint32_t i = 0; i < n; ++i) {
    State* s = states[i];
    // A deleted state leaves no dangling pointer behind, because everything a kept state leads to
    // was reached as well. The start state is marked first and so stays at index 0.
    if (s->scratch == 0) {
      delete s;
      continue;
    }
    states[kept++] = s;
  }
  states.truncate(kept);
  nfa->recount();
}

// Removes from every set the states from which no accepting state can be
// reached. They add nothing to what a set accepts, and every basic automaton
// brings a dead state of its own that would otherwise ride along in the
// combined states and multiply them.
void Determiner::drop_fruitless() {
  VectorList<State*>& states = nfa_->states;
  const uint32_t n = states.count();
  for (uint32_t i = 0; i < n; ++i) states[i]->scratch = i;
  // Predecessors in compressed rows: those of t lie in preds from first[t] up to first[t + 1].
  // With edges 0-1, 0-2 and 1-2 the counts 0, 0, 1, 2 sum to 0, 0, 1, 3, so state 2 owns places 1
  // and 2.
  std::vector<uint32_t> first(n + 1, 0), preds;
  auto each_target = [&states](uint32_t s, auto&& fn) {
    const State* st = states[s];
    for (const State* t : st->defaults) fn(t->scratch);
    for (const Transition& tr : st->transitions) {
      for (const State* t : tr.targets) fn(t->scratch);
    }
  };
  for (uint32_t s = 0; s < n; ++s) each_target(s, [&first](uint32_t t) { ++first[t + 1]; });
  for (uint32_t i = 0; i < n; ++i) first[i + 1] += first[i];
  preds.resize(first[n]);
  std::vector<uint32_t> fill(first.begin(), first.end() - 1);
  for (uint32_t s = 0; s < n; ++s) {
    each_target(s, [&](uint32_t t) { preds[fill[t]++] = s; });
  }
  std::vector<char> fruitful(n, 0);
  std::vector<uint32_t> todo;
  for (uint32_t s = 0; s < n; ++s) {
    if (states[s]->accepting) {
      fruitful[s] = 1;
      todo.push_back(s);
    }
  }
  // Walks backwards from the accepting states; whatever is not marked at the end cannot lead to
  // acceptance.
  while (!todo.empty()) {
    const uint32_t s = todo.back();
    todo.pop_back();
    for (uint32_t i = first[s]; i < first[s + 1]; ++i) {
      if (!fruitful[preds[i]]) {
        fruitful[preds[i]] = 1;
        todo.push_back(preds[i]);
      }
    }
  }
  auto keep = [&fruitful](const State* t) { return fruitful[t->scratch] != 0; };
  for (State* s : states) {
    s->defaults.keep_only(keep);
    // A transition whose set becomes empty must stay, since it keeps its symbol from falling
    // through to the defaults.
    for (Transition& t : s->transitions) t.targets.keep_only(keep);
  }
  nfa_->recount();
}

namespace {

// The combined state of a set: what add_transitions of every member in turn
// gives (per symbol the union of each member's own targets, or its defaults
// where it has none), built in one pass over the members instead of
// rebuilding the growing sets once per member.
void Combine(State* c, const StateSet& members) {
  std::vector<Symbol> symbols;
  for (const State* m : members) {
    c->accepting = c->accepting || m->accepting;
    for (const Transition& t : m->transitions) symbols.push_back(t.symbol);
  }
  std::sort(symbols.begin(), symbols.end());
  symbols.erase(std::unique(symbols.begin(), symbols.end()), symbols.end());
  const uint32_t k = members.count();
  // One cursor per member replaces a search per symbol. This relies on each member's transitions
  // being in the same ascending symbol order as the merged list.
  std::vector<uint32_t> cursor(k, 0);
  std::vector<State*> gathered;
  auto as_set = [&gathered]() {
    // Sorting by id puts duplicates side by side and gives equal sets the same sequence, which the
    // translator's key comparison needs.
    std::sort(gathered.begin(), gathered.end(),
              [](const State* a, const State* b) { return a->id() < b->id(); });
    StateSet set;
    for (size_t i = 0; i < gathered.size(); ++i) {
      if (i == 0 || gathered[i] != gathered[i - 1]) set.add(gathered[i]);
    }
    gathered.clear();
    return set;
  };
  c->transitions.adapt_capacity(static_cast<uint32_t>(symbols.size()));
  for (const Symbol& sym : symbols) {
    for (uint32_t i = 0; i < k; ++i) {
      const State* m = members[i];
      const StateSet* from = &m->defaults;
      if (cursor[i] < m->transitions.count() && m->transitions[cursor[i]].symbol == sym) {
        from = &m->transitions[cursor[i]].targets;
        ++cursor[i];
      }
      gathered.insert(gathered.end(), from->begin(), from->end());
    }
    c->transitions.add(Transition(sym, as_set()));
  }
  for (const State* m : members) gathered.insert(gathered.end(), m->defaults.begin(), m->defaults.end());
  c->defaults = as_set();
}

}  // namespace

bool Determiner::determine() {
  VectorList<State*>& states = nfa_->states;
  drop_fruitless();
  for (State* s : states) {
    if (!translator_.request(s->defaults)) return false;
    for (const Transition& t : s->transitions) {
      if (!translator_.request(t.targets)) return false;
    }
  }
  size_t weight = nfa_->weight();
  State* combined;
  StateSet members;
  while (translator_.next(combined, members)) {
    // Holds the state while add() may throw, as the queue no longer owns it.
    std::unique_ptr<State> hold(combined);
    states.add(combined);  // owned by the automaton from here on
    hold.release();
    Combine(combined, members);
    weight += combined->weight();
    if (weight > kMaxConvertWeight) return false;
    if (!translator_.request(combined->defaults)) return false;
    for (const Transition& t : combined->transitions) {
      if (!translator_.request(t.targets)) return false;
    }
  }
  // Replacement waits until the queue is empty, because Combine() reads the members' original
  // sets. Replacing earlier would mix combined states into later unions.
  for (State* s : states) {
    translator_.replace(s->defaults);
    for (Transition& t : s->transitions) translator_.replace(t.targets);
  }
  pruner_.prune(nfa_);
  return true;
}

bool Determiner::prepare_nfa() {
  if (nfa_ == nullptr || nfa_->states.empty()) {
    SetError(kCodeRefused);
    return false;
  }
  nfa_->recount();
  // An automaton already over the weight bound is refused before the construction starts.
  if (nfa_->weight() > kMaxConvertWeight || !determine()) {
    SetError(kCodeRefused);
    return false;
  }
  // The minimizer looks at just the first member of each set, so it depends on determine() having
  // reduced them all to one state.
  Minimizer minimizer(&nfa_->states);
  minimizer.minimize();
  pruner_.prune(nfa_);
  return true;
}

}  // namespace RegExp
}  // namespace kuvcore
