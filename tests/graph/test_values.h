// Values of the graph tests, made in one expression.
#ifndef KUVCORE_TESTS_GRAPH_TEST_VALUES_H_
#define KUVCORE_TESTS_GRAPH_TEST_VALUES_H_

#include <cstdint>

#include "core/base/value.h"

namespace kuvtest {

inline kuvcore::Value Int(int32_t v) {
  kuvcore::Value x;
  x.SetInt(v);
  return x;
}
inline kuvcore::Value Long(int64_t v) {
  kuvcore::Value x;
  x.SetLong(v);
  return x;
}
inline kuvcore::Value Dbl(double v) {
  kuvcore::Value x;
  x.SetDouble(v);
  return x;
}
inline kuvcore::Value Str(const wchar_t* v) {
  kuvcore::Value x;
  x.SetString(v);
  return x;
}

// A value of an integral data type from its bits: int, bool, timestamp,
// oid, and long for every other type.
inline kuvcore::Value Of(kuvcore::DataType type, int64_t bits) {
  kuvcore::Value v;
  switch (type) {
    case kuvcore::kIntType:
      v.SetInt(static_cast<int32_t>(bits));
      break;
    case kuvcore::kBoolType:
      v.SetBool(bits != 0);
      break;
    case kuvcore::kTimestampType:
      v.SetTimestampMillis(bits);
      break;
    case kuvcore::kOidType:
      v.SetOid(static_cast<uint64_t>(bits));
      break;
    default:
      v.SetLong(bits);
      break;
  }
  return v;
}

}  // namespace kuvtest

#endif  // KUVCORE_TESTS_GRAPH_TEST_VALUES_H_
