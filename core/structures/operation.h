// Operation: the select operations on attribute values, shared with the
// graph and the Java side, which pass the same numbers.
#ifndef KUVCORE_STRUCTURES_OPERATION_H_
#define KUVCORE_STRUCTURES_OPERATION_H_

namespace kuvcore {

enum Operation : int {
  AnyValue = 0,  // every key (whole scans; not offered to callers)
  Less = 1,
  LessEqual = 2,
  Equal = 3,
  GreaterEqual = 4,
  Greater = 5,
  NotEqual = 6,
  Like = 7,  // the string key contains the pattern
  // 8 selects nothing
  Between = 9,  // first bound <= key <= second bound
  // 10 selects nothing
  LikeNoCase = 11,   // Like with both sides mapped to upper case
  RegExpMatch = 12,  // the string key contains a match of the expression
};

}  // namespace kuvcore

#endif  // KUVCORE_STRUCTURES_OPERATION_H_
