// Reading patterns into syntax trees. Alternatives are gathered in a loop and
// only parentheses recurse, to a bounded depth.
#include "core/base/regexp/parser.h"

#include <algorithm>
#include <memory>
#include <new>
#include <utility>
#include <vector>
#include <wctype.h>

#include "core/base/regexp/limits.h"

namespace kuvcore {
namespace RegExp {

namespace {

using Tree = std::unique_ptr<AST>;

// Thrown inside the reader when a bound is passed; at names the character
// that started the refused construct.
struct Refusal {
  int at;
};

class Reader {
 public:
  Reader(const wchar_t* pattern, int position)
      : p_(pattern), pos_(position), mark_(position), nodes_(0) {}

  int position() const { return pos_; }

  // An alternation of sequences, up to the end or a ")" (not consumed).
  Tree expression(int depth) {
    std::vector<Tree> alternatives;
    Tree tree;
    for (;;) {
      const wchar_t c = p_[pos_];
      if (c == 0 || c == L')') break;
      const int start = pos_;
      mark_ = start;
      Tree e;
      switch (c) {
        case L'\\':
          ++pos_;
          if (p_[pos_] == 0) continue;  // a trailing backslash adds nothing
          e = character(p_[pos_]);
          ++pos_;
          break;
        case L'.': {
          ++pos_;
          e = node(AST::kBracket);
          e->bracket = new Bracket();
          e->bracket->negated = true;
          e->bracket->add(L'\n', L'\n');
          break;
        }
        case L'[':
          ++pos_;
          e = bracket(start);
          break;
        case L'(': {
          if (depth >= kMaxNesting) throw Refusal{start};
          ++pos_;
          Tree inner = expression(depth + 1);
          if (p_[pos_] == L')') ++pos_;
          mark_ = start;
          if (!inner) continue;  // an empty group adds nothing
          if (inner->kind == AST::kAlternation || inner->kind == AST::kConcatenation) {
            Tree g = node(AST::kGroup);
            g->left = inner.release();
            inner = std::move(g);
          }
          e = std::move(inner);
          break;
        }
        case L'|':
          ++pos_;
          if (tree) alternatives.push_back(std::move(tree));  // empty ones drop
          continue;
        case L'^':
          ++pos_;
          e = node(AST::kBegin);
          break;
        case L'$':
          ++pos_;
          e = node(AST::kEnd);
          break;
        case L'*':
        case L'+':
        case L'?':
        case L'{':
          repetition(tree);
          continue;
        default:
          ++pos_;
          e = character(c);
          break;
      }
      if (tree) {
        Tree cat = node(AST::kConcatenation);
        cat->left = tree.release();
        cat->right = e.release();
        tree = std::move(cat);
      } else {
        tree = std::move(e);
      }
    }
    if (tree) alternatives.push_back(std::move(tree));
    if (alternatives.empty()) return nullptr;
    // a|b|c is a|(b|c): alternation takes everything to its right.
    Tree result = std::move(alternatives.back());
    for (size_t i = alternatives.size() - 1; i-- > 0;) {
      Tree alt = node(AST::kAlternation);
      alt->left = alternatives[i].release();
      alt->right = result.release();
      result = std::move(alt);
    }
    return result;
  }

