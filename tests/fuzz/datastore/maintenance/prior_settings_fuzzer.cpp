// Fuzz target of the version-2 settings file as the settings steps read it:
// the key names of a section, numbers and flags. A key name is trimmed and
// on one line; a number that does not parse reads as the default.
#include <cstdint>
#include <string>

#include "datastore/maintenance/prior_settings.h"
#include "tests/fuzz/fuzz_support.h"

using ov::fuzz::Check;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  for (const char* section : {"Remote Assistant Contacts", "AutoPurge", "F2EmailModem1"}) {
    for (const std::string& name : ov::datastore::PriorIniKeyNames(text, section)) {
      Check(name.find('\n') == std::string::npos, "key name spans lines");
      if (!name.empty()) Check(name.front() != ' ' && name.back() != ' ', "key name not trimmed");
      if (ov::datastore::IsSafeKeyName(name)) Check(name.find('\\') == std::string::npos, "unsafe name let through");
    }
  }
  const int32_t days = ov::datastore::PriorIniInteger(text, "AutoPurge", "IncomingFaxAgeInDays", 30);
  const std::string raw = ov::datastore::PriorIniText(text, "AutoPurge", "IncomingFaxAgeInDays");
  if (raw.empty()) Check(days == 30, "missing number not the default");
  (void)ov::datastore::PriorIniBool(text, "AutoPurge", "DoIncoming");
  return 0;
}
