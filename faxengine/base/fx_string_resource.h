// String-table resources of the program and their reader.
//
// Resources are data compiled into the program (generated at build time from
// the engine's tables, see tools/fx_make_resources.cpp). The program module
// holds "FXSRMGR_STRINGS", the reader's own error texts, and
// "FXENG_ERROR_STRINGS_ENGLISH", the English engine texts; the engine opens
// both at start (EngineStringResources) and never reads the second one.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>

namespace ov::faxengine {

// One raw-data resource of a module.
struct RcDataResource {
  const char* Name;
  const uint8_t* Data;
  std::size_t Size;
};

// A module's resources; names are compared without regard to case.
struct ResourceModule {
  std::span<const RcDataResource> Resources;
};

// The program's own module.
const ResourceModule& ProgramModule();

inline constexpr const char* kReaderStringsName = "FXSRMGR_STRINGS";
inline constexpr const char* kEngineStringsName = "FXENG_ERROR_STRINGS_ENGLISH";

class ETpsStringResourceError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Reads a string-table resource. One instance is used by one thread at a time.
class TAdStringResource {
 public:
  // Opens `resourceName` in `module` (nullptr: the program module), falling
  // back to the program module. Raises ETpsStringResourceError when it is
  // missing or not a string table.
  TAdStringResource(const ResourceModule* module, std::string_view resourceName);
  ~TAdStringResource() = default;
  TAdStringResource(const TAdStringResource&) = delete;
  TAdStringResource& operator=(const TAdStringResource&) = delete;

  // The text of `id`; empty when the table has none. Raises "Cannot lock
  // resource" when no resource is open.
  std::string GetString(int32_t id);

  // Closes the open resource and, when a name is given, opens that one.
  void ChangeResource(const ResourceModule* module, std::string_view resourceName);

 private:
  void Open(const ResourceModule* module, std::string_view resourceName);

  const RcDataResource* resource_ = nullptr;  // the loaded resource
  const uint8_t* locked_ = nullptr;           // set only during a lookup
};

// The engine's two resources, opened in order at program start and freed in
// reverse order when this object goes. Raises when either is bad.
class EngineStringResources {
 public:
  EngineStringResources();
  ~EngineStringResources();

 private:
  std::unique_ptr<TAdStringResource> readerStrings_;
  std::unique_ptr<TAdStringResource> engineStrings_;
};

}  // namespace ov::faxengine
