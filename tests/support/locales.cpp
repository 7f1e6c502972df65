#include "tests/support/locales.h"

#include <clocale>
#include <cstdlib>

namespace ov::test {

void UseTestLocales() { ::setenv("LOCPATH", OV_TEST_LOCALE_DIR, 1); }

ScopedLocale::ScopedLocale(const std::string& name) {
  UseTestLocales();
  if (const char* env = std::getenv("LC_ALL")) oldEnv_ = env;
  const char* current = std::setlocale(LC_ALL, nullptr);
  oldLocale_ = current ? current : "C";
  ::setenv("LC_ALL", name.c_str(), 1);
  ok_ = std::setlocale(LC_ALL, "") != nullptr;
}

ScopedLocale::~ScopedLocale() {
  if (oldEnv_)
    ::setenv("LC_ALL", oldEnv_->c_str(), 1);
  else
    ::unsetenv("LC_ALL");
  std::setlocale(LC_ALL, oldLocale_.c_str());
}

}  // namespace ov::test

// glibc's newlocale never frees its copy of LOCPATH (built by argz_add_sep,
// which nothing else here uses); only tests set LOCPATH.
extern "C" const char* __lsan_default_suppressions() { return "leak:__newlocale\nleak:__argz_add_sep\n"; }
