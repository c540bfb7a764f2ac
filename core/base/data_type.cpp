// Names of the data types, as written into backups.
#include "core/base/data_type.h"

namespace kuvcore {

const wchar_t* const _type_names[kDataTypeCount] = {
    L"null", L"int", L"string", L"double", L"bool", L"timestamp", L"long", L"text", L"oid",
};

}  // namespace kuvcore
