// Two real locales for tests whose results must not depend on the locale.
//
// The build generates en_US.UTF-8 and de_DE.UTF-8 with localedef into its
// own folder; UseTestLocales() points LOCPATH there so that newlocale and
// setlocale find them whatever the machine has installed. ScopedLocale
// switches the whole process (the environment and setlocale) to one of them
// and restores both afterwards.
#pragma once

#include <optional>
#include <string>

namespace ov::test {

inline constexpr const char* kEnglishLocale = "en_US.UTF-8";
inline constexpr const char* kGermanLocale = "de_DE.UTF-8";

void UseTestLocales();

class ScopedLocale {
 public:
  explicit ScopedLocale(const std::string& name);
  ~ScopedLocale();
  ScopedLocale(const ScopedLocale&) = delete;
  ScopedLocale& operator=(const ScopedLocale&) = delete;
  // False when setlocale refused the locale.
  bool ok() const { return ok_; }

 private:
  std::optional<std::string> oldEnv_;
  std::string oldLocale_;
  bool ok_ = false;
};

}  // namespace ov::test
