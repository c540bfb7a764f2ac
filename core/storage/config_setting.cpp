// One setting of a configuration part: loading by key and the printed form.
#include "core/storage/config_setting.h"

#include <climits>
#include <cstdio>

#include "core/base/properties.h"

namespace kuvcore {
namespace setting {

int32_t LoadInt(const Properties& props, const wchar_t* key, int32_t current) {
  int32_t v = props.GetInt(key, current);
  return v == INT32_MIN ? current : v;  // INT32_MIN: the text was not a number
}

uint32_t LoadUnsigned(const Properties& props, const wchar_t* key, uint32_t current) {
  int32_t v = props.GetInt(key, static_cast<int32_t>(current));
  return v < 0 ? current : static_cast<uint32_t>(v);
}

void PutText(std::ostream& out, const wchar_t* text) {
  for (const wchar_t* p = text; *p; ++p) out.put(static_cast<char>(*p & 0xFF));
}

namespace {
// snprintf: no stream locale may group the digits.
template <class T>
void PutNumber(std::ostream& out, const wchar_t* key, const char* format, T value, const char* unit) {
  char num[16];
  std::snprintf(num, sizeof num, format, value);
  PutText(out, key);
  out << num << unit;
}
}  // namespace

void Put(std::ostream& out, const wchar_t* key, uint32_t value, const char* unit) {
  PutNumber(out, key, "=%u", static_cast<unsigned>(value), unit);
}

void Put(std::ostream& out, const wchar_t* key, int32_t value, const char* unit) {
  PutNumber(out, key, "=%d", static_cast<int>(value), unit);
}

}  // namespace setting
}  // namespace kuvcore
