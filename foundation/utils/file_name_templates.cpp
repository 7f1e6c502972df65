/*
 * Checks file name templates with "$" tokens, renames fax files by them and offers small text
 * filters for names and numbers. RenameByTemplate expands the tokens, cleans the inserted values,
 * finds a free name in the same folder and moves the file there without replacing another.
 * Validation is separate: RenameByTemplate does not call it, and it leaves tokens it does not know
 * in the name. The functions share no changeable state.
 */
#include "foundation/utils/file_name_templates.h"

#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "foundation/utils/path_utils.h"
#include "platform/format.h"
#include "platform/paths.h"
#include "platform/text.h"

namespace ov::foundation {

namespace {
namespace fs = std::filesystem;
using platform::kPathDelim;

bool IsInvalidChar(char c) { return InvalidFileNameChars.find(c) != std::string_view::npos; }
// The cast keeps bytes from 0x80 up from counting as negative, which would make accented letters
// look like control characters.
bool IsControl(char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7F; }

// A value as it may stand inside a file name: no separators, no characters
// the file-name rules forbid and no control characters.
std::string CleanNamePart(std::string_view text) {
  std::string out;
  for (char c : text)
    if (!IsInvalidChar(c) && !IsControl(c)) out += c;
  return out;
}

// Folder part with its trailing "/", name and extension (from the last "."
// of the name, with the dot) of a path.
struct PathParts {
  std::string folder, base, ext;
};

// "/in/a.b.tif" gives "/in/", "a.b" and ".tif". Joining the three parts always restores the path,
// which TemplatePath and the rename rely on.
PathParts SplitPath(std::string_view path) {
  PathParts p;
  size_t slash = path.rfind(kPathDelim);
  std::string_view name = path;
  if (slash != std::string_view::npos) {
    p.folder.assign(path.substr(0, slash + 1));
    name = path.substr(slash + 1);
  }
  size_t dot = name.rfind('.');
  if (dot == std::string_view::npos) {
    p.base.assign(name);
  } else {
    p.base.assign(name.substr(0, dot));
    p.ext.assign(name.substr(dot));
  }
  return p;
}

bool Exists(const std::string& path) {
  std::error_code ec;
  // Looks at the link itself, so a dangling symbolic link also counts as a taken name.
  return fs::exists(fs::symlink_status(fs::path(path), ec));
}

// Moves the file without ever replacing another one.
bool MoveFileNoReplace(const std::string& from, const std::string& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return true;
  // Only these two codes mean that the flag is not supported; anything else, such as a taken
  // target, is a real failure.
  if (errno != EINVAL && errno != ENOSYS) return false;
  // A file system without the flag: a hard link refuses to replace too.
  if (::link(from.c_str(), to.c_str()) != 0) return false;
  ::unlink(from.c_str());
  return true;
}

// A false result with kind tcNone means the template was empty. Forbidden characters are looked
// for first, so they are reported ahead of an unknown token.
bool ValidateNameTemplate(std::string_view nameTemplate, const std::string_view* tokens, size_t tokenCount,
                          int& kind, std::string& offending) {
  kind = tcNone;
  offending.clear();
  if (nameTemplate.empty()) return false;
  char bad = 0;
  if (FindInvalidFileNameChar(nameTemplate, bad)) {
    kind = tcInvalidChar;
    offending.assign(1, bad);
    return false;
  }
  size_t start = 0;
  while (start <= nameTemplate.size()) {
    size_t blank = nameTemplate.find(' ', start);
    // Words end at blanks only, and a word that starts with "$" must equal a token as a whole. A
    // "$" further inside a word is not checked.
    std::string_view word = nameTemplate.substr(start, blank == std::string_view::npos ? blank : blank - start);
    if (!word.empty() && word.front() == '$') {
      bool known = false;
      for (size_t i = 0; i < tokenCount && !known; ++i) known = word == tokens[i];
      if (!known) {
        kind = tcUnknownToken;
        offending.assign(word);
        return false;
      }
    }
    if (blank == std::string_view::npos) break;
    start = blank + 1;
  }
  return true;
}

char LowerAscii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }

bool SameAsciiNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (LowerAscii(a[i]) != LowerAscii(b[i])) return false;
  return true;
}

}  // namespace

// Only the part after the last separator is filtered; the folder part is copied unchanged.
std::string StripInvalidFileNameChars(std::string_view path) {
  const size_t slash = path.rfind(kPathDelim);
  const size_t nameStart = slash == std::string_view::npos ? 0 : slash + 1;
  std::string out(path.substr(0, nameStart));
  for (char c : path.substr(nameStart))
    if (!IsInvalidChar(c)) out += c;
  return out;
}

bool FindInvalidFileNameChar(std::string_view text, char& found) {
  for (char c : text)
    if (IsInvalidChar(c)) {
      found = c;
      return true;
    }
  return false;
}

bool ValidateIncomingNameTemplate(std::string_view nameTemplate, int& kind, std::string& offending) {
  return ValidateNameTemplate(nameTemplate, IncomingNameTokens.data(), IncomingNameTokens.size(), kind, offending);
}

bool ValidateOutgoingNameTemplate(std::string_view nameTemplate, int& kind, std::string& offending) {
  return ValidateNameTemplate(nameTemplate, OutgoingNameTokens.data(), OutgoingNameTokens.size(), kind, offending);
}

