// Partition refinement. Only the members whose successors changed block are
// looked at again, and a split moves every part but the largest, so long
// chains of states do not cost a pass over the whole automaton per split.
#include "core/base/regexp/minimizer.h"

#include <algorithm>
#include <memory>
#include <numeric>

namespace kuvcore {
namespace RegExp {

namespace {

inline uint32_t Target(const StateSet& set) { return set[0]->scratch; }

}  // namespace

// Where the state leads, by block: the default's block, then each own
// transition whose block differs from it. Two states agree on every symbol
// exactly when these are equal.
void Minimizer::signature(uint32_t s, std::vector<int64_t>& out) const {
  const State* st = (*states_)[s];
  const uint32_t def = block_[Target(st->defaults)];
  out.clear();
  out.push_back(def);
  for (const Transition& t : st->transitions) {
    const uint32_t b = block_[Target(t.targets)];
    if (b == def) continue;
    out.push_back(t.symbol.kind);
    out.push_back(t.symbol.code_point);
    out.push_back(b);
  }
}

void Minimizer::refine(uint32_t blocks) {
  const uint32_t n = states_->count();
  // Predecessors in compressed rows, one entry per (source, target) pair.
  std::vector<uint32_t> first(n + 1, 0), preds;
  std::vector<uint32_t> last_source(n, UINT32_MAX);
  auto each_target = [this](uint32_t s, auto&& fn) {
    const State* st = (*states_)[s];
    fn(Target(st->defaults));
    for (const Transition& t : st->transitions) fn(Target(t.targets));
  };
  for (uint32_t s = 0; s < n; ++s) {
    each_target(s, [&](uint32_t t) {
      if (last_source[t] != s) {
        last_source[t] = s;
        ++first[t + 1];
      }
    });
  }
  for (uint32_t i = 0; i < n; ++i) first[i + 1] += first[i];
  preds.resize(first[n]);
  std::vector<uint32_t> fill(first.begin(), first.end() - 1);
  std::fill(last_source.begin(), last_source.end(), UINT32_MAX);
  for (uint32_t s = 0; s < n; ++s) {
    each_target(s, [&](uint32_t t) {
      if (last_source[t] != s) {
        last_source[t] = s;
        preds[fill[t]++] = s;
      }
    });
  }

  // Blocks are ranges of one permutation of the states, so that moving a
  // state out of its block costs a swap.
  std::vector<uint32_t> elems(n), loc(n);
  std::vector<uint32_t> begin(blocks, 0), end(blocks, 0);
  {
    std::vector<uint32_t> size(blocks, 0);
    for (uint32_t s = 0; s < n; ++s) ++size[block_[s]];
    uint32_t at = 0;
    for (uint32_t b = 0; b < blocks; ++b) {
      begin[b] = end[b] = at;
      at += size[b];
    }
    for (uint32_t s = 0; s < n; ++s) {
      loc[s] = end[block_[s]]++;
      elems[loc[s]] = s;
    }
  }

  // A block's members agree, except those marked dirty: a state whose
  // successor changed block since its block was last made uniform.
  std::vector<char> dirty(n, 1);
  std::vector<std::vector<uint32_t>> dirty_of(blocks);
  for (uint32_t s = 0; s < n; ++s) dirty_of[block_[s]].push_back(s);
  std::vector<uint32_t> work;
  std::vector<char> queued(blocks, 1);
  for (uint32_t b = 0; b < blocks; ++b) work.push_back(b);

  std::vector<std::vector<int64_t>> sigs;
  std::vector<uint32_t> order;
  std::vector<uint32_t> moved;
  while (!work.empty()) {
    const uint32_t b = work.back();
    work.pop_back();
    queued[b] = 0;
    std::vector<uint32_t> d = std::move(dirty_of[b]);
    dirty_of[b].clear();
    const uint32_t size = end[b] - begin[b];
    const uint32_t clean = size - static_cast<uint32_t>(d.size());
    uint32_t rep = UINT32_MAX;  // a clean member: it stands for all of them
    if (clean > 0) {
      for (uint32_t i = begin[b]; i < end[b]; ++i) {
        if (!dirty[elems[i]]) {
          rep = elems[i];
          break;
        }
      }
    }
    auto settle = [&]() {
      for (uint32_t s : d) dirty[s] = 0;
    };
    if (size < 2) {
      settle();
      continue;
    }
    // Candidates: the dirty members, then the clean representative.
    const size_t m = d.size() + (rep != UINT32_MAX ? 1 : 0);
    sigs.resize(m);
    for (size_t i = 0; i < d.size(); ++i) signature(d[i], sigs[i]);
    if (rep != UINT32_MAX) signature(rep, sigs[d.size()]);
    bool uniform = true;
    for (size_t i = 1; i < m && uniform; ++i) uniform = sigs[i] == sigs[0];
    if (uniform) {
      settle();
      continue;
    }
    order.resize(m);
    std::iota(order.begin(), order.end(), 0u);
    std::sort(order.begin(), order.end(), [&sigs](uint32_t x, uint32_t y) {
      return sigs[x] != sigs[y] ? sigs[x] < sigs[y] : x < y;
    });
    // Groups of equal signature [from, to) in order; the clean group's size
    // counts every clean member.
    struct Group {
      size_t from, to;
      uint32_t size;
      bool clean;
    };
    std::vector<Group> groups;
    for (size_t i = 0; i < m; ++i) {
      if (i == 0 || sigs[order[i]] != sigs[order[i - 1]]) groups.push_back({i, i, 0, false});
      Group& g = groups.back();
      g.to = i + 1;
      if (order[i] == d.size()) {
        g.clean = true;
        g.size += clean;
      } else {
        ++g.size;
      }
    }
    // The largest group stays; every other moves to a block of its own, so
    // a state moves only into a block at most half as large as before.
    size_t keep = 0;
    for (size_t g = 1; g < groups.size(); ++g) {
      if (groups[g].size > groups[keep].size) keep = g;
    }
    moved.clear();
    for (size_t g = 0; g < groups.size(); ++g) {
      if (g == keep) continue;
      const uint32_t nb = static_cast<uint32_t>(begin.size());
      begin.push_back(end[b]);
      end.push_back(end[b]);
      dirty_of.emplace_back();
      queued.push_back(0);
      auto move_out = [&](uint32_t s) {
        // Swap s to the last place of b's range and give that place to nb.
        const uint32_t last = end[b] - 1;
        const uint32_t other = elems[last];
        elems[loc[s]] = other;
        loc[other] = loc[s];
        elems[last] = s;
        loc[s] = last;
        --end[b];
        --begin[nb];
        block_[s] = nb;
        moved.push_back(s);
      };
      if (groups[g].clean) {
        // The clean members are the ones not dirty in this block, plus the
        // dirty ones whose signature matched them.
        std::vector<uint32_t> take;
        for (uint32_t i = begin[b]; i < end[b]; ++i) {
          if (!dirty[elems[i]]) take.push_back(elems[i]);
        }
        for (size_t i = groups[g].from; i < groups[g].to; ++i) {
          if (order[i] != d.size()) take.push_back(d[order[i]]);
        }
        for (uint32_t s : take) move_out(s);
      } else {
        for (size_t i = groups[g].from; i < groups[g].to; ++i) move_out(d[order[i]]);
      }
    }
    settle();
    for (uint32_t s : moved) {
      for (uint32_t i = first[s]; i < first[s + 1]; ++i) {
        const uint32_t p = preds[i];
        if (dirty[p]) continue;
        dirty[p] = 1;
        const uint32_t pb = block_[p];
        dirty_of[pb].push_back(p);
        if (!queued[pb]) {
          queued[pb] = 1;
          work.push_back(pb);
        }
      }
    }
  }
}

void Minimizer::minimize() {
  VectorList<State*>& states = *states_;
  const uint32_t n = states.count();
  if (n == 0) return;
  for (uint32_t i = 0; i < n; ++i) states[i]->scratch = i;
  const bool start_accepts = states[0]->accepting;
  block_.assign(n, 0);
  bool split = false;
  for (uint32_t i = 0; i < n; ++i) {
    if (states[i]->accepting != start_accepts) {
      block_[i] = 1;
      split = true;
    }
  }

  VectorList<State*> fresh;
  if (!split) {
    // Every state accepts alike: one state looping on every symbol.
    std::unique_ptr<State> only(new State());
    only->accepting = start_accepts;
    only->defaults.add(only.get());
    fresh.add(only.get());
    only.release();
  } else {
    refine(2);
    // Number blocks by their first member, the start state's block first.
    uint32_t nb = 0;
    for (uint32_t b : block_) nb = std::max(nb, b + 1);
    std::vector<uint32_t> number(nb, UINT32_MAX);
    std::vector<uint32_t> rep;
    for (uint32_t i = 0; i < n; ++i) {
      uint32_t& num = number[block_[i]];
      if (num == UINT32_MAX) {
        num = static_cast<uint32_t>(rep.size());
        rep.push_back(i);
      }
    }
    try {
      for (uint32_t k = 0; k < rep.size(); ++k) {
        std::unique_ptr<State> s(new State());
        fresh.add(s.get());
        s.release();
      }
      for (uint32_t k = 0; k < rep.size(); ++k) {
        const State* old = states[rep[k]];
        State* s = fresh[k];
        s->accepting = old->accepting;
        s->defaults.add(fresh[number[block_[Target(old->defaults)]]]);
        s->transitions.adapt_capacity(old->transitions.count());
        for (const Transition& t : old->transitions) {
          StateSet to;
          to.add(fresh[number[block_[Target(t.targets)]]]);
          s->transitions.add(Transition(t.symbol, std::move(to)));
        }
        s->minimize();
      }
    } catch (...) {
      for (State* s : fresh) delete s;
      throw;
    }
  }
  for (State* s : states) delete s;
  states = std::move(fresh);
}

}  // namespace RegExp
}  // namespace kuvcore
