// Error code texts, messages and the system error diagnostics.
#include "core/base/error.h"

#include <cstdio>
#include <cstring>

namespace kuvcore {

namespace {

// Indexed by code; null where a code has no text (27, 31-33 and 0).
const wchar_t* const kTexts[] = {
    nullptr,
    L"Operation not supported.",
    L"Database instance is already open.",
    L"Cannot open file",
    L"Invalid database format.",
    L"Temporary structures still open.",
    L"Invalid format.",
    L"Empty collection.",
    L"Argument was the last element of a collection.",
    L"Invalid source.",
    L"Invalid destination.",
    L"Invalid data type.",
    L"Invalid object identifier.",
    L"Invalid node identifier.",
    L"Invalid edge identifier.",
    L"Type already exists.",
    L"Invalid type.",
    L"Attribute already exists.",
    L"Invalid attribute.",
    L"Invalid index.",
    L"Argument invalid.",
    L"System call error.",
    L"Object, attribute or type is inherited.",
    L"Native handle is null",
    L"Null pointer.",
    L"Value conversion.",
    L"Attribute is not indexed or unique.",
    nullptr,
    L"I/O error.",
    L"Operation failed.",
    L"At least one session is still active.",
    nullptr,
    nullptr,
    nullptr,
    L"Tx error.",
    L"A Tx is still active.",
    L"Not enough memory.",
    L"Index already exists.",
    L"Indexed, cannot be removed.",
};

// Taken from the table, so a text added there moves the bound with it. The table has 39 entries,
// which makes 0 to 38 the codes that may be used as an index.
const unsigned kCodes = sizeof(kTexts) / sizeof(kTexts[0]);

// The C library's text for a system error number, or null when it has none.
const char* SystemText(unsigned number, char* buf, size_t size) {
#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 32))
  // Newer glibc can be asked directly whether a number has a description, which does not depend on
  // how the text is worded. The range test comes first because a number above the int range must
  // not reach the cast.
  if (number > static_cast<unsigned>(__INT_MAX__) || strerrordesc_np(static_cast<int>(number)) == nullptr)
    return nullptr;
#endif
  // strerror_r rather than strerror: the diagnostics may run on any thread.
  const char* text = strerror_r(static_cast<int>(number), buf, size);
  // Where that query is not available, the 13 characters of "Unknown error" are what tells a
  // number without a text.
  if (text == nullptr || std::strncmp(text, "Unknown error", 13) == 0) return nullptr;
  // The text may be the library's own string rather than buf, so callers must use the returned
  // pointer and not read buf.
  return text;
}

}  // namespace

// The unsigned comparison also covers a negative errno read as unsigned: it becomes a huge code
// and yields null, as 39 does.
const wchar_t* Error::GetText(unsigned int code) { return code < kCodes ? kTexts[code] : nullptr; }

void Error::GetMessage(unsigned int code, String& out) {
  out.Format(L"[KUV: %d] ", static_cast<int>(code));
  const wchar_t* text = GetText(code);
  if (text != nullptr) out.Append(text);
}

// With size 5 and code 3 the prefix "[KUV: 3] " needs 9 bytes; snprintf reports 9 but stores
// "[KUV" and the terminator, so 4 is returned.
size_t Error::GetMessage(unsigned int code, char* buf, size_t size) {
  if (buf == nullptr || size == 0) return 0;
  int n = std::snprintf(buf, size, "[KUV: %d] ", static_cast<int>(code));
  size_t used = n < 0 ? 0 : static_cast<size_t>(n);
  if (used >= size) return size - 1;
  // The test on used + 1 reserves the last byte for the terminator. The texts in the table are
  // plain ASCII, so keeping the low byte loses nothing.
  for (const wchar_t* text = GetText(code); text != nullptr && *text && used + 1 < size; ++text)
    buf[used++] = static_cast<char>(*text & 0xFF);
  buf[used] = 0;
  return used;
}

int Error::DumpSystemError(unsigned int number) {
  char buf[256];
  const char* text = strerror_r(static_cast<int>(number), buf, sizeof buf);
  return std::printf("Error #%3u: %s\n", number, text ? text : "");
}

void Error::DumpSystemErrors() {
  char buf[256];
  for (unsigned n = 0; n < kSystemErrorBound; ++n) {
    // SystemText serves only as the filter here; DumpSystemError looks the text up again in a
    // buffer of its own.
    if (SystemText(n, buf, sizeof buf) != nullptr) DumpSystemError(n);
  }
}

}  // namespace kuvcore
