/*
 * Fills the shared list from the clients table and the registry, then answers questions by
 * scanning it. Build clears the list and passes its entries to Add, which stores a copy under the
 * lock; the lookups go through Walk, whose callback ends the scan by giving true. Client names are
 * compared without regard to case, as Windows-1252 text. Build puts a client's modem-0 entry
 * before its modem entries.
 */
#include "datastore/server/client_master_list.h"

#include <mutex>
#include <stdexcept>

#include "datastore/server/client_keys.h"
#include "datastore/tables/clients_table.h"
#include "foundation/settings/options.h"
#include "foundation/settings/shared_registry.h"
#include "platform/registry.h"
#include "platform/text.h"

namespace ov::datastore {

using foundation::ClientMasterList;

namespace {

// Calls `fn` for each client entry under the list's lock, until it gives true.
template <class Fn>
void Walk(Fn fn) {
  if (!ClientMasterList) return;
  std::lock_guard guard(*ClientMasterList);
  for (const auto& item : ClientMasterList->Items())
    if (const auto* entry = dynamic_cast<const TClientMasterRecord*>(item.get()); entry != nullptr && fn(*entry))
      return;
}

bool UsesOnlineService() {
  return foundation::GlobalOptions != nullptr ? foundation::GlobalOptions->General_UseIFax : foundation::ReadUseIFax();
}

bool KeyExists(const std::string& key) {
  platform::Registry reg;
  return reg.KeyExists(key);
}

}  // namespace

void TClientMasterListClass::Add(const TClientMasterRecord& entry) {
  // Checked before the test for a list, so an unassigned modem raises even when there is nothing
  // to add to.
  if (entry.ModemNumber == -1) throw std::runtime_error("ModemNumber has not been assigned");
  if (!ClientMasterList) return;
  // Copied before the lock is taken, so the allocation does not hold up a lookup on another
  // thread.
  auto copy = std::make_unique<TClientMasterRecord>(entry);
  std::lock_guard guard(*ClientMasterList);
  ClientMasterList->Items().push_back(std::move(copy));
}

void TClientMasterListClass::Clear() {
  if (ClientMasterList) ClientMasterList->Clear();
}

void TClientMasterListClass::Build() {
  Clear();
  const int32_t modems = ModemsConfigured();
  foundation::StringList names;
  TClientsTableClass::GetClientNames(names);

  if (UsesOnlineService()) {
    for (const std::string& name : names) {
      TClientMasterRecord entry;
      entry.ClientName = name;
      entry.ModemNumber = 0;
      // Here a name without a row in the clients table is left out; the modem branch below adds
      // the row instead.
      if (TClientsTableClass::ClientExists(name)) Add(entry);
    }
    return;
  }

  for (const std::string& name : names) {
    const bool haveKey = KeyExists(ClientKeyPath(name));
    const int32_t priority = ReadClientPriority(name);
    // Runs from 0 through modems: with 2 configured, a client whose two subkeys exist gets three
    // entries, 0, 1 and 2.
    for (int32_t n = 0; n <= modems; ++n) {
      TClientMasterRecord entry;
      entry.ClientName = name;
      entry.Priority = priority;
      if (n == 0) {
        // The names may come from the registry when the table cannot be read.
        if (!TClientsTableClass::ClientExists(name)) TClientsTableClass::AddClient(name);
        entry.ModemNumber = 0;
        Add(entry);
        continue;
      }
      if (!haveKey || !KeyExists(ClientModemKeyPath(name, n))) continue;
      // A missing "Privileges" value leaves the full set, the default of every
      // other reader of these keys.
      platform::Registry reg;
      // When the key cannot be opened the entry keeps modem -1, and Add then raises and ends the
      // build.
      if (reg.OpenKeyReadOnly(ClientModemKeyPath(name, n))) {
        entry.ModemNumber = n;
        entry.Privileges = ReadModemPrivileges(name, n).value_or(foundation::DefaultClientPrivileges);
      }
      Add(entry);
    }
  }
}

bool TClientMasterListClass::IsEnabledClient(std::string_view computerName) {
  bool found = false;
  Walk([&](const TClientMasterRecord& e) { return found = platform::SameTextCp1252(e.ClientName, computerName); });
  return found;
}

int32_t TClientMasterListClass::PriorityOf(std::string_view computerName) {
  int32_t priority = 1;
  Walk([&](const TClientMasterRecord& e) {
    if (!platform::SameTextCp1252(e.ClientName, computerName)) return false;
    // The first match is enough, since Build gives all of a client's entries the same priority.
    priority = e.Priority;
    return true;
  });
  return priority;
}

bool TClientMasterListClass::MaySendOnModem(std::string_view computerName, int32_t modem) {
  bool may = false;
  Walk([&](const TClientMasterRecord& e) {
    if (e.ModemNumber != modem || !platform::SameTextCp1252(e.ClientName, computerName)) return false;
    // Either bit is enough: 0x02 & 0x03 is 2 and allows, 0x04 & 0x03 is 0 and refuses.
    may = (e.Privileges & (kPrivilegeAdministrator | kPrivilegeCanSend)) != 0;
    return true;
  });
  return may;
}

void TClientMasterListClass::GetClientNames(foundation::StringList& list) {
  Walk([&](const TClientMasterRecord& e) {
    list.push_back(e.ClientName);
    return false;
  });
}

}  // namespace ov::datastore
