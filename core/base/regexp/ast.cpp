// Syntax tree nodes and their translation into automata.
#include "core/base/regexp/ast.h"

#include <memory>
#include <new>
#include <vector>

namespace kuvcore {
namespace RegExp {

AST::AST(int k)
    : kind(k), left(nullptr), right(nullptr), bracket(nullptr), code_point(0), minimum(0), maximum(0) {}

AST::~AST() {
  delete bracket;
  // Flatten the subtrees by rotation: constant stack and no allocation,
  // whatever the depth.
  AST* n = left;
  if (right) {
    if (n) {
      AST* t = n;
      while (t->right) t = t->right;
      t->right = right;
    } else {
      n = right;
    }
  }
  left = right = nullptr;
  while (n) {
    if (n->left) {
      AST* l = n->left;
      n->left = l->right;
      l->right = n;
      n = l;
    } else {
      AST* next = n->right;
      n->right = nullptr;
      delete n;
      n = next;
    }
  }
}

AST* AST::character(wchar_t c) {
  AST* node = new AST(kCharacter);
  node->code_point = c;
  return node;
}

AST* AST::binary(int k, AST* l, AST* r) {
  AST* node = new AST(k);
  node->left = l;
  node->right = r;
  return node;
}

AST* AST::unary(int k, AST* operand) {
  AST* node = new AST(k);
  node->left = operand;
  return node;
}

namespace {

using Owned = std::unique_ptr<NFA>;

// Leaves become basic automata.
NFA* Leaf(const AST* node) {
  switch (node->kind) {
    case AST::kBegin:
      return NFA::make_symbol(Symbol::Begin());
    case AST::kEnd:
      return NFA::make_symbol(Symbol::End());
    case AST::kCharacter: {
      Bracket b;
      b.add(static_cast<int32_t>(node->code_point), static_cast<int32_t>(node->code_point));
      return NFA::make_bracket(b);
    }
    case AST::kBracket:
      if (node->bracket == nullptr) return NFA::make_bracket(Bracket());
      return NFA::make_bracket(*node->bracket);
    default:
      return NFA::make_empty();
  }
}

// The left start takes the right start's transitions; the right start is
// dropped (nothing leads into a start state) and its other states move over.
bool Alternate(NFA* l, NFA* r) {
  State* rs = r->start();
  l->merge_into(0, rs);
  l->take_states(r, true);
  r->states[0] = nullptr;
  delete rs;
  return l->weight() <= kMaxWeight;
}

// A{m,M}: R, a copy of A (looping back through its start when there is no
// upper bound), then while k = max(m, M) > 1 steps down, a fresh copy of A
// in front of R, R's start made accepting first when the new k is at least
// m. The copies are joined from the back in place and put in order once.
NFA* Repeat(Owned a, int m, int big_m) {
  Owned r(a->copy());
  if (big_m == 0) {
    State* start = r->start();
    const std::vector<uint32_t> accepting = r->accepting_index();
    for (uint32_t i : accepting) {
      if (!r->states[i]->accepting) continue;
      r->merge_into(i, start);
      if (r->weight() > kMaxWeight) return nullptr;
    }
  }
  int k = m > big_m ? m : big_m;
  std::vector<Owned> front;  // the copies, the latest (outermost) last
  size_t total = r->weight();
  State* next = r->start();
  while (k > 1) {
    --k;
    if (k >= m) next->accepting = true;  // indexed below, see set_accepting
    Owned c(a->copy());
    for (uint32_t i : std::vector<uint32_t>(c->accepting_index())) {
      State* s = c->states[i];
      if (!s->accepting) continue;
      s->accepting = next->accepting;
      c->merge_into(i, next);
      if (total + c->weight() > kMaxWeight) return nullptr;
    }
    total += c->weight();
    if (total > kMaxWeight) return nullptr;
    next = c->start();
    front.push_back(std::move(c));
  }
  if (m == 0) next->accepting = true;
  // Put the copies in order, outermost first, and refresh the index.
  Owned out;
  if (front.empty()) {
    out = std::move(r);
  } else {
    out = std::move(front.back());
    front.pop_back();
    while (!front.empty()) {
      out->take_states(front.back().get(), false);
      front.pop_back();
    }
    out->take_states(r.get(), false);
  }
  out->recount();
  return out.release();
}

struct Frame {
  const AST* node;
  bool combine;
};

NFA* Build(const AST* root) {
  std::vector<Frame> todo;
  std::vector<Owned> done;
  todo.push_back({root, false});
  while (!todo.empty()) {
    Frame f = todo.back();
    todo.pop_back();
    const AST* n = f.node;
    if (n == nullptr) {
      done.emplace_back(NFA::make_empty());
      continue;
    }
    if (!f.combine) {
      switch (n->kind) {
        case AST::kAlternation:
        case AST::kConcatenation:
          todo.push_back({n, true});
          todo.push_back({n->right, false});
          todo.push_back({n->left, false});
          break;
        case AST::kRepetition:
          todo.push_back({n, true});
          todo.push_back({n->left, false});
          break;
        case AST::kGroup:
          todo.push_back({n->left, false});
          break;
        default:
          done.emplace_back(Leaf(n));
          break;
      }
      continue;
    }
    if (n->kind == AST::kRepetition) {
      Owned a = std::move(done.back());
      done.pop_back();
      NFA* r = Repeat(std::move(a), n->minimum, n->maximum);
      if (r == nullptr) return nullptr;
      done.emplace_back(r);
      continue;
    }
    Owned right = std::move(done.back());
    done.pop_back();
    NFA* l = done.back().get();
    bool fits = n->kind == AST::kAlternation ? Alternate(l, right.get())
                                             : l->join(right.get(), kMaxWeight);
    if (!fits) return nullptr;
  }
  return done.back().release();
}

}  // namespace

NFA* AST::build() const {
  try {
    NFA* nfa = Build(this);
    if (nfa == nullptr) SetError(kCodeRefused);
    return nfa;
  } catch (const std::bad_alloc&) {
    SetError(kCodeNoMemory);
    return nullptr;
  }
}

NFA* AST::build_expression(const AST* tree) {
  if (tree) return tree->build();
  return NFA::accept_empty();
}

}  // namespace RegExp
}  // namespace kuvcore
