/*
 * Stores one fax under a configured folder as TIFF, PDF or both. The constructor loads the storage
 * options; the caller then sets the fax file and fields such as CSID and FaxDate before calling
 * SaveFaxFile, which runs Save and turns exceptions into LastError and false. Save builds the
 * folder, puts a work copy in it, copies that to a free name, and then adjusts, splits and
 * converts the result. SavedFile and LastError carry the outcome. Folder and file names share
 * FormatSettings, whose separators are dashes while names are built.
 */
#include "jobs/delivery/file_saver.h"

#include <cerrno>
#include <cstring>
#include <exception>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "foundation/conversions/image_conversions.h"
#include "foundation/conversions/printer_paper.h"
#include "foundation/conversions/tiff_pages.h"
#include "foundation/settings/registry_utils.h"
#include "foundation/settings/settings_defaults.h"
#include "foundation/settings/shared_registry.h"
#include "foundation/texts/result_texts.h"
#include "foundation/utils/hub_posting.h"
#include "foundation/utils/path_utils.h"
#include "foundation/utils/text_utils.h"
#include "platform/file_io.h"
#include "platform/registry.h"
#include "platform/text.h"

namespace ov::jobs {
namespace {

using platform::Format;
using platform::Registry;

constexpr const char* kIncomingKey = "File Storage\\Incoming";
constexpr const char* kOutgoingKey = "File Storage\\Outgoing";
// The longest name the file system takes is 255 bytes of UTF-8; a stem of at
// most this many leaves room for a collision number and the extension.
constexpr size_t kMaxStemBytes = 200;

std::string Key(std::string_view section) { return std::string(foundation::RegistryRoot) + "\\" + std::string(section); }

bool Unsafe(unsigned char c) {
  if (c < 0x20 || c == 0x7F) return true;
  // The five bytes the code page leaves undefined are C1 controls on the file system.
  if (c == 0x81 || c == 0x8D || c == 0x8F || c == 0x90 || c == 0x9D) return true;
  return std::strchr("\\/:*?\"<>|", c) != nullptr && c != 0;
}

std::string Trimmed(std::string_view s) {
  size_t b = 0, e = s.size();
  while (b < e && s[b] == ' ') ++b;
  while (e > b && s[e - 1] == ' ') --e;
  return std::string(s.substr(b, e - b));
}

// The text cut so that its UTF-8 form has at most `bytes` bytes.
std::string CutToUtf8Bytes(const std::string& text, size_t bytes) {
  // Width is measured one character at a time, so the cut never falls inside a UTF-8 sequence: 200
  // bytes hold 100 two-byte letters, or 66 three-byte ones (198 bytes).
  size_t used = 0, n = 0;
  for (; n < text.size(); ++n) {
    const size_t width = platform::Cp1252ToUtf8(std::string_view(text).substr(n, 1)).size();
    if (used + width > bytes) break;
    used += width;
  }
  return text.substr(0, n);
}

std::string Native(std::string_view name) { return platform::Cp1252ToUtf8(name); }

std::string ExtensionOf(const std::string& file) {
  // A dot counts only in the last part of the path: "/a.b/fax" has no extension.
  const size_t slash = file.rfind('/');
  const size_t dot = file.rfind('.');
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return "";
  return file.substr(dot);
}

std::string FolderOf(const std::string& file) {
  // The slash stays on the result, so callers can append a name directly; a bare file name gives
  // an empty text.
  const size_t slash = file.rfind('/');
  return slash == std::string::npos ? "" : file.substr(0, slash + 1);
}

std::string SystemMessage(int error) { return std::strerror(error); }

// Copies `source` to `target`, which must not exist yet; errno on failure
// (EEXIST when the name is taken). A half-written target is removed.
int CopyNoReplace(const std::string& source, const std::string& target) {
  const int in = ::open(Native(source).c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return errno;
  // O_EXCL makes the test for a free name and the creation one step, so two savers cannot both get
  // the same target.
  const int out = ::open(Native(target).c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC,
                         static_cast<mode_t>(platform::NewFileMode()));
  if (out < 0) {
    // The code is kept first because close may change errno.
    const int e = errno;
    ::close(in);
    return e;
  }
  int error = 0;
  char buffer[65536];
  for (;;) {
    const ssize_t got = ::read(in, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      error = errno;
      break;
    }
    if (got == 0) break;
    const auto io = platform::WriteFull(out, buffer, static_cast<size_t>(got));
    // A short write without an error code becomes EIO, so a truncated copy is not reported as
    // success.
    if (io.Error != 0 || io.Count != static_cast<size_t>(got)) {
      error = io.Error != 0 ? io.Error : EIO;
      break;
    }
  }
  // Some write failures, such as a full disk, may show only at fsync or close. The first error is
  // the one returned.
  if (error == 0 && ::fsync(out) != 0) error = errno;
  ::close(in);
  if (::close(out) != 0 && error == 0) error = errno;
  if (error != 0) ::unlink(Native(target).c_str());
  return error;
}

// Gives `from` the name `to` when that is free (a hard link, then the
// temporary name goes); errno on failure.
int RenameNoReplace(const std::string& from, const std::string& to) {
  // link fails with EEXIST when the new name is taken, where rename would silently replace the
  // file. Until the unlink the file has both names, so it is never without one.
  if (::link(Native(from).c_str(), Native(to).c_str()) != 0) return errno;
  ::unlink(Native(from).c_str());
  return 0;
}

// True when the folder lies below the base: no part after it is "." or "..".
bool BelowBase(const std::string& base, const std::string& folder) {
  if (base.empty() || folder.compare(0, base.size(), base) != 0) return false;
  std::string_view rest = std::string_view(folder).substr(base.size());
  // Refuses a neighbour that merely begins like the base: for base "/data/fax" the folder
  // "/data/fax2" leaves the rest "2".
  if (!rest.empty() && rest.front() != '/' && base.back() != '/') return false;
  size_t start = 0;
  while (start <= rest.size()) {
    size_t end = rest.find('/', start);
    if (end == std::string_view::npos) end = rest.size();
    const std::string_view part = rest.substr(start, end - start);
    if (part == "." || part == "..") return false;
    start = end + 1;
  }
  return true;
}

// Fills the options with the defaults first and, when fromRegistry is set, reads the stored values
// over them. Each read passes the current value as its fallback, so a missing entry changes
// nothing.
void ReadOptions(bool incoming, TStorageOptions& o, bool fromRegistry) {
  const char* section = incoming ? kIncomingKey : kOutgoingKey;
  using foundation::DefaultBool;
  using foundation::DefaultInt;
  using foundation::DefaultText;
  o.Type = static_cast<TFaxStorageType>(DefaultInt(section, "Type"));
  o.Folder = DefaultText(section, "Folder");
  o.SubByModem = DefaultBool(section, "Sub by Modem");
  o.SubByDate = DefaultBool(section, "Sub by Date");
  o.FolderDateFormat = DefaultInt(section, "Folder Date Format");
  o.SubByCSID = DefaultBool(section, "Sub by CSID");
  // Folders per client exist for outgoing faxes only; the incoming set has this switched off
  // whatever is stored.
  o.SubByClient = incoming ? false : DefaultBool(section, "Sub by Client");
  o.SubByGroup = DefaultBool(section, "Sub by Group");
  o.UseGroupSubfolders = DefaultBool(section, "Use Group Subfolders");
  o.ReplaceSpaces = DefaultBool(section, "Replace Spaces");
  o.UseSerial = DefaultBool(section, "Use Serial");
  o.LastSerial = DefaultInt(section, "Last Serial");
  o.PrependFax = DefaultBool(section, "Prepend Fax");
  o.UseTemplate = DefaultBool(section, "Use Template");
  o.Template = DefaultText(section, "Template");
  o.DateFormat = DefaultText(section, "Date Format");
  o.TimeFormat = DefaultText(section, "Time Format");
  if (incoming) {
    o.SplitMultiPageFiles = DefaultBool(section, "Split Multi Page Files");
    o.DeleteMultiPageFile = DefaultBool(section, "Delete Multi Page File");
  }

  Registry reg(platform::KEY_READ);
  if (!fromRegistry || !reg.OpenKeyReadOnly(Key(section))) return;
  using foundation::ReadRegBoolDef;
  using foundation::ReadRegIntDef;
  using foundation::ReadRegStrDef;
  try {
    const int type = ReadRegIntDef(reg, "Type", o.Type);
    // A stored number outside 0 to 3 turns into stNoStorage, so Save refuses the fax instead of
    // acting on an unknown type.
    o.Type = type >= 0 && type <= 3 ? static_cast<TFaxStorageType>(type) : foundation::stNoStorage;
    o.Folder = ReadRegStrDef(reg, "Folder", o.Folder);
    o.SubByModem = ReadRegBoolDef(reg, "Sub by Modem", o.SubByModem);
    o.SubByDate = ReadRegBoolDef(reg, "Sub by Date", o.SubByDate);
    o.FolderDateFormat = ReadRegIntDef(reg, "Folder Date Format", o.FolderDateFormat);
    o.SubByCSID = ReadRegBoolDef(reg, "Sub by CSID", o.SubByCSID);
    if (!incoming) o.SubByClient = ReadRegBoolDef(reg, "Sub by Client", o.SubByClient);
    o.SubByGroup = ReadRegBoolDef(reg, "Sub by Group", o.SubByGroup);
    o.UseGroupSubfolders = ReadRegBoolDef(reg, "Use Group Subfolders", o.UseGroupSubfolders);
    o.ReplaceSpaces = ReadRegBoolDef(reg, "Replace Spaces", o.ReplaceSpaces);
    o.UseSerial = ReadRegBoolDef(reg, "Use Serial", o.UseSerial);
    o.LastSerial = ReadRegIntDef(reg, "Last Serial", o.LastSerial);
    o.PrependFax = ReadRegBoolDef(reg, "Prepend Fax", o.PrependFax);
    o.UseTemplate = ReadRegBoolDef(reg, "Use Template", o.UseTemplate);
    // For incoming faxes the stored template is read only while templates are in use; otherwise
    // the default stays. The outgoing set reads it regardless.
    if (!incoming || o.UseTemplate) o.Template = ReadRegStrDef(reg, "Template", o.Template);
    o.DateFormat = ReadRegStrDef(reg, "Date Format", o.DateFormat);
    o.TimeFormat = ReadRegStrDef(reg, "Time Format", o.TimeFormat);
    if (incoming) {
      o.SplitMultiPageFiles = ReadRegBoolDef(reg, "Split Multi Page Files", o.SplitMultiPageFiles);
      if (o.SplitMultiPageFiles)
        o.DeleteMultiPageFile = ReadRegBoolDef(reg, "Delete Multi Page File", o.DeleteMultiPageFile);
    }
  } catch (const platform::RegistryError&) {
    // A value of another type: the rest keep their defaults.
  }
  reg.CloseKey();

  // Each sub-key of Grouping is one group, named by the key. Without the Grouping key the list of
  // groups stays as it is.
  if (!reg.OpenKeyReadOnly(Key(std::string(section) + "\\Grouping"))) return;
  const std::vector<std::string> names = reg.GetKeyNames();
  reg.CloseKey();
  for (const std::string& name : names) {
    Registry group(platform::KEY_READ);
    if (!group.OpenKeyReadOnly(Key(std::string(section) + "\\Grouping\\" + name))) continue;
    TStorageGroup g;
    g.GroupName = name.substr(0, 255);
    // The catch is per group: a value of the wrong type ends the reading of this group only, and
    // the group is still added with what was read so far.
    try {
      g.GroupFolder = ReadRegStrDef(group, "Folder", "").substr(0, 255);
      const int count = ReadRegIntDef(group, "Count", 0);
      // Numbers are stored from 1: a Count of 2 reads "Number 1" and "Number 2", and a missing one
      // is added as an empty text.
      for (int i = 1; i <= count; ++i) g.Numbers.push_back(ReadRegStrDef(group, Format("Number %d", {i}), ""));
    } catch (const platform::RegistryError&) {
    }
    o.Groups.push_back(std::move(g));
  }
}

// Sets the separators to "-" while names are built and puts them back.
class DashSeparators {
 public:
  // The initialisers save the old separators before the body overwrites them, and the destructor
  // restores them even when an exception leaves the scope. Only a reference is held, so the
  // settings must outlive this object. A "/" as date separator would otherwise act as a folder
  // separator in a name.
  explicit DashSeparators(platform::TFormatSettings& s) : s_(s), date_(s.DateSeparator), time_(s.TimeSeparator) {
    s_.DateSeparator = '-';
    s_.TimeSeparator = '-';
  }
  ~DashSeparators() {
    s_.DateSeparator = date_;
    s_.TimeSeparator = time_;
  }
  DashSeparators(const DashSeparators&) = delete;
  DashSeparators& operator=(const DashSeparators&) = delete;

 private:
  platform::TFormatSettings& s_;
  char date_, time_;
};

}  // namespace

// Makes a value fit to be one part of a path. Unsafe characters go first, because removing them
// can expose blanks at the ends: " A/B: " gives "AB". The cut to `limit` can end on a blank too,
// hence the second trim. A result of dots only becomes empty, since "." and ".." would name
// folders.
std::string SafeNamePart(std::string_view value, size_t limit) {
  std::string out;
  for (char c : value)
    if (!Unsafe(static_cast<unsigned char>(c))) out += c;
  out = Trimmed(out);
  if (out.size() > limit) out = Trimmed(out.substr(0, limit));
  if (out.find_first_not_of('.') == std::string::npos) out.clear();
  return out;
}

// A direction other than 0 counts as 1. Only the set of this direction is read from the registry,
// and its last serial number becomes the starting point for Save.
TFileSaver::TFileSaver(int direction)
    : Direction(direction == 0 ? 0 : 1), Kind(direction == 0 ? 0 : 1), FormatSettings(platform::GlobalFormatSettings()) {
  // The other direction's set keeps the defaults: Kind may choose it.
  ReadOptions(true, Incoming, Direction == 0);
  ReadOptions(false, Outgoing, Direction == 1);
  LastSerial = (Direction == 0 ? Incoming : Outgoing).LastSerial;
}

// The pages are counted once, here. An empty name gives 0 pages, and Save then returns false at
// once, so this must be called before SaveFaxFile.
void TFileSaver::SetFaxFile(const std::string& file) {
  faxFile_ = file;
  pageCount_ = file.empty() ? 0 : foundation::GetImagePageCount(file);
}

void TFileSaver::SetModemNumber(int modem) { modemNumber_ = modem; }

// The name follows Kind, not Direction; for Kind 2 it also depends on the configured internet fax
// domain type.
std::string TFileSaver::LogSource() const {
  switch (Kind) {
    case 0: return "Update Incoming Fax Thread";
    case 1: return "Update Outgoing Fax Thread";
    case 2:
      return foundation::ReadIFaxDomainType() == foundation::dtSRFax ? "SRFax Thread (Inbound)"
                                                                     : "FaxAge Thread (Inbound)";
    default: return "";
  }
}

void TFileSaver::Log(std::string_view text) const { foundation::PostLogLine(LogWindow, LogSource(), text, false); }

// The first group that lists the number wins, with case ignored. Without a match the result is
// empty, and BuildPathName then leaves that part out.
std::string TFileSaver::GroupFolderOf(std::string_view stationId) const {
  for (const TStorageGroup& g : Options().Groups)
    for (const std::string& number : g.Numbers)
      if (platform::SameTextCp1252(number, stationId)) return g.GroupFolder;
  return "";
}

// Gives the modem's folder, either a name to join below the root or a full path. `absolute` is set
// only for a path starting with "/" that exists or could be created; the caller then uses it in
// place of the root.
std::string TFileSaver::ModemFolder(bool& absolute) {
  absolute = false;
  const char* value = IncomingSet() ? "Save Folder In" : "Save Folder Out";
  const std::string fallback = Format("Modem%d", {modemNumber_});
  std::string folder;
  Registry reg;
  if (reg.OpenKey(Key(Format("Modems\\Modem %d", {modemNumber_})), false)) {
    try {
      folder = foundation::ReadRegStrDef(reg, value, "");
      if (folder.empty()) {
        folder = fallback;
        // The default, "Modem3" for modem 3, is stored so that later calls read it like a
        // configured value. If reading or writing raises RegistryError, the default is used as
        // well.
        reg.WriteString(value, folder);
      }
    } catch (const platform::RegistryError&) {
      folder = fallback;
    }
  } else {
    folder = fallback;
  }
  if (!folder.empty() && folder.front() == '/') {
    if (!foundation::FolderExists(folder)) foundation::SafeForceDirectories(folder);
    absolute = foundation::FolderExists(folder);
  }
  return folder;
}

// Returns the folder for the fax, created when missing, or an empty text with LastError set. By
// group the order is root, group, CSID; otherwise root, modem, extra, date, client, CSID, with
// empty parts skipped. Root "/fax", modem folder "Modem2" and CSID "123", with only those two
// sub-folders switched on, give "/fax/Modem2/123".
std::string TFileSaver::BuildPathName(const std::string& rootFolder) {
  const TStorageOptions& o = Options();
  DashSeparators dashes(FormatSettings);
  const std::string csid = SafeNamePart(CSID);
  const std::string csidPart = csid.empty() ? "NOCSID" : csid;
  std::string base = rootFolder;
  std::vector<std::string> parts;
  if (o.SubByGroup) {
    // The station ID is matched as received, only trimmed, because the stored numbers are not
    // passed through SafeNamePart either.
    std::string group = GroupFolderOf(Trimmed(CSID));
    // A full path that exists replaces the root, and the part is cleared so that it is not joined
    // a second time. Any other value is joined below the root.
    if (!group.empty() && group.front() == '/' && foundation::FolderExists(group)) {
      base = group;
      group.clear();
    }
    parts = {group, o.UseGroupSubfolders ? csidPart : std::string()};
  } else {
    bool absolute = false;
    std::string modem = o.SubByModem ? ModemFolder(absolute) : std::string();
    if (absolute) {
      base = modem;
      modem.clear();
    }
    const std::string extra = IncomingSet() && o.SubByModem ? SafeNamePart(ExtraSubfolder) : std::string();
    std::string date;
    if (o.SubByDate) {
      // An index outside 0 to 5 falls back to the first format. Received faxes are filed under the
      // current date, sent ones under FaxDate.
      const int index = o.FolderDateFormat >= 0 && o.FolderDateFormat < 6 ? o.FolderDateFormat : 0;
      date = SafeNamePart(platform::FormatDateTime(kFolderDateFormats[index],
                                                   IncomingSet() ? platform::Now() : FaxDate, FormatSettings));
    }
    const std::string client = !IncomingSet() && o.SubByClient ? SafeNamePart(ClientName) : std::string();
    parts = {modem, extra, date, client, o.SubByCSID ? csidPart : std::string()};
  }
  base = foundation::ExcludeBackslash(base);
  // The views point into `parts`, which must not change until BuildPath has returned.
  std::vector<std::string_view> views(parts.begin(), parts.end());
  const std::string path = foundation::BuildPath(base, views);
  // Joined to an empty base, the parts would form a path from the top of the file system, so this
  // stops before any folder is created.
  if (base.empty()) {
    LastError = "SaveFile failed: no storage folder is set";
    return "";
  }
  // Modem and group folders come from the registry without SafeNamePart, so they may contain "..".
  // The check has to come before SafeForceDirectories, or folders could be made outside the base.
  if (!BelowBase(base, path)) {
    LastError = Format("SaveFile failed %s does not lie below %s", {path, base});
    return "";
  }
  base_ = base;
  if (!foundation::FolderExists(path) && !foundation::SafeForceDirectories(path)) {
    LastError = Format("SaveFile failed %s cannot be created", {path});
    return "";
  }
  return path;
}

// The TIFF and the PDF of one fax share a stem, so unless only a TIFF is wanted both extensions
// must be free.
bool TFileSaver::NameTaken(const std::string& fileWithoutExt) const {
  return foundation::FileExists(fileWithoutExt + ".tif") ||
         (Options().Type != foundation::stAsTiff && foundation::FileExists(fileWithoutExt + ".pdf"));
}

// Numbers the name until it is free: when "fax" is taken, "fax [1] " with its closing blank comes
// next, or "fax_[1]_" with replaceSpaces. The answer can be outdated by the time it is used, so
// Save still copies with CopyNoReplace.
std::string TFileSaver::FreeName(const std::string& folder, const std::string& stem, bool replaceSpaces) const {
  std::string name = folder + stem;
  for (int n = 1; NameTaken(name); ++n)
    name = Format(replaceSpaces ? "%s%s_[%d]_" : "%s%s [%d] ", {folder, stem, n});
  return name;
}

// Builds the full file name from the template; `name` supplies the folder and the stem to fall
// back on. With the template "$F_$P", CSID "+49 123" and 3 pages the stem is "+49 123_3", and
// "+49_123_3" with ReplaceSpaces.
std::string TFileSaver::MakeTemplateName(const std::string& name) {
  const TStorageOptions& o = Options();
  DashSeparators dashes(FormatSettings);
  const std::string extension = o.Type == foundation::stAsTiff ? ".tif" : ".pdf";
  const std::string folder = FolderOf(name);
  if (!folder.empty() && !foundation::FolderExists(folder)) foundation::SafeForceDirectories(folder);
  const std::string dateText = platform::FormatDateTime(o.DateFormat, FaxDate, FormatSettings);
  const std::string timeText = platform::FormatDateTime(o.TimeFormat, FaxTime, FormatSettings);
  const bool received = IncomingSet();
  // One pass from left to right: a filled-in value is never scanned again.
  std::string result;
  const std::string& t = o.Template;
  for (size_t i = 0; i < t.size(); ++i) {
    const char c = t[i];
    // A "$" at the end or before a letter that is no macro is kept as an ordinary character.
    if (c == '$' && i + 1 < t.size()) {
      std::string value;
      bool macro = true;
      switch (t[i + 1]) {
        // This macro takes up its two characters and adds nothing.
        case 'N': break;
        case 'D': value = dateText; break;
        case 'T': value = timeText; break;
        case 'F': value = CSID; break;
        case 'Y': value = foundation::ReadModemStationID(modemNumber_); break;
        case 'C': value = ClientName; break;
        case 'R': value = RemoteName; break;
        case 'P': value = std::to_string(pageCount_); break;
        case 'E': value = ResultCode == 0 ? "" : foundation::FaxResultText(ResultCode, received); break;
        default: macro = false;
      }
      if (macro) {
        // Unsafe characters are dropped from a filled-in value, whereas those of the template
        // itself become "_" below. A slash in a CSID therefore cannot start a new folder.
        result += SafeNamePart(value);
        ++i;
        continue;
      }
    }
    // A template is one file name.
    result += c == '/' || c == '\\' || Unsafe(static_cast<unsigned char>(c)) ? '_' : c;
  }
  if (o.ReplaceSpaces)
    for (char& ch : result)
      if (ch == ' ') ch = '_';
  // The cut comes before FreeName, so that a long stem cannot lose its collision number and keep
  // producing the same taken name.
  result = CutToUtf8Bytes(result, kMaxStemBytes);
  if (result.find_first_not_of("._ ") == std::string::npos) {
    // Nothing usable is left: the name the template was to replace stays.
    result = FolderOf(name).empty() ? name : name.substr(folder.size());
    const size_t dot = result.rfind('.');
    if (dot != std::string::npos) result.resize(dot);
  }
  return FreeName(folder, result, o.ReplaceSpaces) + extension;
}

// The public entry: whatever Save or the conversions throw as std::exception ends as its text in
// LastError and false.
bool TFileSaver::SaveFaxFile() {
  try {
    return Save();
  } catch (const std::exception& e) {
    LastError = e.what();
    return false;
  }
}

// Does the steps in an order that keeps the fax recoverable: faxFile_ is only read, and when the
// target cannot be copied or adjusted the work file stays behind and SavedFile names it.
bool TFileSaver::Save() {
  const TStorageOptions& o = Options();
  if (pageCount_ == 0) return false;
  if (o.Type == foundation::stNoStorage) {
    LastError = "SaveType was stNoStorage, no file saved";
    return false;
  }
  const bool exists = foundation::FileExists(faxFile_);
  Log(Format("TFileSaver.SaveFaxFile FFaxFile: %s Exists: %s", {faxFile_, exists ? "Yes" : "No"}));
  if (!exists) {
    LastError = Format("SaveFile failed %s does not exist", {faxFile_});
    return false;
  }
  const std::string folder = BuildPathName(o.Folder);
  Log(Format("TFileSaver.SaveFaxFile FSaveFolder: %s BuildPathName(%s)= %s", {o.Folder, o.Folder, folder}));
  if (folder.empty()) return false;
  const std::string prefix = foundation::IncludeBackslash(folder);

  // The random part keeps savers that work in the same folder at the same time from sharing a work
  // file.
  const std::string workFile = prefix + foundation::NewGuidString() + "_WorkFile.tif";
  if (const int e = CopyNoReplace(faxFile_, workFile); e != 0) {
    LastError = SystemMessage(e);
    Log(Format("TFileSaver.SaveFaxFile FSaveFileError: %s Source: %s Dest: %s", {LastError, faxFile_, workFile}));
    return false;
  }

  std::string stem;
  if (o.UseSerial) {
    // The number is only reserved in memory here: LastSerial 41 gives "0000000042". writeSerial
    // stores it later, so a failed copy does not use it up.
    SerialUsed = LastSerial + 1;
    stem = (o.PrependFax ? SafeNamePart(CSID) : std::string()) + foundation::ZeroPad10(SerialUsed);
  } else {
    DashSeparators dashes(FormatSettings);
    stem = platform::FormatDateTime("mmddyyyy", FaxDate, FormatSettings) +
           platform::FormatDateTime("hhmmsszzz", FaxTime, FormatSettings);
  }
  std::string name = prefix + stem + ExtensionOf(faxFile_);
  std::string target;
  // A name taken meanwhile by another saver moves on to the next free one.
  int error = EEXIST;
  // Each round looks for a free name again. Success or an error other than EEXIST ends the loop,
  // and after 100 taken names EEXIST itself is reported.
  for (int attempt = 0; attempt < 100 && error == EEXIST; ++attempt) {
    if (o.UseTemplate) {
      // The copy is still a TIFF at this point, even when the template name came back with ".pdf"
      // for the configured type.
      target = foundation::ChangeFileExt(MakeTemplateName(name), ".tif");
    } else {
      target = FreeName(prefix, stem, false) + ".tif";
    }
    error = CopyNoReplace(workFile, target);
  }
  if (error == 0) {
    try {
      foundation::SetTiffCompression(target, 5);
      foundation::SetPagesDpi(target, 200, 200, false);
    } catch (const std::exception& e) {
      // The target may be half converted, so it is removed; the untouched work file is reported in
      // its place.
      foundation::DeleteFileIfExists(target);
      LastError = e.what();
      SavedFile = workFile;
      return false;
    }
  } else {
    LastError = SystemMessage(error);
    SavedFile = workFile;
    return false;
  }

  // The key follows Direction, the same choice by which the constructor picked LastSerial. Nothing
  // is written unless serial numbers are in use.
  const auto writeSerial = [&] {
    if (!o.UseSerial) return;
    Registry reg;
    if (reg.OpenKey(Key(Direction == 0 ? kIncomingKey : kOutgoingKey), true)) reg.WriteInteger("Last Serial", SerialUsed);
  };

  // The whole file stands first and the split pages follow; the erase below relies on that order.
  StringList list{target};
  if (IncomingSet() && o.SplitMultiPageFiles) {
    StringList pages;
    if (!foundation::SplitMultiPageFile(target, pages)) {
      // A failed split does not fail the save: pages already written are removed, the unsplit TIFF
      // becomes the saved file, and the PDF step is not reached.
      for (const std::string& page : pages) foundation::DeleteFileIfExists(page);
      SavedFile = target;
      Log(Format("MakeSplitFileList Failed: %s Used: %s", {target, SavedFile}));
      foundation::DeleteFileIfExists(workFile);
      writeSerial();
      return true;
    }
    list.insert(list.end(), pages.begin(), pages.end());
    if (o.DeleteMultiPageFile) {
      foundation::DeleteFileIfExists(target);
      list.erase(list.begin());
    }
  }

  bool result = true;
  if (o.Type == foundation::stAsTiff) {
    SavedFile = list.front();
  } else {
    // Cleared so that SavedFile ends up as the first PDF really made; one failed conversion makes
    // the result false, but the remaining files are still tried.
    SavedFile.clear();
    for (const std::string& tiff : list) {
      const std::string pdf = foundation::ChangeFileExt(tiff, ".pdf");
      // The temporary file lies beside its final name because a hard link works only within one
      // file system.
      const std::string temp = pdf + "." + foundation::NewGuidString() + ".part";
      // Made under a temporary name, then given its own only when that is free.
      std::string pdfError;
      const bool made = foundation::ConvertTiffToPdf(tiff, temp, pdfError) && RenameNoReplace(temp, pdf) == 0;
      // After a successful rename this name is already gone, so the delete matters only for what a
      // failed attempt leaves.
      foundation::DeleteFileIfExists(temp);
      if (!made) {
        result = false;
        LastError = Format("Expected PDF Output File: %s does not exist", {pdf});
        continue;
      }
      if (SavedFile.empty()) SavedFile = pdf;
    }
    // Only stAsPDF drops the TIFFs; the other type that reaches this point keeps them beside the
    // PDFs.
    if (o.Type == foundation::stAsPDF)
      for (const std::string& tiff : list) foundation::DeleteFileIfExists(tiff);
  }
  foundation::DeleteFileIfExists(workFile);
  // The serial is stored even when a PDF failed, because the number has already been given to a
  // file.
  writeSerial();
  return result;
}

}  // namespace ov::jobs
