// DataType: the codes of the typed value, shared by every layer and by the
// Java side, which passes the same numbers. The names are part of the backup
// format: an attribute's data type is written as its name and read back by
// comparing with these names.
#ifndef KUVCORE_BASE_DATA_TYPE_H_
#define KUVCORE_BASE_DATA_TYPE_H_

#include <cstdint>

namespace kuvcore {

enum DataType : int32_t {
  kNullType = 0,
  kIntType = 1,        // signed 32-bit integer
  kStringType = 2,     // owned wide string
  kDoubleType = 3,     // 64-bit IEEE floating point
  kBoolType = 4,       // one byte, 0 or 1
  kTimestampType = 5,  // signed 64-bit milliseconds since the epoch
  kLongType = 6,       // signed 64-bit integer
  kTextType = 7,       // TextStream*, not owned
  kOidType = 8,        // unsigned 64-bit object identifier
};

constexpr int kDataTypeCount = 9;

// "null", "int", "string", "double", "bool", "timestamp", "long", "text",
// "oid", indexed by code.
extern const wchar_t* const _type_names[kDataTypeCount];

inline bool IsValidDataType(int32_t code) { return code >= 0 && code < kDataTypeCount; }

}  // namespace kuvcore

#endif  // KUVCORE_BASE_DATA_TYPE_H_