  // Behind the "[" (start is the position of the "[", or of the first
  // character when called directly).
  Tree bracket(int start) {
    Tree n = node(AST::kBracket);
    n->bracket = new Bracket();
    if (p_[pos_] == L'^') {
      n->bracket->negated = true;
      ++pos_;
    }
    std::vector<std::pair<int32_t, int32_t>> ranges;
    for (;;) {
      const wchar_t c = p_[pos_];
      if (c == 0) break;  // unterminated: ends with the text
      if (c == L']') {
        ++pos_;
        break;
      }
      if (c == L'[' && (p_[pos_ + 1] == L'.' || p_[pos_ + 1] == L':' || p_[pos_ + 1] == L'=')) {
        // A class, collating or equivalence name adds nothing.
        pos_ += 2;
        while (p_[pos_] != 0 && iswalpha(static_cast<wint_t>(p_[pos_]))) ++pos_;
        for (int i = 0; i < 2 && p_[pos_] != 0; ++i) ++pos_;
        continue;
      }
      int32_t member;
      if (c == L'\\') {
        ++pos_;
        member = static_cast<int32_t>(p_[pos_]);  // U+0000 at the very end
        if (p_[pos_] != 0) ++pos_;
      } else {
        member = static_cast<int32_t>(c);
        ++pos_;
      }
      if (p_[pos_] == L'-') {
        // A range end that would lie past the text is the terminator itself:
        // below every member, so the range adds nothing.
        int q = pos_ + 1;
        if (p_[q] == L'\\') ++q;
        const int32_t last = static_cast<int32_t>(p_[q]);
        if (p_[q] != 0) ++q;
        pos_ = q;
        if (last >= member) ranges.emplace_back(member, last);
        continue;
      }
      ranges.emplace_back(member, member);
    }
    std::sort(ranges.begin(), ranges.end());
    std::vector<std::pair<int32_t, int32_t>> merged;
    uint64_t total = 0;
    for (const auto& r : ranges) {
      if (!merged.empty() && static_cast<int64_t>(r.first) <= static_cast<int64_t>(merged.back().second) + 1) {
        merged.back().second = std::max(merged.back().second, r.second);
      } else {
        merged.push_back(r);
      }
    }
    for (const auto& r : merged) total += static_cast<uint64_t>(static_cast<int64_t>(r.second) - r.first + 1);
    if (total > kMaxBracketSize) throw Refusal{start};
    n->bracket->code_points.adapt_capacity(static_cast<uint32_t>(total));
    for (const auto& r : merged) n->bracket->add(r.first, r.second);
    return n;
  }

 private:
  Tree node(int kind) {
    if (++nodes_ > kMaxTreeNodes) throw Refusal{mark_};
    return Tree(new AST(kind));
  }

  Tree character(wchar_t c) {
    Tree n = node(AST::kCharacter);
    n->code_point = c;
    return n;
  }

  // A run of decimal digits; 0 when there is none.
  int count(int start) {
    int value = 0;
    while (p_[pos_] >= L'0' && p_[pos_] <= L'9') {
      value = std::min(value * 10 + static_cast<int>(p_[pos_] - L'0'), kMaxRepeat + 1);
      ++pos_;
    }
    if (value > kMaxRepeat) throw Refusal{start};
    return value;
  }

  // "*", "+", "?" or "{m,n}" applied to the last element. With nothing
  // before it the operator is read and ignored.
  void repetition(Tree& tree) {
    const int start = pos_;
    const wchar_t op = p_[pos_++];
    int minimum = 0, maximum = 0;
    if (op == L'+') {
      minimum = 1;
    } else if (op == L'?') {
      maximum = 1;
    } else if (op == L'{') {
      minimum = count(start);
      if (p_[pos_] == L',') {
        ++pos_;
        maximum = count(start);
      } else {
        maximum = minimum;
      }
      if (p_[pos_] == L'}') ++pos_;
    }
    if (!tree) return;
    Tree rep = node(AST::kRepetition);
    rep->minimum = minimum;
    rep->maximum = maximum;
    if (tree->kind == AST::kConcatenation || tree->kind == AST::kAlternation) {
      rep->left = tree->right;
      tree->right = rep.release();
    } else {
      rep->left = tree.release();
      tree = std::move(rep);
    }
  }

  const wchar_t* p_;
  int pos_;
  int mark_;  // start of the element being read
  uint32_t nodes_;
};

// Runs one read from position with the refusal and memory handling that
// both entry points share.
template <typename Read>
AST* Run(const wchar_t* pattern, int& position, Read read) {
  if (pattern == nullptr) {
    SetError(kCodeNullPointer);
    return nullptr;
  }
  if (position < 0) {
    SetError(kCodeRefused);
    return nullptr;
  }
  Reader reader(pattern, position);
  try {
    Tree tree = read(reader, position);
    position = reader.position();
    return tree.release();
  } catch (const Refusal& r) {
    position = r.at;
    SetError(kCodeRefused);
  } catch (const std::bad_alloc&) {
    SetError(kCodeNoMemory);  // position stays where parsing began
  }
  return nullptr;
}

}  // namespace

AST* Parser::parse_ERE(const wchar_t* pattern, int& position) {
  return Run(pattern, position, [](Reader& r, int) { return r.expression(0); });
}

AST* Parser::parse_BE(const wchar_t* pattern, int& position) {
  return Run(pattern, position, [](Reader& r, int start) { return r.bracket(start); });
}

}  // namespace RegExp
}  // namespace kuvcore
