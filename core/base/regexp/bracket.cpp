// Code point sets of brackets.
#include "core/base/regexp/bracket.h"

#include <algorithm>

namespace kuvcore {
namespace RegExp {

void Bracket::add(int32_t from, int32_t to) {
  if (to < from) return;
  const uint32_t n = code_points.count();
  if (n == 0 || code_points.last() < from) {
    // Ascending input, the common case: append.
    for (int64_t c = from; c <= to; ++c) code_points.add(static_cast<int32_t>(c));
    return;
  }
  // Merge the range with the present members in one pass.
  VectorList<int32_t> merged;
  uint32_t i = 0;
  while (i < n && code_points[i] < from) merged.add(code_points[i++]);
  for (int64_t c = from; c <= to; ++c) merged.add(static_cast<int32_t>(c));
  while (i < n && code_points[i] <= to) ++i;
  while (i < n) merged.add(code_points[i++]);
  code_points = std::move(merged);
}

bool Bracket::contains(int32_t code_point) const {
  const int32_t* e = code_points.end();
  const int32_t* it = std::lower_bound(code_points.begin(), e, code_point);
  return it != e && *it == code_point;
}

Bracket Bracket::clone() const {
  Bracket out;
  out.negated = negated;
  out.code_points.adapt_capacity(code_points.count());
  for (int32_t c : code_points) out.code_points.add(c);
  return out;
}

}  // namespace RegExp
}  // namespace kuvcore
