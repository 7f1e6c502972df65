// Read-or-default registry accessors and subkey pruning.
//
// Most routines read single settings straight from the registry. A missing
// value yields the caller's default and, when the key is open for writing,
// the default is written back, so the first reader of a value fixes it for
// every later reader. A key opened read-only is never written. A value of
// another type raises platform::RegistryError to the caller.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "foundation/texts/definitions.h"
#include "platform/registry.h"

namespace ov::foundation {

using platform::Registry;

bool ReadRegBoolDef(Registry& reg, std::string_view name, bool def);
int32_t ReadRegIntDef(Registry& reg, std::string_view name, int32_t def);
std::string ReadRegStrDef(Registry& reg, std::string_view name, std::string_view def);
TDateTime ReadRegDateDef(Registry& reg, std::string_view name, TDateTime def);
TDateTime ReadRegDateTimeDef(Registry& reg, std::string_view name, TDateTime def);

// When `keyPath` exists and opens (it is never created) and has subkeys,
// deletes every subkey, with its tree, whose name is not kept; closes the key.
void DeleteSubKeysExcept(Registry& reg, std::string_view keyPath, const std::vector<std::string_view>& keep);
// The same, keeping the subkeys whose names the list holds (folded).
void DeleteSubKeysNotListed(Registry& reg, std::string_view keyPath, const StringList& keep);

}  // namespace ov::foundation
