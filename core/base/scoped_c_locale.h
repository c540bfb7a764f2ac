// The C locale for number formatting and parsing. The process locale belongs
// to the host (a JVM sets it), so every printf/strtod-style conversion of
// the engine runs inside a ScopedCLocale and always uses '.' as the decimal
// point, whatever the process locale says.
#ifndef KUVCORE_BASE_SCOPED_C_LOCALE_H_
#define KUVCORE_BASE_SCOPED_C_LOCALE_H_

#include <locale.h>

namespace kuvcore {

// Switches the calling thread to the C locale for the life of the object
// and restores the thread's previous locale afterwards. Nests freely.
class ScopedCLocale {
 public:
  ScopedCLocale();
  ~ScopedCLocale();
  ScopedCLocale(const ScopedCLocale&) = delete;
  ScopedCLocale& operator=(const ScopedCLocale&) = delete;

  // The shared C locale object, created once, for the *_l functions
  // (strtod_l, newlocale-based formatting). (locale_t)0 when the C library
  // could not create it; the scope then leaves the thread's locale alone.
  static locale_t Get();

 private:
  locale_t previous_;
};

}  // namespace kuvcore

#endif  // KUVCORE_BASE_SCOPED_C_LOCALE_H_
