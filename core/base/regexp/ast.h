// Syntax tree of a pattern and its translation into an automaton. Trees can
// be deep (long concatenations, stacked repetitions), so deletion and
// building walk them without recursion.
#ifndef KUVCORE_BASE_REGEXP_AST_H_
#define KUVCORE_BASE_REGEXP_AST_H_

#include "core/base/regexp/bracket.h"
#include "core/base/regexp/nfa.h"

namespace kuvcore {
namespace RegExp {

class AST {
 public:
  enum Kind {
    kAlternation = 0,    // left | right
    kBegin = 1,          // "^"
    kEnd = 2,            // "$"
    kBracket = 3,        // bracket
    kConcatenation = 4,  // left right
    kCharacter = 5,      // code_point
    kRepetition = 6,     // left {minimum, maximum}; maximum 0 = no bound
    kGroup = 7,          // ( left )
  };

  explicit AST(int kind);
  ~AST();  // deletes the subtrees and the bracket
  AST(const AST&) = delete;
  AST& operator=(const AST&) = delete;

  static AST* character(wchar_t c);
  static AST* binary(int kind, AST* left, AST* right);
  static AST* unary(int kind, AST* operand);

  // A new automaton for the tree, or null with errno set: 20 when it would
  // pass kMaxWeight, 36 when memory runs out.
  NFA* build() const;
  // build() of a tree that may be null: no expression gives the automaton
  // that accepts the empty text, so a wrapped empty pattern matches anything.
  static NFA* build_expression(const AST* tree);

  int kind;
  AST* left;
  AST* right;
  Bracket* bracket;  // owned, kind 3
  wchar_t code_point;
  int minimum;
  int maximum;
};

}  // namespace RegExp
}  // namespace kuvcore

#endif  // KUVCORE_BASE_REGEXP_AST_H_
