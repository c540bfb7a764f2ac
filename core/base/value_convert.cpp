// Value::ConvertTo and the member conversions of each source type. Numbers
// are parsed in the C locale; every range check runs before the conversion
// it guards, since converting an out-of-range double is undefined.
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cwchar>
#include <ctime>
#include <locale>
#include <new>
#include <sstream>
#include <string>

#include "core/base/error.h"
#include "core/base/platform.h"
#include "core/base/scoped_c_locale.h"
#include "core/base/value.h"

namespace kuvcore {

namespace {

constexpr double kTwo63 = 9223372036854775808.0;  // 2^63
constexpr double kTwo64 = 18446744073709551616.0;  // 2^64

// Base-10 signed 64-bit parse in the manner of wcstoll (leading blanks,
// optional sign, digits; no digits give 0; out of range gives the nearest
// limit), independent of the process locale. errno is left alone.
int64_t ParseLongLong(const wchar_t* s) {
  const int saved = errno;
  int64_t v;
  {
    ScopedCLocale c_locale;
    v = static_cast<int64_t>(std::wcstoll(s, nullptr, 10));
  }
  errno = saved;
  return v;
}

bool IsScanBlank(wchar_t c) {
  return c == L' ' || c == L'\t' || c == L'\n' || c == L'\v' || c == L'\f' || c == L'\r';
}

// Matches s against a format of "%d" directives, blanks and literal
// characters as the C library's scanf family does: a blank matches any run
// of white space (none included), a literal must match exactly, and "%d"
// skips white space and reads an optional sign and at least one digit.
// Numbers outside the int range take the nearest limit. Fields converted
// before a mismatch stay stored. Returns the number of fields converted.
int ScanInts(const wchar_t* s, const char* format, int* const* fields) {
  int converted = 0;
  for (const char* f = format; *f != 0; ++f) {
    if (*f == ' ') {
      while (IsScanBlank(*s)) ++s;
    } else if (f[0] == '%' && f[1] == 'd') {
      ++f;
      while (IsScanBlank(*s)) ++s;
      bool negative = false;
      if (*s == L'+' || *s == L'-') negative = (*s++ == L'-');
      if (*s < L'0' || *s > L'9') return converted;
      int64_t v = 0;
      for (; *s >= L'0' && *s <= L'9'; ++s) {
        if (v <= static_cast<int64_t>(INT_MAX) + 1) v = v * 10 + (*s - L'0');
      }
      if (negative) v = -v;
      if (v > INT_MAX) v = INT_MAX;
      if (v < INT_MIN) v = INT_MIN;
      *fields[converted++] = static_cast<int>(v);
    } else {
      if (static_cast<wchar_t>(static_cast<unsigned char>(*f)) != *s) return converted;
      ++s;
    }
  }
  return converted;
}

// The nearest double, rounded through memory: the 32-bit build converts
// 64-bit integers on the x87 unit, whose wider registers would otherwise
// keep a value that no double holds and make every exactness check pass.
template <typename T>
double RoundToDouble(T v) {
  volatile double d = static_cast<double>(v);
  return d;
}

bool FitsInt(int64_t v) { return v >= INT_MIN && v <= INT_MAX; }

// Local calendar fields to milliseconds since the epoch; false for instants
// before the epoch, fields the system cannot convert and numbers that do
// not fit.
bool LocalMillis(int year, int month, int day, int hour, int minute, int second, int millis,
                 int64_t* out) {
  const int64_t tm_year = static_cast<int64_t>(year) - 1900;
  const int64_t tm_mon = static_cast<int64_t>(month) - 1;
  if (!FitsInt(tm_year) || !FitsInt(tm_mon)) return false;
  struct tm tm = {};
  tm.tm_year = static_cast<int>(tm_year);
  tm.tm_mon = static_cast<int>(tm_mon);
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = minute;
  tm.tm_sec = second;
  tm.tm_isdst = -1;
  const int64_t seconds = Platform::MakeLocalTime(&tm);
  if (seconds < 0) return false;
  int64_t ms = 0;
  if (__builtin_mul_overflow(seconds, static_cast<int64_t>(1000), &ms)) return false;
  if (__builtin_add_overflow(ms, static_cast<int64_t>(millis), &ms)) return false;
  if (ms < 0) return false;
  *out = ms;
  return true;
}

// The timestamp forms a string may take, tried in order; the first that
// converts all its fields wins. A year of 99 or less is in 1970..2069.
// Returns 1 on success, 0 when no form matched, -1 when the instant is
// before the epoch or cannot be represented.
int ParseTimestamp(const wchar_t* s, int64_t* out) {
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0, millis = 0;
  int* const ymdhmsm[] = {&year, &month, &day, &hour, &minute, &second, &millis};
  int* const dmyhms[] = {&day, &month, &year, &hour, &minute, &second};
  if (ScanInts(s, "%d-%d-%d %d:%d:%d.%d", ymdhmsm) != 7 && ScanInts(s, "%d-%d-%d", ymdhmsm) != 3 &&
      ScanInts(s, "%d/%d/%d %d:%d:%d", dmyhms) != 6 && ScanInts(s, "%d/%d/%d", dmyhms) != 3) {
    return 0;
  }
  if (year <= 99) year += year > 69 ? 1900 : 2000;
  return LocalMillis(year, month, day, hour, minute, second, millis, out) ? 1 : -1;
}

// A narrow stream in the classic locale: messages print numbers the same
// way whatever locale the host installed.
struct MessageStream : std::ostringstream {
  MessageStream() { imbue(std::locale::classic()); }
};

}  // namespace

bool Value::FailConversion(unsigned code, const char* message) const {
  if (message != nullptr && IsLoggable(LogLevel::kSevere)) LogSevere(message);
  Error::Set(code);
  return false;
}

template <typename T>
bool Value::FailRange(const char* head, T number, const char* tail) const {
  if (IsLoggable(LogLevel::kSevere)) {
    try {
      MessageStream m;
      m << head << number << tail;
      LogSevere(m.str().c_str());
    } catch (const std::bad_alloc&) {
      // No memory for the text: the line is lost, the failure still reported.
    }
  }
  Error::Set(Error::kValueConversion);
  return false;
}

bool Value::ConvertTo(DataType target) {
  if (!IsValidDataType(target)) return Error::Fail(Error::kInvalidDataType);
  if (target == type_) return true;
  if (target == kNullType) {
    Release();
    return true;
  }
  switch (type_) {
    case kNullType:
      return FailConversion(Error::kNotSupported, "Value conversion from Null is not supported.");
    case kIntType:
      return ConvertIntTo(target);
    case kStringType:
      return ConvertStringTo(target);
    case kDoubleType:
      return ConvertDoubleTo(target);
    case kBoolType:
      return ConvertBoolTo(target);
    case kTimestampType:
      return ConvertTimestampTo(target);
    case kLongType:
      return ConvertLongTo(target);
    case kOidType:
      return ConvertOIDTo(target);
    default:
      return false;  // text: never converted, silently
  }
}

bool Value::BecomeTextForm() {
  String text;
  // No source type has an empty text form: empty means memory ran out.
  if (ToString(text).IsEmpty()) return Error::Fail(Error::kOutOfMemory);
  return BecomeString(text.c_str());
}

bool Value::ConvertIntTo(DataType target) {
  const int32_t v = payload_.i;
  switch (target) {
    case kStringType:
      return BecomeTextForm();
    case kDoubleType:
      SetDouble(static_cast<double>(v));
      return true;
    case kBoolType:
      SetBool(v != 0);
      return true;
    case kTimestampType:
      return FailConversion(Error::kNotSupported, "An integer Value can not be converted to timestamp.");
    case kLongType:
      SetLong(v);
      return true;
    case kOidType:
      SetOid(static_cast<uint64_t>(static_cast<int64_t>(v)));
      return true;
    default:
      return false;
  }
}

bool Value::ConvertDoubleTo(DataType target) {
  const double d = payload_.d;
  switch (target) {
    case kIntType:
      // Written so that NaN fails both comparisons.
      if (!(d >= -2147483648.0 && d <= 2147483647.0)) {
        return FailRange("The double Value (", d, ") is out of range for conversion to integer.");
      }
      SetInt(static_cast<int32_t>(d));
      return true;
    case kStringType:
      return BecomeTextForm();
    case kBoolType:
      SetBool(d != 0);
      return true;
    case kTimestampType:
      return FailConversion(Error::kNotSupported, "A double Value can not be converted to timestamp.");
    case kLongType:
      if (!(d >= -kTwo63 && d < kTwo63)) {
        return FailRange("The double Value (", d, ") is out of range for conversion to long.");
      }
      SetLong(static_cast<int64_t>(d));
      return true;
    default:
      return false;  // oid and text: silently refused
  }
}

bool Value::ConvertBoolTo(DataType target) {
  const bool b = payload_.b != 0;
  switch (target) {
    case kIntType:
      SetInt(b ? 1 : 0);
      return true;
    case kStringType:
      return BecomeTextForm();
    case kDoubleType:
      SetDouble(b ? 1.0 : 0.0);
      return true;
    case kTimestampType:
      return FailConversion(Error::kNotSupported, "A boolean Value can not be converted to timestamp.");
    case kLongType:
      SetLong(b ? 1 : 0);
      return true;
    case kOidType:
      SetOid(b ? 1 : 0);
      return true;
    default:
      return false;
  }
}

bool Value::ConvertTimestampTo(DataType target) {
  const int64_t ms = payload_.l;
  switch (target) {
    case kIntType:
      return FailConversion(Error::kNotSupported, "A timestamp Value can not be converted to integer.");
    case kStringType:
      return BecomeTextForm();
    case kDoubleType:
      return FailConversion(Error::kNotSupported, "A timestamp Value can not be converted to double.");
    case kBoolType:
      return FailConversion(Error::kNotSupported, "A timestamp Value can not be converted to boolean.");
    case kLongType:
      SetLong(ms);
      return true;
    case kOidType:
      SetOid(static_cast<uint64_t>(ms));
      return true;
    default:
      return false;
  }
}

bool Value::ConvertLongTo(DataType target) {
  const int64_t v = payload_.l;
  switch (target) {
    case kIntType:
      if (!FitsInt(v)) {
        return FailRange("The long Value (", static_cast<long long>(v),
                         ") is out of range for conversion to integer.");
      }
      SetInt(static_cast<int32_t>(v));
      return true;
    case kStringType:
      return BecomeTextForm();
    case kDoubleType: {
      // Exact only when the double converts back to the same long; the
      // nearest double of a long near 2^63 is 2^63 itself, outside the
      // range of the back conversion.
      const double d = RoundToDouble(v);
      if (!(d < kTwo63 && static_cast<int64_t>(d) == v)) {
        return FailRange("This long Value (", static_cast<long long>(v), ") can not be converted to double.");
      }
      SetDouble(d);
      return true;
    }
    case kBoolType:
      SetBool(v != 0);
      return true;
    case kTimestampType:
      return FailConversion(Error::kNotSupported, "A long Value can not be converted to timestamp.");
    case kOidType:
      SetOid(static_cast<uint64_t>(v));
      return true;
    default:
      return false;
  }
}

bool Value::ConvertOIDTo(DataType target) {
  const uint64_t v = payload_.oid;
  switch (target) {
    case kIntType:
      if (v > static_cast<uint64_t>(INT_MAX)) {
        return FailRange("The oid Value (", static_cast<unsigned long long>(v),
                         ") is out of range for conversion to integer.");
      }
      SetInt(static_cast<int32_t>(v));
      return true;
    case kStringType:
      return BecomeTextForm();
    case kDoubleType: {
      const double d = RoundToDouble(v);
      if (!(d < kTwo64 && static_cast<uint64_t>(d) == v)) {
        return FailRange("This oid Value (", static_cast<unsigned long long>(v),
                         ") can not be converted to double.");
      }
      SetDouble(d);
      return true;
    }
    case kBoolType:
      SetBool(v != 0);
      return true;
    case kTimestampType:
      return FailConversion(Error::kNotSupported, "An oid Value can not be converted to timestamp.");
    case kLongType:
      SetLong(static_cast<int64_t>(v));
      return true;
    default:
      return false;
  }
}

bool Value::ConvertStringTo(DataType target) {
  const String& s = *payload_.s;
  switch (target) {
    case kIntType: {
      // Clamped here: the C library's long is 32 bits on one build and 64
      // on the other.
      int64_t v = ParseLongLong(s.c_str());
      if (v > INT_MAX) v = INT_MAX;
      if (v < INT_MIN) v = INT_MIN;
      SetInt(static_cast<int32_t>(v));
      return true;
    }
    case kDoubleType: {
      // A decimal comma is accepted: the first "," reads as ".".
      String copy(s);
      if (copy.Length() != s.Length()) return Error::Fail(Error::kOutOfMemory);
      wchar_t* comma = std::wcschr(copy.Data(), L',');
      if (comma != nullptr) *comma = L'.';
      const int saved = errno;
      double d;
      {
        ScopedCLocale c_locale;
        d = std::wcstod(copy.c_str(), nullptr);
      }
      errno = saved;
      SetDouble(d);
      return true;
    }
    case kBoolType:
      SetBool(s == L"#TRUE#");
      return true;
    case kTimestampType: {
      int64_t ms = 0;
      const int r = ParseTimestamp(s.c_str(), &ms);
      if (r == 0) return false;  // no timestamp form: silently refused
      if (r < 0) {
        LogFormat(LogLevel::kSevere, L"Error converting the string Value \"%S\" to a timestamp.", s.c_str());
        return Error::Fail(Error::kValueConversion);
      }
      SetTimestampMillis(ms);
      return true;
    }
    case kLongType:
      SetLong(ParseLongLong(s.c_str()));
      return true;
    case kOidType:
      SetOid(static_cast<uint64_t>(ParseLongLong(s.c_str())));
      return true;
    default:
      return false;
  }
}

}  // namespace kuvcore
