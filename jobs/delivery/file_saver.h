// File storage of received and sent faxes: the folder tree of File Storage,
// file names by serial, by date and time or by the operator's template, and
// the TIFF and PDF copies.
//
// Every value that comes from outside (station IDs, caller names and numbers,
// client names, the modem's station ID, the service's fax id, result texts)
// is reduced to safe characters before it becomes part of a name or a folder,
// and the folder a file is stored in always lies below its base: the root,
// an absolute modem folder or a group folder the operator set. A stored file
// never replaces an existing one. Names are Windows-1252 texts; they become
// UTF-8 only at the file system. The caller's fax file is only read.
//
// One saver per stored fax, used by one thread; several savers may work at
// once (each formats with its own copy of the format settings).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/texts/definitions.h"
#include "platform/format.h"
#include "platform/messages.h"

namespace ov::jobs {

using foundation::StringList;
using foundation::TFaxStorageType;
using platform::TDateTime;

struct TStorageGroup {
  std::string GroupName;    // the subkey's name, at most 255 characters
  std::string GroupFolder;  // at most 255 characters
  StringList Numbers;       // the station IDs of the group
};

// The values of File Storage\Incoming or \Outgoing.
struct TStorageOptions {
  TFaxStorageType Type = foundation::stNoStorage;
  std::string Folder;
  bool SubByModem = false;
  bool SubByDate = false;
  int32_t FolderDateFormat = 0;
  bool SubByCSID = false;
  bool SubByClient = false;  // outgoing only
  bool SubByGroup = false;
  bool UseGroupSubfolders = false;
  bool ReplaceSpaces = false;
  bool UseSerial = false;
  int32_t LastSerial = 1;
  bool PrependFax = false;
  bool SplitMultiPageFiles = false;  // incoming only
  bool DeleteMultiPageFile = false;  // incoming only
  bool UseTemplate = false;
  std::string Template;
  std::string DateFormat;
  std::string TimeFormat;
  std::vector<TStorageGroup> Groups;
};

// The date-folder formats of "Folder Date Format" 0 to 5.
inline constexpr const char* kFolderDateFormats[6] = {"MM-DD-YYYY", "MM-DD-YY", "DD-MM-YYYY",
                                                      "DD-MM-YY",   "YYYY-MM-DD", "YY-MM-DD"};

// A value from outside as one safe name part: no "/" or "\", no control
// character, none of \ / : * ? " < > |, no blanks at either end, at most
// `limit` characters; a text of dots only becomes empty.
std::string SafeNamePart(std::string_view value, size_t limit = 80);

class TFileSaver {
 public:
  // Direction 0 incoming, 1 outgoing: reads File Storage\Incoming or
  // \Outgoing and its Grouping through keys opened read-only.
  explicit TFileSaver(int direction);
  TFileSaver(const TFileSaver&) = delete;
  TFileSaver& operator=(const TFileSaver&) = delete;

  // Also sets PageCount (0 for a missing or unreadable file).
  void SetFaxFile(const std::string& file);
  void SetModemNumber(int modem);
  const std::string& FaxFile() const { return faxFile_; }
  int PageCount() const { return pageCount_; }
  int ModemNumber() const { return modemNumber_; }

  // Stores the fax; False with LastError when nothing (or not everything)
  // was stored. Never raises.
  bool SaveFaxFile();

  // The folder the fax goes to, for the option set of Kind (created when
  // missing). Empty with LastError when it would not lie below its base.
  std::string BuildPathName(const std::string& rootFolder);
  // The folder of the first group whose numbers hold the station ID (case
  // ignored); empty when it is in no group.
  std::string GroupFolderOf(std::string_view stationId) const;
  // The template's name for `name` (its folder is kept), free of any
  // existing file.
  std::string MakeTemplateName(const std::string& name);

  const int Direction;
  int Kind = 0;  // 0 received by a modem, 1 sent by one, 2 received online, 3 sent online
  platform::TFormatSettings FormatSettings;
  TStorageOptions Incoming;
  TStorageOptions Outgoing;

  int ResultCode = 0;
  TDateTime FaxDate = 0;
  TDateTime FaxTime = 0;
  std::string CSID;
  std::string RemoteName;
  std::string ClientName;
  std::string ExtraSubfolder;
  int32_t LastSerial = 1;
  platform::HWND LogWindow = 0;

  std::string SavedFile;
  int32_t SerialUsed = 0;
  std::string LastError;

 private:
  bool IncomingSet() const { return Kind == 0 || Kind == 2; }
  const TStorageOptions& Options() const { return IncomingSet() ? Incoming : Outgoing; }
  std::string LogSource() const;
  void Log(std::string_view text) const;
  std::string ModemFolder(bool& absolute);
  std::string FreeName(const std::string& folder, const std::string& stem, bool replaceSpaces) const;
  bool NameTaken(const std::string& fileWithoutExt) const;
  bool Save();

  std::string faxFile_;
  int pageCount_ = 0;
  int modemNumber_ = 0;
  std::string base_;  // the base the last BuildPathName resolved below
};

}  // namespace ov::jobs
