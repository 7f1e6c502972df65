/*
 * Finds, creates and drops shared address books, each a folder holding one table. A typed name is
 * checked first, then turned into a folder path, and only then used to build or drop the table.
 * Creation goes from CreateSharedAddressBook, which handles the folder and its access rights, down
 * to CreateAddressBook, which handles the table and its registration. Failures of the table work
 * come back as text in the error argument, and the outcome is read from that text together with
 * the returned flag.
 */
#include "datastore/maintenance/shared_address_book.h"

#include <exception>
#include <filesystem>
#include <system_error>

#include "datastore/access/db_binding.h"
#include "datastore/access/object_names.h"
#include "datastore/access/sql_text.h"
#include "datastore/tables/main_tables.h"
#include "dbengine/components/engine/session.h"
#include "dbengine/components/query/query.h"
#include "foundation/settings/everyone_access.h"
#include "foundation/settings/modem_settings.h"
#include "foundation/utils/path_utils.h"
#include "platform/text.h"

namespace ov::datastore {

using namespace dbengine;

namespace {

// The trailing blank belongs to the database name: the book "Sales" becomes "OVServerAB Sales".
constexpr const char* kServerBookPrefix = "OVServerAB ";

}  // namespace

const TTableSchema& TSharedClientAddressBookClass::Schema() {
  // Built once, on the first call, and shared by later callers. Building it calls
  // TInBoxClass::Schema(), so that function must not call back here: re-entering a static's
  // initialisation is undefined in C++.
  static const TTableSchema schema{
      kAddressBookTableName,
      512,
      {
          {"ABT_INDEX", ftAutoInc},
          {"ABT_LASTNAME", ftString, 30},
          {"ABT_FIRSTNAME", ftString, 30},
          {"ABT_MIDDLENAME", ftString, 30},
          {"ABT_FULLNAME", ftString, 100},
          {"ABT_ALIAS", ftString, 50},
          {"ABT_ADDRESS", ftMemo},
          {"ABT_FAXPHONE", ftString, 50},
          {"ABT_REGPHONE", ftString, 50},
          {"ABT_EMAIL", ftString, 80},
          {"ABT_GROUP", ftMemo},
          {"ABT_COMPANY", ftString, 40},
          {"ABT_LASTFAXTO", ftDateTime},
          {"ABT_LASTFAXFROM", ftDateTime},
          {"ABT_NOTES", ftString, 250},
          {"ABT_FORWARDTOEMAIL", ftBoolean, 0, false, "False"},
          {"ABT_BEGINMAILFORWARD", ftDate},
          {"ABT_ENDMAILFORWARD", ftDate},
          {"ABT_ALWAYSFORWARDMAIL", ftBoolean},
          {"ABT_FORWARDFAX", ftBoolean, 0, false, "False"},
          {"ABT_BEGINFAXFORWARD", ftDate},
          {"ABT_ENDFAXFORWARD", ftDate},
          {"ABT_ALWAYSFORWARDFAX", ftBoolean},
          {"ABT_FORWARDOUTTOEMAIL", ftBoolean, 0, false, "False"},
          {"ABT_FORWARDOUTBEGIN", ftDate},
          {"ABT_FORWARDOUTEND", ftDate},
          {"ABT_FORWARDOUTALWAYS", ftBoolean},
          {"ABT_WEBNOTIFY", ftBoolean, 0, false, "False"},
          {"ABT_USECALLINGCARD", ftBoolean, 0, false, "False"},
      },
      {
          {"", "ABT_INDEX", ixPrimary | ixUnique},
          {"byFullName", "ABT_FULLNAME", 0, icTrailingByte},
          {"byFaxPhone", "ABT_FAXPHONE", 0, icTrailingByte},
          {"ByEmail", "ABT_EMAIL", 0, icTrailingByte},
          {"ByCompany", "ABT_COMPANY", 0, icTrailingByte},
          {"ByLastFaxTo", "ABT_LASTFAXTO"},
          {"byLastFaxfrom", "ABT_LASTFAXFROM"},
          {"ByAlias", "ABT_ALIAS"},
      },
      "Orvane Fax Address Book Table",
      "ABT_ADDRESS;ABT_GROUP",
      // The received faxes' stop words; their space and include characters
      // are the engine's defaults.
      TInBoxClass::Schema().StopWords,
  };
  return schema;
}

bool TSharedClientAddressBookClass::IsAddressBookName(std::string_view name) {
  return IsSafeObjectName(name) && name != ".";
}

// Only computes a path and makes no folder. With a folder "Sales" on disk, the name "SALES" gives
// the path ending in "Sales"; with no match the name is used as typed.
std::string TSharedClientAddressBookClass::BookFolder(std::string_view name) {
  const std::string books = foundation::BuildPath(foundation::GetDataPath(), {kSharedAddressBooksFolder});
  // Book names, like the server's database names, do not differ by case:
  // an existing folder of the name in other letters is the book's.
  foundation::StringList folders;
  foundation::ListSubfolders(folders, books);
  for (const std::string& folder : folders)
    if (platform::SameTextCp1252(folder, name)) return foundation::BuildPath(books, {folder});
  return foundation::BuildPath(books, {name});
}

bool TSharedClientAddressBookClass::HoldsAddressBook(const std::string& folder) {
  const std::string table = kAddressBookTableName;
  std::error_code ec;
  // The error_code forms keep a missing or unreadable folder from raising: the loop ends and the
  // answer is false, as for an empty folder.
  for (auto it = std::filesystem::directory_iterator(platform::Cp1252ToUtf8(folder), ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    const std::string file = platform::Utf8ToCp1252(it->path().filename().string());
    // One file of the three is enough, so a folder left with only the index file still counts as
    // holding a book.
    for (const char* ext : {".ovdata", ".ovidx", ".ovblb"})
      if (platform::SameTextCp1252(file, table + ext)) return true;
  }
  return false;
}

bool TSharedClientAddressBookClass::CreateAddressBook(const std::string& name, const std::string& folder,
                                                      std::string& error, const TAddressBookServer& server) {
  if (!IsAddressBookName(name)) {
    error = kAddressBookNameRuleText;
    return false;
  }
  bool created = false;
  try {
    // False without an exception means the table was already there. In that case error stays as
    // the caller passed it, and CreateSharedAddressBook depends on this to tell it from a failure.
    created = CreateTableIfMissing(Schema(), folder);
  } catch (const std::exception& e) {
    error = e.what();
    return false;
  }
  // Registered only for a table made by this call, so an existing book is not registered a second
  // time. An empty Register, as in the default argument, is skipped.
  if (created && server.Register) server.Register(name, folder);
  return created;
}

bool TSharedClientAddressBookClass::DropAddressBook(const std::string& name, const std::string& folder,
                                                    std::string& error, const TAddressBookServer& server) {
  if (!IsAddressBookName(name)) {
    error = kAddressBookNameRuleText;
    return false;
  }
  bool dropped = false;
  try {
    TOVDBSession session;
    TOVDBQuery query;
    session.SetAutoSessionName(true);
    ConnectQueryToServerDB(session, query);
    // The session type is read after the connect call and decides how the book is addressed: by
    // its server database name when remote, otherwise by its folder path.
    query.SetDatabaseName(session.SessionType() == stRemote ? kServerBookPrefix + name : BookFolder(name));
    TSqlText sql;
    sql.Line("DROP TABLE " + SqlTable(kAddressBookTableName));
    sql.ApplyTo(query.SQL);
    query.ExecSQL();
    // Set before Unregister runs, so an exception from there still returns true, with its message
    // in error.
    dropped = true;
    if (server.Unregister) server.Unregister(name, folder);
  } catch (const std::exception& e) {
    error = e.what();
  }
  return dropped;
}

TCreateBookResult CreateSharedAddressBook(const std::string& name, const TAddressBookServer& server) {
  using Book = TSharedClientAddressBookClass;
  if (!Book::IsAddressBookName(name)) return {TCreateBookOutcome::AskAgain, kAddressBookNameRuleText};
  const std::string folder = Book::BookFolder(name);
  std::string error;
  bool created = false;
  if (!foundation::FolderExists(folder)) {
    // The folder is granted before the table is made in it; the files get their own grant
    // afterwards, since they exist only then.
    foundation::SafeForceDirectories(folder);
    foundation::GrantEveryoneAccess(folder);
    created = Book::CreateAddressBook(name, folder, error, server);
    foundation::GrantEveryoneAccessToFiles(folder);
  } else {
    // An existing folder without table files, such as one left behind by a failed creation, is
    // reused instead of refused.
    if (Book::HoldsAddressBook(folder)) return {TCreateBookOutcome::AskAgain, kAddressBookExistsText};
    created = Book::CreateAddressBook(name, folder, error, server);
  }
  if (created) return {TCreateBookOutcome::Created, kAddressBookCreatedText};
  // Not created and no error text means that the table turned up between the file check and the
  // creation, or that the check could not read the folder.
  if (error.empty()) return {TCreateBookOutcome::NoMessage, ""};
  return {TCreateBookOutcome::Failed, kAddressBookNotCreatedText + error};
}

}  // namespace ov::datastore
