// Helpers of the foundation tests: put values into the settings store under
// RegistryRoot and read back what it holds, as plain texts.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "foundation/texts/definitions.h"
#include "platform/registry.h"
#include "tests/support/temp_dir.h"

namespace ov::test {

// The absolute path of a section (or section\subkey) under RegistryRoot.
inline std::string Key(const std::string& section) { return std::string(foundation::RegistryRoot) + "\\" + section; }

// "<no key>", "<none>" (no such value), "<binary>", or the value as text.
inline std::string Stored(const std::string& absoluteKey, const std::string& value) {
  platform::Registry reg;
  if (!reg.OpenKeyReadOnly(absoluteKey)) return "<no key>";
  switch (reg.GetDataType(value)) {
    case platform::RegDataType::Unknown: return "<none>";
    case platform::RegDataType::String: return reg.ReadString(value);
    case platform::RegDataType::Integer: return std::to_string(reg.ReadInteger(value));
    case platform::RegDataType::Binary: return "<binary>";
  }
  return "?";
}

inline void Put(const std::string& section, const std::string& value, const std::string& text) {
  platform::Registry reg;
  ASSERT_TRUE(reg.OpenKey(Key(section), true));
  reg.WriteString(value, text);
}

inline void PutInt(const std::string& section, const std::string& value, int32_t number) {
  platform::Registry reg;
  ASSERT_TRUE(reg.OpenKey(Key(section), true));
  reg.WriteInteger(value, number);
}

// The folder "Data" in Parent, made and set as General "Data Path".
inline std::string MakeDataFolder(const TempDir& parent) {
  const std::string data = parent / "Data";
  std::filesystem::create_directories(data);
  Put("General", "Data Path", data);
  return data;
}

inline void MakeKey(const std::string& absoluteKey) {
  platform::Registry reg;
  ASSERT_TRUE(reg.CreateKey(absoluteKey));
}

// The subkey names, or {"<no key>"}.
inline foundation::StringList SubKeys(const std::string& absoluteKey) {
  platform::Registry reg;
  return reg.OpenKeyReadOnly(absoluteKey) ? reg.GetKeyNames() : foundation::StringList{"<no key>"};
}

}  // namespace ov::test
