// Locale names and codec creation.
#include "core/base/locale.h"

#include <cerrno>
#include <cstdlib>
#include <cwchar>
#include <new>

#include "core/base/error.h"
#include "core/base/string.h"

namespace kuvcore {

// The order must follow the LangCountry and Coding enumerations: SetLocale casts the index found
// here to the enumeration, and GetLocale goes the other way.
const wchar_t* const Locale::langCountryStrings[3] = {L"en_US", L"ca_ES", L"es_ES"};
const wchar_t* const Locale::codingStrings[2] = {L"utf8", L"iso88591"};

namespace {

// Index of the first name that equals text ignoring case, or -1.
int FindNoCase(const String& text, const wchar_t* const* names, int count) {
  for (int i = 0; i < count; ++i) {
    if (text.CompareNoCase(names[i]) == 0) return i;
  }
  return -1;
}

}  // namespace

Locale::Locale() : lang_country_(kEnUS), coding_(kIso88591) {}

bool Locale::SetLocale(LangCountry lang_country, Coding coding) {
  lang_country_ = lang_country;
  coding_ = coding;
  return true;
}

// The name is split at its last dot and each part is applied on its own. "es_ES.abc" therefore
// sets the language, keeps the coding and returns false; a name without a dot is read as a
// language only.
bool Locale::SetLocale(const wchar_t* name) {
  if (name == nullptr) return false;
  bool ok = true;
  const wchar_t* dot = std::wcsrchr(name, L'.');
  String lang;
  if (dot != nullptr) {
    const int found = FindNoCase(String(dot + 1), codingStrings, 2);
    if (found >= 0) {
      coding_ = static_cast<Coding>(found);
    } else {
      ok = false;
    }
    lang.Init(name, static_cast<unsigned>(dot - name));
    // Init keeps the whole text for a maximum of 0: an empty part stays empty.
    if (dot == name) lang.Clear();
  } else {
    lang.Init(name);
  }
  // An empty language part is not an error: ".utf8" sets the coding alone and returns true.
  if (!lang.IsEmpty()) {
    const int found = FindNoCase(lang, langCountryStrings, 3);
    if (found >= 0) {
      lang_country_ = static_cast<LangCountry>(found);
    } else {
      ok = false;
    }
  }
  return ok;
}

std::wstring& Locale::GetLocale(std::wstring& out) const {
  const unsigned lc = static_cast<unsigned>(lang_country_);
  const unsigned cd = static_cast<unsigned>(coding_);
  // SetLocale stores enumeration values unchecked, so one out of range gives an empty part instead
  // of reading past the table. The default locale gives "en_US.iso88591".
  out.assign(lc < 3 ? langCountryStrings[lc] : L"");
  out.push_back(L'.');
  out.append(cd < 2 ? codingStrings[cd] : L"");
  return out;
}

TextCodec* Locale::NewTextCodec() const {
  TextCodec* codec = nullptr;
  switch (coding_) {
    case kUtf8:
      codec = new (std::nothrow) TextCodecUTF8();
      break;
    case kIso88591:
      codec = new (std::nothrow) TextCodecISO88591();
      break;
    default:
      std::abort();
  }
  // The null is still returned; FileReader stores it and fails in Open.
  if (codec == nullptr) Error::Set(Error::kOutOfMemory);
  return codec;
}

}  // namespace kuvcore
