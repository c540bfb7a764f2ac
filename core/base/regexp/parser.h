// Pattern syntax: extended regular expressions over wide characters, read
// into a syntax tree. Every text is accepted except one over the bounds of
// limits.h (nesting, repetition count, tree size, bracket size).
#ifndef KUVCORE_BASE_REGEXP_PARSER_H_
#define KUVCORE_BASE_REGEXP_PARSER_H_

#include "core/base/regexp/ast.h"

namespace kuvcore {
namespace RegExp {

class Parser {
 public:
  // The tree (owned by the caller) of the expression that starts at
  // position, or null when it is empty; position is left on the terminating
  // zero or on the ")" where parsing stopped.
  // A refused pattern also gives null, with errno set (20 over a bound, 36
  // when memory runs out) and position on the character that started the
  // refused construct, never on the terminator: a caller that requires the
  // whole text to be read refuses it like an unbalanced ")".
  static AST* parse_ERE(const wchar_t* pattern, int& position);

  // The bracket expression that starts at position (just behind the "["): a
  // kind-3 node, position left behind the closing "]" or on the terminating
  // zero. Null with errno 20 when it holds more than kMaxBracketSize code
  // points (position then on its first character), 36 when memory runs out.
  static AST* parse_BE(const wchar_t* pattern, int& position);
};

}  // namespace RegExp
}  // namespace kuvcore

#endif  // KUVCORE_BASE_REGEXP_PARSER_H_