// "/in/7.tif" with the text "Smith" gives "/in/Smith.tif". A dot in the text is kept, as only the
// old extension is appended.
std::string TemplatePath(std::string_view fileName, std::string_view nameText) {
  const PathParts p = SplitPath(fileName);
  return p.folder + std::string(nameText) + p.ext;
}

void RenameByTemplate(const std::string& fileName, std::string_view nameTemplate, std::string_view c,
                      std::string& newName, int pageCount, std::string_view y, std::string_view f,
                      std::string_view r, TDateTime time, TDateTime date) {
  // Set up front, so that an early return or a failed move reports the name the file still has.
  newName = fileName;
  // A copy, so the changed separators do not reach the global settings. A "/" in a date would
  // otherwise act as a folder separator.
  platform::TFormatSettings settings = platform::GlobalFormatSettings();
  settings.DateSeparator = '-';
  settings.TimeSeparator = '-';
  const std::string pages = std::to_string(pageCount);
  // Returns false for an unknown letter, and the "$" is then copied as plain text. Letters are
  // matched in upper case only.
  auto valueOf = [&](char token, std::string& value) {
    switch (token) {
      case 'D': value = platform::FormatDateTime(settings.ShortDateFormat, date, settings); return true;
      case 'T': value = platform::FormatDateTime(settings.ShortTimeFormat, time, settings); return true;
      case 'C': value.assign(c); return true;
      case 'R': value.assign(r); return true;
      case 'F': value.assign(f); return true;
      case 'Y': value.assign(y); return true;
      case 'N':
      case 'P': value = pages; return true;
      default: return false;  // "$E" and anything else stay as they are
    }
  };

  // One pass from left to right: inserted values are never scanned again.
  const std::string cleanTemplate = CleanNamePart(nameTemplate);
  std::string name;
  for (size_t i = 0; i < cleanTemplate.size(); ++i) {
    std::string value;
    // With 3 pages, "Fax $P $X" becomes "Fax 3 $X". A "$" at the very end has no letter after it
    // and stays.
    if (cleanTemplate[i] == '$' && i + 1 < cleanTemplate.size() && valueOf(cleanTemplate[i + 1], value)) {
      // Values are cleaned as well, since text from a fax could otherwise bring a separator into
      // the name.
      name += CleanNamePart(value);
      ++i;
    } else {
      name += cleanTemplate[i];
    }
  }
  // Converted once, after all cleaning. The folder and extension come from fileName and are not
  // converted.
  name = platform::Cp1252ToUtf8(name);

  const PathParts source = SplitPath(fileName);
  const std::string leaf = name + source.ext;
  if (leaf.empty() || leaf == "." || leaf == "..") return;  // would name the folder or its parent
  std::string candidate = TemplatePath(fileName, name);
  const PathParts first = SplitPath(candidate);
  // Each try starts from the first candidate's parts, so suffixes do not pile up: "a.tif",
  // "a_1.tif", "a_2.tif".
  for (int counter = 1; Exists(candidate); ++counter)
    candidate = platform::Format("%s%s_%d%s", {first.folder, first.base, counter, first.ext});
  // Another program may take the name after the check above. The move then fails instead of
  // replacing that file, and newName keeps the old path.
  if (MoveFileNoReplace(fileName, candidate)) newName = candidate;
}

void DeleteTemporaryTableFiles(std::string_view folder) {
  StringList files;
  for (const char* mask : {"*.ovdata", "*.ovidx", "*.ovblb"}) ListFiles(files, folder, mask, true);
  for (const std::string& file : files) {
    const std::string base = FileBaseName(file);
    // Only names made of digits are deleted: "12.ovidx" goes, "a12.ovidx" stays.
    if (base.find_first_not_of("0123456789") == std::string::npos) DeleteFileIfExists(file);
  }
}

std::string FileBaseName(std::string_view path) { return SplitPath(path).base; }

std::string DigitsOnly(std::string_view text) {
  std::string out;
  for (char ch : text)
    if (ch >= '0' && ch <= '9') out += ch;
  return out;
}

// Keeps digits and the dialing signs, with "W" in upper case only. "9W,555-1234" gives
// "9W,5551234".
std::string DialStringChars(std::string_view text) {
  std::string out;
  for (char ch : text)
    if ((ch >= '0' && ch <= '9') || ch == '!' || ch == ',' || ch == ';' || ch == '@' || ch == 'W') out += ch;
  return out;
}

// Case is ignored for the letters A to Z only; other bytes must be equal.
bool TextInArray(std::string_view text, const std::vector<std::string_view>& array) {
  for (auto entry : array)
    if (SameAsciiNoCase(entry, text)) return true;
  return false;
}

bool TextInArrayExact(std::string_view text, const std::vector<std::string_view>& array) {
  for (auto entry : array)
    if (entry == text) return true;
  return false;
}

bool IsForwardedMarker(std::string_view text) {
  if (text.size() < 5 || !SameAsciiNoCase(text.substr(0, 5), "<FWD_")) return false;
  // The first ">" must also be the last character. "<FWD_12>" passes, while "<FWD_1>x" fails, as
  // does text without any ">", because npos cannot equal the last index.
  return text.find('>') == text.size() - 1;
}

}  // namespace ov::foundation
