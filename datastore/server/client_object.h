// TClientObject: what the fax client program learns of its server, its
// privileges per modem and the locked and saved folders, as one streamed
// component. The client object writer fills one per network client and
// saves its stream as "<client>.obj" in the data folder and in clientobj.
//
// The stream is the class library's binary component stream, which the
// client reads with its own component streaming:
//
//   "TPF0"                       signature, 4 bytes
//   short string                 class name "TClientObject" (length byte, characters)
//   short string                 component name, empty (one 0 byte)
//   properties, in the order of the fields below, each only when not empty:
//     short string               "ClientName", "DataPath", "Password", or a
//                                string list's name and ".Strings"
//     value                      a text, or a list:
//                                1, one text per line, 0
//   0                            end of the properties
//   0                            end of the (empty) list of children
//
// A text is 6, a length byte and the characters when it is plain ASCII of
// at most 255 characters; 12, a 32-bit little-endian length and the
// characters when it is plain ASCII and longer; otherwise 20, a 32-bit
// length and its UTF-8 bytes (the texts here are Windows-1252).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "foundation/texts/definitions.h"

namespace ov::datastore {

// Value kinds of the stream.
inline constexpr uint8_t kValueNull = 0;    // end of a list of properties, lines or children
inline constexpr uint8_t kValueList = 1;    // a string list's lines follow
inline constexpr uint8_t kValueString = 6;  // short ASCII text
inline constexpr uint8_t kValueLString = 12;  // long ASCII text
inline constexpr uint8_t kValueUtf8String = 20;  // any other text, in UTF-8

class TClientObject {
 public:
  std::string ClientName;
  std::string DataPath;
  foundation::StringList ModemList;
  foundation::StringList AdminList;
  foundation::StringList CheckInList;
  foundation::StringList CanSendList;
  foundation::StringList SeeAllSentList;
  foundation::StringList RecvVisibleList;
  foundation::StringList CanAutoImportList;
  foundation::StringList ILockedFolders;
  foundation::StringList OLockedFolders;
  foundation::StringList IRegistryFolders;
  foundation::StringList ORegistryFolders;
  std::string Password;

  static constexpr const char* kClassName = "TClientObject";
  // The component stream of the object.
  std::string StreamBytes() const;
};

}  // namespace ov::datastore
