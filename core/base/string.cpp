// String: owned wide text with one growth rule (Reserve) and formatting.
#include "core/base/string.h"

#include <cstdint>
#include <cstring>
#include <cwchar>
#include <new>
#include <utility>

#include "core/base/error.h"
#include "core/base/scoped_c_locale.h"
#include "core/base/utf8.h"

namespace kuvcore {

namespace {

// Stands in for the one-character buffer when even that cannot be had, so
// the characters are never null. Only ever read.
wchar_t kEmptyChars[1] = {0};
char kEmptyNarrow[1] = {0};

inline wchar_t AsciiUpper(wchar_t c) { return (c >= L'a' && c <= L'z') ? static_cast<wchar_t>(c - (L'a' - L'A')) : c; }

inline int Sign(wchar_t a, wchar_t b) {
  uint32_t x = static_cast<uint32_t>(a);
  uint32_t y = static_cast<uint32_t>(b);
  return x < y ? -1 : (x > y ? 1 : 0);
}

wchar_t* Allocate(uint64_t chars) {
  if (chars > SIZE_MAX / sizeof(wchar_t)) return nullptr;
  return new (std::nothrow) wchar_t[static_cast<size_t>(chars)];
}

}  // namespace

// ---- MBString

String::MBString::MBString(char* owned, size_t length) : text_(owned ? owned : kEmptyNarrow), length_(owned ? length : 0) {}

String::MBString::MBString(MBString&& other) noexcept : text_(other.text_), length_(other.length_) {
  other.text_ = kEmptyNarrow;
  other.length_ = 0;
}

String::MBString::~MBString() {
  if (text_ != kEmptyNarrow) delete[] text_;
}

// ---- String

String::String() : chars_(kEmptyChars), length_(0), capacity_(0) { Init(nullptr, 0); }

String::String(const wchar_t* text, unsigned max_length) : chars_(kEmptyChars), length_(0), capacity_(0) {
  Init(text, max_length);
}

String::String(const String& other) : chars_(kEmptyChars), length_(0), capacity_(0) { Init(other.chars_, 0); }

String::String(String&& other) noexcept : chars_(other.chars_), length_(other.length_), capacity_(other.capacity_) {
  other.chars_ = kEmptyChars;
  other.length_ = 0;
  other.capacity_ = 0;
}

String::~String() { Release(); }

void String::Release() {
  if (chars_ != kEmptyChars) delete[] chars_;
  chars_ = kEmptyChars;
  length_ = 0;
  capacity_ = 0;
}

bool String::Owns(const wchar_t* p) const {
  // Compared as integers: the text may lie in any other object.
  uintptr_t a = reinterpret_cast<uintptr_t>(p);
  uintptr_t b = reinterpret_cast<uintptr_t>(chars_);
  return a >= b && a <= b + static_cast<uintptr_t>(capacity_) * sizeof(wchar_t);
}

void String::Init(const wchar_t* text, unsigned max_length) {
  size_t n = text ? std::wcslen(text) : 0;
  if (max_length != 0 && n > max_length) n = max_length;
  if (n > UINT32_MAX - 1) {
    Error::Set(Error::kInvalidArgument);
    n = 0;
  }
  wchar_t* fresh = Allocate(static_cast<uint64_t>(n) + 1);
  if (fresh == nullptr) {
    Error::Set(Error::kOutOfMemory);
    n = 0;
    fresh = Allocate(1);
  }
  if (fresh != nullptr && n) std::wmemcpy(fresh, text, n);
  Release();                     // after the copy: text may be ours
  if (fresh == nullptr) return;  // chars_ stays the shared empty text
  fresh[n] = 0;
  chars_ = fresh;
  length_ = static_cast<unsigned>(n);
  capacity_ = static_cast<unsigned>(n);
}

wchar_t* String::Reserve(unsigned new_length, bool keep) {
  if (capacity_ < new_length) {
    wchar_t* fresh = Allocate(static_cast<uint64_t>(new_length) + 1);
    if (fresh == nullptr) {
      Error::Set(Error::kOutOfMemory);
      return nullptr;
    }
    if (keep) std::wmemcpy(fresh, chars_, length_ + 1);
    if (chars_ != kEmptyChars) delete[] chars_;
    chars_ = fresh;
    capacity_ = new_length;
  }
  length_ = new_length;
  if (chars_ != kEmptyChars) chars_[new_length] = 0;
  return chars_;
}

String& String::AssignChars(const wchar_t* text, size_t n) {
  if (n > UINT32_MAX - 1) {
    Error::Set(Error::kInvalidArgument);
    return *this;
  }
  if (Owns(text)) {  // copy out first: Reserve writes into the buffer
    String copy;
    wchar_t* dst = copy.Reserve(static_cast<unsigned>(n), false);
    if (dst == nullptr) return *this;
    std::wmemcpy(dst, text, n);
    return *this = std::move(copy);
  }
  wchar_t* dst = Reserve(static_cast<unsigned>(n), false);
  if (dst != nullptr && n) std::wmemcpy(dst, text, n);
  return *this;
}

String& String::operator=(const String& other) {
  if (this == &other) return *this;
  return AssignChars(other.chars_, other.length_);
}

String& String::operator=(String&& other) noexcept {
  if (this == &other) return *this;
  Release();
  chars_ = other.chars_;
  length_ = other.length_;
  capacity_ = other.capacity_;
  other.chars_ = kEmptyChars;
  other.length_ = 0;
  other.capacity_ = 0;
  return *this;
}

String& String::operator=(const wchar_t* text) {
  if (text == nullptr) text = L"";
  return AssignChars(text, std::wcslen(text));
}

String& String::Append(const wchar_t* text) {
  if (text == nullptr || *text == 0) return *this;
  size_t n = std::wcslen(text);
  if (n > UINT32_MAX - 1 - length_) {
    Error::Set(Error::kInvalidArgument);
    return *this;
  }
  if (Owns(text)) {  // growing may free it, and the copy may overlap it
    String copy(text);
    if (copy.length_ != n) return *this;  // out of memory
    return Append(copy.chars_);
  }
  unsigned old = length_;
  wchar_t* dst = Reserve(static_cast<unsigned>(old + n), true);
  if (dst != nullptr) std::wmemcpy(dst + old, text, n);
  return *this;
}

String& String::Set(const char* utf8) {
  if (utf8 == nullptr) utf8 = "";
  size_t bytes = std::strlen(utf8);
  if (bytes > UINT32_MAX - 1) {
    Error::Set(Error::kInvalidArgument);
    return *this;
  }
  // Every character takes at least one byte, so the byte length is room
  // enough; decode into a scratch buffer when the input is our own memory.
  String scratch;
  String* target = this;
  const void* p = utf8;
  if (Owns(static_cast<const wchar_t*>(p))) target = &scratch;
  if (target->Reserve(static_cast<unsigned>(bytes), false) == nullptr) return *this;
  unsigned n = MultiByteToWideCharString(target->chars_, utf8, static_cast<unsigned>(bytes));
  target->Reserve(n, true);
  if (target != this) *this = std::move(scratch);
  return *this;
}

unsigned String::MultiByteToWideCharString(wchar_t* dst, const char* utf8, unsigned capacity) {
  if (utf8 == nullptr) return 0;
  const uint8_t* p = reinterpret_cast<const uint8_t*>(utf8);
  unsigned written = 0;
  uint32_t cp;
  unsigned n;
  while (written < capacity && (n = utf8::DecodeCString(p, &cp)) != 0) {
    p += n;
    if (cp <= utf8::kMaxEncodable) dst[written++] = static_cast<wchar_t>(cp);
  }
  return written;
}

namespace {

// Formats into scratch (MaxFormatBuffer characters) in the C locale and
// returns the characters before the first zero. On overflow the C library
// leaves no terminator, so the text is cut at the limit here.
size_t FormatScratch(wchar_t* scratch, const wchar_t* format, va_list args) {
  const size_t cap = String::MaxFormatBuffer;
  scratch[0] = 0;
  if (format == nullptr) return 0;
  int r;
  {
    ScopedCLocale c_locale;
    r = std::vswprintf(scratch, cap, format, args);
  }
  if (r >= 0) return static_cast<size_t>(r);
  scratch[cap - 1] = 0;
  // Either cut at the limit or stopped at a conversion error, which leaves
  // its own terminator: the first zero is where the text ends.
  return std::wcslen(scratch);
}

}  // namespace

String& String::FormatV(const wchar_t* format, va_list args) {
  wchar_t scratch[MaxFormatBuffer];
  size_t n = FormatScratch(scratch, format, args);
  wchar_t* dst = Reserve(static_cast<unsigned>(n), false);
  if (dst != nullptr && n) std::wmemcpy(dst, scratch, n);
  return *this;
}

String& String::Format(const wchar_t* format, ...) {
  va_list args;
  va_start(args, format);
  FormatV(format, args);
  va_end(args);
  return *this;
}

String& String::AppendFormat(const wchar_t* format, ...) {
  wchar_t scratch[MaxFormatBuffer];
  va_list args;
  va_start(args, format);
  FormatScratch(scratch, format, args);
  va_end(args);
  return Append(scratch);
}

void String::MakeUpper() {
  for (unsigned i = 0; i < length_; ++i) chars_[i] = AsciiUpper(chars_[i]);
}

int String::CompareNoCase(const wchar_t* text) const {
  if (text == nullptr) text = L"";
  size_t i = 0;
  for (; i < length_ && text[i] != 0; ++i) {
    int s = Sign(AsciiUpper(chars_[i]), AsciiUpper(text[i]));
    if (s) return s;
  }
  if (i < length_) return 1;
  return text[i] != 0 ? -1 : 0;
}

bool String::StartsWith(const wchar_t* text) const {
  if (text == nullptr) return true;
  size_t n = std::wcslen(text);
  return n <= length_ && std::wmemcmp(chars_, text, n) == 0;
}

bool String::EndsWith(const wchar_t* text) const {
  if (text == nullptr) return true;
  size_t n = std::wcslen(text);
  return n <= length_ && std::wmemcmp(chars_ + (length_ - n), text, n) == 0;
}

bool String::EndsWith(wchar_t c) const { return length_ != 0 && chars_[length_ - 1] == c; }

const wchar_t* String::FindFirst(const wchar_t* text) const {
  if (text == nullptr) return nullptr;
  return std::wcsstr(chars_, text);
}

String::MBString String::GetMBS() const {
  size_t n = std::wcslen(chars_);  // up to the first zero character
  char* out = new (std::nothrow) char[n + 1];
  if (out == nullptr) {
    Error::Set(Error::kOutOfMemory);
    return MBString(nullptr, 0);
  }
  for (size_t i = 0; i < n; ++i) out[i] = static_cast<char>(static_cast<uint32_t>(chars_[i]) & 0xFF);
  out[n] = 0;
  return MBString(out, n);
}

bool String::operator==(const wchar_t* text) const {
  if (text == nullptr) text = L"";
  return std::wcscmp(chars_, text) == 0;
}

bool String::operator==(const String& other) const {
  return length_ == other.length_ && std::wmemcmp(chars_, other.chars_, length_) == 0;
}

}  // namespace kuvcore
