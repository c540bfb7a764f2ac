// Typed value: ownership, raw payload access, comparison and the two text
// forms. The conversions live in value_convert.cpp.
#include "core/base/value.h"

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <new>
#include <ostream>

#include "core/base/error.h"
#include "core/base/scoped_c_locale.h"
#include "core/base/utf8.h"

namespace kuvcore {

const char* const Value::LOGGER_NAME = "Value";

namespace {

// The text of a double: the integral part with "%.0f", then the fraction
// with "%.8f" and its trailing zeros removed (the point stays), so 1e-9
// gives "0.". A fraction that rounds up to 1 carries into the integral
// part; NaN and the infinities print once.
void FormatDouble(double d, String& out) {
  // NaN and the infinities are handled first because the steps below need a finite integral part
  // and a fraction made of digits.
  if (std::isnan(d)) {
    out = L"nan";
    return;
  }
  if (std::isinf(d)) {
    out = d < 0 ? L"-inf" : L"inf";
    return;
  }
  ScopedCLocale c_locale;
  double integral = 0;
  // Both parts carry the sign of d, so the fraction is printed through fabs and the minus comes
  // from the integral part alone: -0.5 splits into -0.0 and -0.5, prints "-0" and then ".5".
  const double fraction = std::modf(d, &integral);
  wchar_t decimals[16] = {0};
  if (fraction != 0) {
    std::swprintf(decimals, 16, L"%.8f", std::fabs(fraction));
    // Only a fraction rounded up starts with 1: 2.999999999 prints its fraction as "1.00000000",
    // so the integral part becomes 3.
    if (decimals[0] == L'1') {
      // Adding 1 to a value with a fraction is exact: |d| < 2^52.
      integral += std::signbit(d) ? -1.0 : 1.0;
      // An empty buffer keeps the append below from running, so a carried value prints without a
      // point.
      decimals[0] = 0;
    } else {
      // Stopping at two characters keeps "0." intact; 2.5 goes from "0.50000000" to "0.5" and ends
      // as "2.5".
      size_t n = std::wcslen(decimals);
      while (n > 2 && decimals[n - 1] == L'0') decimals[--n] = 0;
    }
  }
  out.Format(L"%.0f", integral);
  // decimals is "0.ddd": append from the point onward.
  if (decimals[0] != 0) out.Append(decimals + 1);
}

template <typename T>
int Order(T a, T b) {
  // Comparing instead of subtracting avoids overflow when the operands are far apart, such as the
  // smallest int against 1.
  return a < b ? -1 : (a > b ? 1 : 0);
}

}  // namespace

Value::Value() : LogProducer(LOGGER_NAME, LogMngr::Get(LOGGER_NAME)), type_(kNullType) {
  payload_.l = 0;
}

// Delegating to the default constructor first gives the assignment a null value to release. If
// copying a string runs out of memory, the new object stays null.
Value::Value(const Value& other) : Value() { *this = other; }

Value::Value(Value&& other) noexcept : Value() {
  payload_ = other.payload_;
  type_ = other.type_;
  // The source gives up its String here; otherwise both destructors would delete it.
  other.type_ = kNullType;
  other.payload_.l = 0;
}

Value& Value::operator=(const Value& other) {
  if (this == &other) return *this;
  if (other.type_ == kStringType) {
    // A string is duplicated, and the old value survives if that fails. Other payloads are copied
    // as they are, so two values can refer to the same text stream.
    BecomeString(other.payload_.s->c_str());
    return *this;
  }
  Release();
  payload_ = other.payload_;
  type_ = other.type_;
  return *this;
}

Value& Value::operator=(Value&& other) noexcept {
  // Without this test, Release would destroy the very payload about to be moved.
  if (this == &other) return *this;
  Release();
  payload_ = other.payload_;
  type_ = other.type_;
  other.type_ = kNullType;
  other.payload_.l = 0;
  return *this;
}

Value::~Value() { Release(); }

// Only a String is owned and deleted; a text stream is just forgotten. The zeroed payload makes a
// second call harmless and gives Clear its zero values.
void Value::Release() {
  if (type_ == kStringType) delete payload_.s;
  type_ = kNullType;
  payload_.l = 0;
}

void Value::AdoptString(String* s) {
  Release();
  payload_.s = s;
  type_ = kStringType;
}

// Builds the copy before the old value is released, so text may point into this value's own string
// and a failure leaves the value unchanged. The length test catches a String that did not take the
// whole text.
bool Value::BecomeString(const wchar_t* text) {
  String* s = new (std::nothrow) String(text);
  if (s == nullptr || (text != nullptr && s->Length() != std::wcslen(text))) {
    delete s;
    Error::Set(Error::kOutOfMemory);
    return false;
  }
  AdoptString(s);
  return true;
}

bool Value::Clear(DataType type) {
  if (!IsValidDataType(type)) std::abort();
  if (type == kStringType) {
    String* s = new (std::nothrow) String();
    if (s == nullptr) {
      // Unlike BecomeString, a failure here drops the old value and leaves null.
      Release();
      Error::Set(Error::kOutOfMemory);
      return false;
    }
    AdoptString(s);
    return true;
  }
  Release();
  type_ = type;
  return true;
}

void Value::SetInt(int32_t v) {
  // The payload members share storage, so a held String must be deleted before its pointer is
  // overwritten. The other setters follow the same order.
  Release();
  type_ = kIntType;
  payload_.i = v;
}

void Value::SetBool(bool v) {
  Release();
  type_ = kBoolType;
  payload_.b = v ? 1 : 0;
}

void Value::SetDouble(double v) {
  Release();
  type_ = kDoubleType;
  payload_.d = v;
}

void Value::SetLong(int64_t v) {
  Release();
  type_ = kLongType;
  payload_.l = v;
}

void Value::SetOid(uint64_t v) {
  Release();
  type_ = kOidType;
  payload_.oid = v;
}

void Value::SetTimestamp(const DateTime* t) { SetTimestampMillis(t != nullptr ? t->GetMilliseconds() : 0); }

void Value::SetTimestampMillis(int64_t ms) {
  Release();
  type_ = kTimestampType;
  payload_.l = ms;
}

// The stream stays the caller's: this value keeps the pointer and never deletes it.
void Value::SetTextStream(TextStream* stream) {
  Release();
  type_ = kTextType;
  payload_.t = stream;
}

// The type is not checked, so call this on a timestamp; a null value yields 0.
int64_t Value::GetTimestamp(DateTime* out) const {
  if (out != nullptr) out->SetMilliseconds(payload_.l);
  return payload_.l;
}

// A null pointer gives an empty string, not a null value.
bool Value::SetString(const wchar_t* text) { return BecomeString(text != nullptr ? text : L""); }

// Decodes into a temporary wide array that BecomeString copies. The stored text must already be
// well formed, since decoding has no end to check against; SetStoredString does that check for
// file data.
bool Value::SetString(const unsigned char* stored) {
  UTF8 text(stored);
  wchar_t* chars = text.Extract();
  if (chars == nullptr) return false;  // errno 36 from Extract
  const bool ok = BecomeString(chars);
  delete[] chars;
  return ok;
}

bool Value::SetStoredString(const unsigned char* stored, size_t avail) {
  if (stored == nullptr || UTF8::CheckedSize(stored, avail) < 0) {
    Error::Set(Error::kInvalidDatabaseFormat);
    return false;
  }
  return SetString(stored);
}

// The pointer leads into this value and holds only until it changes. A string's size is in bytes
// without the terminator: three characters give 12 where wchar_t takes 4. A text stream aborts.
const void* Value::GetBuffer(unsigned& size) const {
  switch (type_) {
    case kNullType:
      size = 0;
      return nullptr;
    case kIntType:
      size = 4;
      return &payload_.i;
    case kBoolType:
      size = 1;
      return &payload_.b;
    case kDoubleType:
    case kTimestampType:
    case kLongType:
    case kOidType:
      size = 8;
      return &payload_.l;
    case kStringType:
      size = payload_.s->Length() * static_cast<unsigned>(sizeof(wchar_t));
      return payload_.s->c_str();
    default:
      std::abort();
  }
}

bool Value::SetBuffer(DataType type, const void* bytes) {
  switch (type) {
    case kNullType:
      Release();
      return true;
    case kStringType:
      // No size is passed, so the characters must be zero-terminated. BecomeString sets the type
      // itself, hence the early return.
      return BecomeString(static_cast<const wchar_t*>(bytes));
    case kIntType:
      Release();
      std::memcpy(&payload_.i, bytes, 4);
      break;
    case kBoolType:
      Release();
      std::memcpy(&payload_.b, bytes, 1);
      break;
    case kDoubleType:
    case kTimestampType:
    case kLongType:
    case kOidType:
      Release();
      std::memcpy(&payload_.l, bytes, 8);
      break;
    default:
      std::abort();
  }
  type_ = type;
  return true;
}

// Except for strings, the other payload is read as this value's type, so both must match. Null
// values and text streams compare equal.
int Value::compare(const Value* other) const {
  switch (type_) {
    case kIntType:
      return Order(payload_.i, other->payload_.i);
    case kLongType:
    case kTimestampType:
      return Order(payload_.l, other->payload_.l);
    case kOidType:
      // Object ids compare unsigned, so one with the top bit set sorts after 1.
      return Order(payload_.oid, other->payload_.oid);
    case kBoolType:
      if (payload_.b == other->payload_.b) return 0;
      return payload_.b != 0 ? 1 : -1;
    case kDoubleType:
      if (payload_.d == other->payload_.d) return 0;
      return payload_.d > other->payload_.d ? 1 : -1;
    case kStringType: {
      // Another type holds no string to read: order by type code instead.
      if (other->type_ != kStringType) return Order<int>(type_, other->type_);
      const String& a = *payload_.s;
      const String& b = *other->payload_.s;
      const unsigned n = a.Length() < b.Length() ? a.Length() : b.Length();
      for (unsigned k = 0; k < n; ++k) {
        int c = Order(static_cast<uint32_t>(a[k]), static_cast<uint32_t>(b[k]));
        if (c != 0) return c;
      }
      // With the shared part equal, the shorter string comes first: "ab" before "abc".
      return Order(a.Length(), b.Length());
    }
    default:
      return 0;
  }
}

String& Value::ToString(String& out) const {
  switch (type_) {
    case kNullType:
      out = L"#NULL#";
      break;
    case kIntType:
      out.Format(L"%d", payload_.i);
      break;
    case kStringType:
      // When out is this value's own string it already holds the result, and assigning it from its
      // own buffer is avoided.
      if (&out != payload_.s) out = payload_.s->c_str();
      break;
    case kDoubleType:
      FormatDouble(payload_.d, out);
      break;
    case kBoolType:
      out = payload_.b != 0 ? L"#TRUE#" : L"#FALSE#";
      break;
    case kTimestampType:
      DateTime(payload_.l).FormatISODateTime(out);
      break;
    case kLongType:
      out.Format(L"%lld", static_cast<long long>(payload_.l));
      break;
    case kTextType:
      out.Format(L"##TEXTSTREAM(%p)##", static_cast<void*>(payload_.t));
      break;
    case kOidType:
      out.Format(L"%llx", static_cast<unsigned long long>(payload_.oid));
      break;
    default:
      std::abort();
  }
  return out;
}

// The output differs from ToString: an oid of 255 is "ff" there but 255 here under default stream
// flags, and a timestamp appears as raw milliseconds.
std::ostream& operator<<(std::ostream& os, const Value& v) {
  switch (v.type_) {
    case kNullType:
      os << "##NULL##";
      break;
    case kIntType:
      os << v.payload_.i;
      break;
    case kStringType:
      os << v.payload_.s->GetMBS().c_str();
      break;
    case kDoubleType:
      os << v.payload_.d;
      break;
    case kBoolType:
      os << (v.payload_.b != 0 ? "true" : "false");
      break;
    case kTimestampType:
    case kLongType:
      os << static_cast<long long>(v.payload_.l);
      break;
    case kTextType:
      os << "##TEXTSTREAM(" << static_cast<const void*>(v.payload_.t) << ")##";
      break;
    case kOidType:
      os << static_cast<unsigned long long>(v.payload_.oid);
      break;
    default:
      std::abort();
  }
  return os;
}

const wchar_t* Value::GetTypeName(DataType type) {
  // The type indexes the name table directly, so an invalid code must stop here.
  if (!IsValidDataType(type)) std::abort();
  return _type_names[type];
}

}  // namespace kuvcore
