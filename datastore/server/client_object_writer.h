// The client object files: for every configured network client, its
// TClientObject built from the settings, saved as "<client>.obj" in the
// data folder and stored in clientobj under the client's name. The main
// window calls BuildClientObjects at start, after the settings dialog and
// after folder changes; main thread only.
//
// A file is replaced through a temporary file and a rename, so a client
// never reads half of one, and it is readable by the data folder's access
// group only (never by every user). It carries the settings password only
// while Permissions "Export Settings Password To Clients" is on (off by
// default): in clear, to every member of that group.
//
// A client name reaches a path only when it passes IsClientFileName; any
// other name gets no file and one log line, and its object is still stored
// in clientobj. A failure for one client is logged and skips only that
// client. Afterwards the ".obj" files and the clientobj rows of clients
// that are no longer configured are removed.
#pragma once

#include <string>
#include <string_view>

#include "datastore/access/object_names.h"
#include "datastore/server/client_object.h"

namespace ov::foundation {
class TOptions;
}

namespace ov::datastore {

inline constexpr const char* kExportPasswordValue = "Export Settings Password To Clients";
inline constexpr size_t kMaxClientFileName = kMaxObjectNameLength;

// IsSafeObjectName: letters and digits (ASCII), blank, "-", "_" and ".";
// no "..", at most 63 characters, not empty.
bool IsClientFileName(std::string_view client);

// The client's object as the settings give it.
TClientObject MakeClientObject(const foundation::TOptions& options, const std::string& client);

// Writes every client of options.Client_List in list order; gives the
// number of clients whose object was stored.
int BuildClientObjects(const foundation::TOptions& options);

}  // namespace ov::datastore
