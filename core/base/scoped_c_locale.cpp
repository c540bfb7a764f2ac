// Scoped switch of the calling thread to the C locale.
#include "core/base/scoped_c_locale.h"

namespace kuvcore {

locale_t ScopedCLocale::Get() {
  // Created once and never freed: threads may still be inside a scope while
  // the process exits.
  static const locale_t c_locale = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(0));
  return c_locale;
}

ScopedCLocale::ScopedCLocale() : previous_(static_cast<locale_t>(0)) {
  locale_t c = Get();
  if (c != static_cast<locale_t>(0)) previous_ = uselocale(c);
}

ScopedCLocale::~ScopedCLocale() {
  if (previous_ != static_cast<locale_t>(0)) uselocale(previous_);
}

}  // namespace kuvcore
