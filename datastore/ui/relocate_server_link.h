// The database server as the relocation dialog reaches it: the server
// administration's session list, listener control and database folders.
// Main thread.
#pragma once

#include <string>

#include "datastore/maintenance/data_relocation.h"

namespace ov::datastore::ui {

class TAdminRelocateServer : public TRelocateServer {
 public:
  bool InUse() override;
  // A server that does not answer has no clients.
  foundation::StringList LoggedInClients() override;
  bool StopMainListener() override;
  void StartMainListener() override;
  // "OVServerDB", "OVFaileOverDB", "OVServerAB <book>" or
  // "OVServerArchiveDB <archive>", checked afterwards against the server's
  // own list.
  void SetDatabaseFolder(const TRelocateRecord& record, const std::string& folder) override;
  void RegisterAddressBook(const std::string& book, const std::string& folder) override;
};

// The server database of a record.
std::string RelocatedDatabaseName(const TRelocateRecord& record);

}  // namespace ov::datastore::ui
