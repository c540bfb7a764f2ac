// Locale: a language-country and a coding, and the text codec that goes
// with the coding. The engine's own notion, not the C library's locale: it
// only decides how the bytes of text files are read.
#ifndef KUVCORE_BASE_LOCALE_H_
#define KUVCORE_BASE_LOCALE_H_

#include <string>

#include "core/base/text_codec.h"

namespace kuvcore {

class Locale {
 public:
  enum LangCountry { kEnUS = 0, kCaES = 1, kEsES = 2 };
  enum Coding { kUtf8 = 0, kIso88591 = 1 };

  // Names indexed by the enumeration values.
  static const wchar_t* const langCountryStrings[3];
  static const wchar_t* const codingStrings[2];

  // en_US with ISO-8859-1.
  Locale();

  // Stores both values unchecked; returns true.
  bool SetLocale(LangCountry lang_country, Coding coding);
  // Reads a name such as "es_ES.utf8" (case ignored). Either part may be
  // missing; each part that is given and known is set, and the result is
  // false when a given part is unknown. A null text changes nothing.
  bool SetLocale(const wchar_t* name);

  LangCountry GetLangCountry() const { return lang_country_; }
  Coding GetCoding() const { return coding_; }
  // out becomes "<lang_country>.<coding>"; returns out.
  std::wstring& GetLocale(std::wstring& out) const;

  // A new codec for the coding, owned by the caller; null when memory runs
  // out (errno 36). A coding outside the enumeration stops the process.
  TextCodec* NewTextCodec() const;

 private:
  LangCountry lang_country_;
  Coding coding_;
};

}  // namespace kuvcore

#endif  // KUVCORE_BASE_LOCALE_H_
