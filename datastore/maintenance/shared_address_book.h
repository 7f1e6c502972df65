// The shared address books: one table, Table_AddressBook, in a folder of
// its own below the data folder ("SHARED ADDRESS BOOKS/<name>"), and on the
// database server the database "OVServerAB <name>" on which every client
// has rights. The fax server never reads a book; it creates, registers and
// drops them when the operator asks. Main thread; each call opens its own
// session.
//
// A book's name becomes a folder and a database name, so only a name that
// passes IsAddressBookName is ever used; any other is refused before
// anything is made or dropped.
//
// The database server's side is given by the caller (the windows wire it
// to the server administration), so this layer never reaches the server's
// administration itself.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "datastore/tables/table_schema.h"

namespace ov::datastore {

inline constexpr const char* kAddressBookTableName = "Table_AddressBook";
inline constexpr const char* kSharedAddressBooksFolder = "SHARED ADDRESS BOOKS";

inline constexpr const char* kAddressBookExistsText = "That address book already exists, choose another name";
inline constexpr const char* kAddressBookNameRuleText =
    "An address book name holds only letters, digits, blanks, \"-\", \"_\" and \".\", without \"..\", and at most "
    "63 characters, choose another name";
inline constexpr const char* kAddressBookCreatedText = "The Address book was created";
inline constexpr const char* kAddressBookNotCreatedText = "The Address book was not created, the error was: ";

// The database server's part of a book.
struct TAddressBookServer {
  // Registers the book (AddAddressBookToDBServer); its result is not used.
  std::function<bool(const std::string& book, const std::string& folder)> Register;
  // Unregisters it and removes its folder when empty
  // (RemoveAddressBookFromDBServer); raises when the server fails.
  std::function<bool(const std::string& book, const std::string& folder)> Unregister;
};

class TSharedClientAddressBookClass {
 public:
  static const TTableSchema& Schema();
  // IsSafeObjectName, and not "." (which would be the books' own folder).
  static bool IsAddressBookName(std::string_view name);
  // The data folder, "/SHARED ADDRESS BOOKS/" and the name; an existing
  // folder whose name differs only in case is taken instead.
  static std::string BookFolder(std::string_view name);
  // Whether the folder holds one of the table's three files (any case).
  static bool HoldsAddressBook(const std::string& folder);

  // Creates the table in `folder` (local, exclusive); true when this call
  // made it, then registers the book. An existing table gives false and
  // leaves `error` unchanged; a failure puts the engine's message there.
  static bool CreateAddressBook(const std::string& name, const std::string& folder, std::string& error,
                                const TAddressBookServer& server = {});
  // DROP TABLE on "OVServerAB <name>" through the server, else on the book
  // folder; then unregisters the book. True when the table was dropped,
  // also when the unregistration then failed (its message in `error`).
  static bool DropAddressBook(const std::string& name, const std::string& folder, std::string& error,
                              const TAddressBookServer& server = {});
};

// The creation command for one typed name: the folder made and granted to
// the office when missing, the table created and its files granted.
enum class TCreateBookOutcome {
  Created,     // "The Address book was created"
  AskAgain,    // the message, then the name is asked again
  NoMessage,   // the table was there after all: nothing is shown
  Failed,      // "The Address book was not created, the error was: ..."
};
struct TCreateBookResult {
  TCreateBookOutcome Outcome;
  std::string Message;  // what the operator is shown, empty for NoMessage
};
TCreateBookResult CreateSharedAddressBook(const std::string& name, const TAddressBookServer& server);

}  // namespace ov::datastore
