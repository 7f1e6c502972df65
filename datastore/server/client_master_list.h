// The client master list: the foundation's ClientMasterList filled with one
// entry per network client and modem, which the job manager asks whether a
// job's submitter is an enabled client, which priority its job gets and on
// which modems it may send.
//
// Every client has a modem-0 entry with its priority and every privilege,
// followed by one entry per modem that has a "Modem %d" subkey under the
// client. In online-service mode each client has only the modem-0 entry,
// with priority 1. Built once at start on the main thread; every operation
// holds the list's own lock for its whole walk, and entries never change
// in place, so the job manager's thread may ask at any time. Without the
// global state (no list) the operations do nothing, find nothing and give
// priority 1.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "foundation/settings/client_privileges.h"
#include "foundation/settings/global_state.h"
#include "foundation/texts/definitions.h"

namespace ov::datastore {

struct TClientMasterRecord : foundation::TOwnedRecord {
  std::string ClientName;
  int32_t ModemNumber = -1;  // 0 the client's default rights, 1 to 32 a modem, -1 not assigned
  int32_t Priority = 1;      // higher goes first in the job queue
  uint8_t Privileges = foundation::DefaultClientPrivileges;
};

class TClientMasterListClass {
 public:
  // Clears the list and fills it from the clients table and the registry.
  // Exceptions reach the caller (a "Privileges" value longer than its 52
  // bytes among them); the entries added before stay.
  static void Build();
  static void Clear();
  // A heap copy of the entry at the end of the list. Raises
  // std::runtime_error "ModemNumber has not been assigned" for modem -1.
  static void Add(const TClientMasterRecord& entry);

  static bool IsEnabledClient(std::string_view computerName);
  // The first entry's priority; 1 when the name is not listed.
  static int32_t PriorityOf(std::string_view computerName);
  // Whether the entry of that name and modem holds Administrator or Can Send.
  static bool MaySendOnModem(std::string_view computerName, int32_t modem);
  // The name of every entry, in list order (once per entry).
  static void GetClientNames(foundation::StringList& list);
};

}  // namespace ov::datastore
