// A set of code points read by one transition step: the members of a
// bracket expression, a single character or the any-character ".".
#ifndef KUVCORE_BASE_REGEXP_BRACKET_H_
#define KUVCORE_BASE_REGEXP_BRACKET_H_

#include <cstdint>

#include "core/base/regexp/vector_list.h"

namespace kuvcore {
namespace RegExp {

class Bracket {
 public:
  Bracket() : negated(false) {}
  Bracket(Bracket&&) noexcept = default;
  Bracket& operator=(Bracket&&) noexcept = default;

  // Inserts every code point from..to (inclusive) not yet present, keeping
  // the order; a reversed range adds nothing. Throws std::bad_alloc.
  void add(int32_t from, int32_t to);
  bool contains(int32_t code_point) const;
  Bracket clone() const;

  bool negated;
  VectorList<int32_t> code_points;  // ascending, no duplicates
};

}  // namespace RegExp
}  // namespace kuvcore

#endif  // KUVCORE_BASE_REGEXP_BRACKET_H_
