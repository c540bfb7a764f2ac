#include "core/base/scoped_c_locale.h"

#include <gtest/gtest.h>

#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <string>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

#include "common/test_util.h"
#include "core/base/string.h"

using namespace kuvcore;

namespace {

// The C library keeps (and never frees) the parsed LOCPATH of a locale it
// loads from there: not a leak of ours.
struct LibraryAllocations {
  LibraryAllocations() {
#if defined(__SANITIZE_ADDRESS__)
    __lsan_disable();
#endif
  }
  ~LibraryAllocations() {
#if defined(__SANITIZE_ADDRESS__)
    __lsan_enable();
#endif
  }
};

std::string Narrow(double d) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.1f", d);
  return buf;
}

// A locale whose decimal point is a comma, as a host process may set one.
// Tries the installed ones, then compiles one into dir when the locale
// sources are there. (locale_t)0 when none can be had.
locale_t CommaLocale(const kuvtest::TempDir& dir, std::string* name) {
  const char* names[] = {"de_DE.UTF-8", "de_DE.utf8", "fr_FR.UTF-8", "es_ES.UTF-8", "it_IT.UTF-8"};
  for (const char* n : names) {
    locale_t l = newlocale(LC_ALL_MASK, n, static_cast<locale_t>(0));
    if (l != static_cast<locale_t>(0)) {
      *name = n;
      return l;
    }
  }
  std::string cmd = "localedef -i de_DE -f UTF-8 " + dir.File("de_DE.UTF-8") + " >/dev/null 2>&1";
  if (std::system(cmd.c_str()) != 0) return static_cast<locale_t>(0);
  setenv("LOCPATH", dir.path().c_str(), 1);
  LibraryAllocations library;
  locale_t l = newlocale(LC_ALL_MASK, "de_DE.UTF-8", static_cast<locale_t>(0));
  *name = "de_DE.UTF-8";
  return l;
}

}  // namespace

TEST(CLocale, ScopeSwitchesAndRestoresNested) {
  locale_t before = uselocale(static_cast<locale_t>(0));
  ASSERT_NE(ScopedCLocale::Get(), static_cast<locale_t>(0));
  {
    ScopedCLocale outer;
    EXPECT_EQ(uselocale(static_cast<locale_t>(0)), ScopedCLocale::Get());
    {
      ScopedCLocale inner;
      EXPECT_EQ(uselocale(static_cast<locale_t>(0)), ScopedCLocale::Get());
    }
    EXPECT_EQ(uselocale(static_cast<locale_t>(0)), ScopedCLocale::Get());
  }
  EXPECT_EQ(uselocale(static_cast<locale_t>(0)), before);
}

TEST(CLocale, NumbersUseThePointUnderACommaLocale) {
  kuvtest::TempDir dir;
  std::string name;
  locale_t comma = CommaLocale(dir, &name);
  if (comma == static_cast<locale_t>(0)) GTEST_SKIP() << "no locale with a decimal comma";

  // The thread's own locale.
  locale_t before = uselocale(comma);
  ASSERT_EQ(Narrow(1.5), "1,5") << "the locale really uses a comma";
  {
    ScopedCLocale c;
    EXPECT_EQ(Narrow(1.5), "1.5");
  }
  EXPECT_EQ(Narrow(1.5), "1,5");
  String s;
  s.Format(L"%.3f|%g", 1.5, 0.25);
  EXPECT_EQ(s, L"1.500|0.25");
  uselocale(before);

  // The process locale, the way a host sets it.
  std::string saved = std::setlocale(LC_ALL, nullptr);
  {
    LibraryAllocations library;
    ASSERT_NE(std::setlocale(LC_ALL, name.c_str()), nullptr);
  }
  EXPECT_EQ(Narrow(2.5), "2,5");
  s.Format(L"%.2f", 2.5);
  EXPECT_EQ(s, L"2.50");
  {
    LibraryAllocations library;
    std::setlocale(LC_ALL, saved.c_str());
  }
  freelocale(comma);
  unsetenv("LOCPATH");
}
