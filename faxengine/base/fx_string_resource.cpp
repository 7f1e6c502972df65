// Opening, validating and searching string-table resources.
//
// Error texts come from the reader's own resource; an open reader always
// points at a validated table, so a lookup stays inside its blob.
#include "faxengine/base/fx_string_resource.h"

#include <optional>

#include "faxengine/base/fx_string_table.h"
#include "platform/text.h"

namespace ov::faxengine {
namespace {

// Finds named resources in a module, checks that they hold a string table and reads texts from
// them by id. A reader goes from Open, which searches and validates, to GetString, which searches
// the table anew on each call; a failure at either step goes through Fail, which takes its message
// from the program module's own table. Nothing is copied on open: the reader points into the
// module's resource array, so that array has to outlive it.
constexpr std::size_t kMaxResourceName = 255;

enum ReaderText : int32_t {
  rtStringNotFound = 1,
  rtCannotLock = 2,
  rtResourceNotFound = 3,
  rtCannotOpen = 4,
  rtInvalidResource = 5,
};

const RcDataResource* FindIn(const ResourceModule& module, std::string_view name) {
  for (const RcDataResource& r : module.Resources) {
    if (platform::SameTextCp1252(r.Name, name)) return &r;
  }
  return nullptr;
}

// Text `id` of the reader's own resource with "%s" replaced by `arg`.
[[noreturn]] void Fail(ReaderText id, std::string_view arg = {}) {
  std::string text;
  // Searches the table directly instead of through a TAdStringResource, whose own failures end up
  // here. Without a usable table the exception is still raised, with an empty message.
  if (const RcDataResource* own = FindIn(ProgramModule(), kReaderStringsName);
      own && IsStringTable(own->Data, own->Size)) {
    text = FindStringTableText(own->Data, own->Size, id).value_or("");
  }
  if (auto at = text.find("%s"); at != std::string::npos) text.replace(at, 2, arg);
  throw ETpsStringResourceError(text);
}

}  // namespace

TAdStringResource::TAdStringResource(const ResourceModule* module, std::string_view resourceName) {
  Open(module, resourceName);
}

void TAdStringResource::Open(const ResourceModule* module, std::string_view resourceName) {
  const std::string_view name = resourceName.substr(0, kMaxResourceName);
  const RcDataResource* found = module ? FindIn(*module, name) : nullptr;
  if (!found) found = FindIn(ProgramModule(), name);
  if (!found) Fail(rtResourceNotFound, name);
  if (!found->Data) Fail(rtCannotOpen, name);
  if (!IsStringTable(found->Data, found->Size)) Fail(rtInvalidResource);
  // Set after the last check, so a failed Open stores no unchecked table; ChangeResource has
  // already cleared the old pointer by then.
  resource_ = found;
}

std::string TAdStringResource::GetString(int32_t id) {
  if (!resource_) Fail(rtCannotLock);
  locked_ = resource_->Data;
  std::optional<std::string> text = FindStringTableText(locked_, resource_->Size, id);
  locked_ = nullptr;
  return text.value_or(std::string());
}

void TAdStringResource::ChangeResource(const ResourceModule* module, std::string_view resourceName) {
  resource_ = nullptr;
  if (!resourceName.empty()) Open(module, resourceName);
}

EngineStringResources::EngineStringResources()
    : readerStrings_(std::make_unique<TAdStringResource>(nullptr, kReaderStringsName)),
      engineStrings_(std::make_unique<TAdStringResource>(nullptr, kEngineStringsName)) {}

EngineStringResources::~EngineStringResources() {
  engineStrings_.reset();
  readerStrings_.reset();
}

}  // namespace ov::faxengine
