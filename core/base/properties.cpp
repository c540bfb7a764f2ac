// Properties table and its file loader.
#include "core/base/properties.h"

#include <cerrno>
#include <cwchar>
#include <new>

#include "core/base/error.h"
#include "core/base/file_reader.h"
#include "core/base/locale.h"
#include "core/base/scoped_c_locale.h"

namespace kuvcore {

// Keeps settings as heap-allocated Property objects in a vector, which owns them and keeps them in
// the order they were first set. Set and the getters find a name by a linear scan, and Load feeds
// each usable line of a file through Set. Text is converted only when GetBool or GetInt asks for
// it, so a malformed value is reported at each such read, not at loading. The table has no lock.
const char* const Properties::LOGGER_NAME = "Properties";

Properties::Properties() : LogProducer(LOGGER_NAME, LogMngr::Get(LOGGER_NAME)) {}

Properties::~Properties() { Clear(); }

bool Properties::Set(const wchar_t* name, const wchar_t* value) {
  if (name == nullptr) name = L"";
  if (value == nullptr) value = L"";
  if (Property* p = Retrieve(name)) {
    p->value = value;
    // A copy whose length differs from its source is taken as a failed allocation.
    if (p->value.Length() != std::wcslen(value)) return Error::Fail(Error::kOutOfMemory);
    return true;
  }
  Property* p = new (std::nothrow) Property(name, value);
  if (p == nullptr || p->name.Length() != std::wcslen(name) ||
      p->value.Length() != std::wcslen(value)) {
    delete p;
    return Error::Fail(Error::kOutOfMemory);
  }
  try {
    table_.push_back(p);
  } catch (const std::bad_alloc&) {
    // The table owns p only once push_back has succeeded; until then it must be deleted here.
    delete p;
    return Error::Fail(Error::kOutOfMemory);
  }
  return true;
}

Properties::Property* Properties::Retrieve(const wchar_t* name) {
  return const_cast<Property*>(static_cast<const Properties*>(this)->Scan(name));
}

const Properties::Property* Properties::Scan(const wchar_t* name) const {
  if (name == nullptr) return nullptr;
  for (const Property* p : table_) {
    if (p->name == name) return p;
  }
  return nullptr;
}

const wchar_t* Properties::Get(const wchar_t* name, const wchar_t* def) const {
  const Property* p = Scan(name);
  return p != nullptr ? p->value.c_str() : def;
}

void Properties::ReportFormat(const Property& p, const wchar_t* kind) const {
  if (IsLoggable(LogLevel::kSevere)) {
    LogFormat(LogLevel::kSevere, L"Error formatting the property \"%S\" (with value \"%S\") as %S.",
              p.name.c_str(), p.value.c_str(), kind);
  }
  // Set after logging, so that nothing the log call does to errno can replace this code.
  Error::Set(Error::kInvalidFormat);
}

bool Properties::GetBool(const wchar_t* name, bool def) const {
  const Property* p = Scan(name);
  if (p == nullptr) return def;
  if (p->value.CompareNoCase(L"true") == 0) return true;
  if (p->value.CompareNoCase(L"false") == 0) return false;
  // A malformed value gives false even when def is true; def stands only for a missing name.
  ReportFormat(*p, L"a boolean");
  return false;
}

int32_t Properties::GetInt(const wchar_t* name, int32_t def) const {
  const Property* p = Scan(name);
  if (p == nullptr) return def;
  const wchar_t* text = p->value.c_str();
  wchar_t* end = nullptr;
  const int saved = errno;
  // wcstoll sets errno on overflow but does not clear it on success, so an old ERANGE would look
  // like an overflow. The caller's value is put back below.
  errno = 0;
  long long v;
  {
    ScopedCLocale c_locale;
    // For "12a" end stops at the "a" and the value is refused. "4294967297" fits 64 bits but fails
    // the range test, where a plain cast would have given 1.
    v = std::wcstoll(text, &end, 10);
  }
  const bool overflow = errno == ERANGE;
  errno = saved;
  // The whole text must be read; a number beyond 32 bits is unreadable,
  // not its low bits.
  if (end == nullptr || *end != 0 || overflow || v < INT32_MIN || v > INT32_MAX) {
    ReportFormat(*p, L"an integer");
    return INT32_MIN;
  }
  return static_cast<int32_t>(v);
}

void Properties::Clear() {
  for (Property* p : table_) delete p;
  table_.clear();
}

void Properties::Dump(std::wostream& out) const {
  for (const Property* p : table_) {
    out << p->name.c_str() << L'=' << p->value.c_str() << L'\n';
    out.flush();
  }
}

void Properties::Load(const wchar_t* path) {
  Locale locale;
  FileReader reader(path != nullptr ? path : L"", locale);
  if (!reader.Open()) {
    // LogFormat keeps the reader's code in errno.
    LogFormat(LogLevel::kWarning, L"Properties from file %S could not be loaded", path != nullptr ? path : L"");
    return;
  }
  String line;
  while (reader.ReadLine(line)) {
    // The first "=" splits the line, so "a=b=c" sets a to "b=c". When a name occurs twice, the
    // later line wins but the earlier position stays.
    const wchar_t* eq = std::wcschr(line.c_str(), L'=');
    if (eq == nullptr) continue;
    const String name(line.c_str(), static_cast<unsigned>(eq - line.c_str()));
    // The constructor keeps the whole text for a maximum of 0.
    Set(eq == line.c_str() ? L"" : name.c_str(), eq + 1);
  }
  reader.Close();
}

}  // namespace kuvcore
