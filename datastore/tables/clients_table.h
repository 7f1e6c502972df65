// clients: the names of the network clients, rebuilt from the registry's
// "Network Clients" at every start and every save of the settings. The
// client master list and the database server's client users are made from
// it.
//
// Every operation opens its own session (ConnectQueryToServerDB), so any
// thread may call it; every name reaches the engine as a query parameter,
// never as SQL text. CLIENT_NAME holds 20 characters: a longer name is cut
// to them by every operation alike, so a name is found and deleted as it
// was stored. Exceptions reach the caller except in GetClientNames.
#pragma once

#include <string>
#include <string_view>

#include "datastore/tables/table_schema.h"
#include "foundation/texts/definitions.h"

namespace ov::datastore {

class TClientsTableClass : public TSchemaTableClass<TClientsTableClass> {
 public:
  static const TTableSchema& Schema();
  // The width of CLIENT_NAME, and a name as the table stores it.
  static constexpr size_t kNameWidth = 20;
  static std::string StoredName(std::string_view name);

  // True when exactly one row's CLIENT_NAME equals the name, ignoring case.
  static bool ClientExists(std::string_view name);
  // Inserts one row; on disk before the call returns.
  static void AddClient(std::string_view name);
  // Deletes the rows whose CLIENT_NAME equals the name.
  static void DeleteClient(std::string_view name);
  static void DeleteAllClients();
  // Appends every non-empty CLIENT_NAME in ascending order. On any
  // exception the list is refilled with the subkey names of "Network
  // Clients" instead.
  static void GetClientNames(foundation::StringList& list);
  // The table anew from the subkeys of "Network Clients" (the key is made
  // when missing); names that differ only in case give one row.
  static void SyncFromRegistry();
};

}  // namespace ov::datastore
