// File names from the operator's name templates, file-name cleaning, the
// removal of the database's temporary tables, and small text filters.
//
// A template is made of blank-separated words; a word that begins with "$"
// must be one of the tokens of its direction (IncomingNameTokens,
// OutgoingNameTokens). RenameByTemplate fills the tokens with the fax's
// values and renames the file inside its own folder. Values come from
// outside (station IDs, caller numbers, client names): every character that
// may not stand in a file name, and every control character, is removed from
// them before they are inserted, and a name that would leave the folder is
// refused, so no value can move a file elsewhere or over another file.
//
// Paths are file-system names with "/" separators; texts and values are
// Windows-1252 and become UTF-8 where they turn into a file name. No routine
// raises; the routines keep no state and may run on any thread at once.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "foundation/texts/definitions.h"

namespace ov::foundation {

// The path with every character of InvalidFileNameChars removed from its
// file-name part (after the last "/"); the folder part stays as it is.
std::string StripInvalidFileNameChars(std::string_view path);
// True, with the character, when the text holds one of InvalidFileNameChars
// (the first one from the left).
bool FindInvalidFileNameChar(std::string_view text, char& found);

// Template check result kinds.
enum TemplateCheckKind : int { tcNone = 0, tcInvalidChar = 1, tcUnknownToken = 2 };
// True when the template is valid for received (sent) faxes. An empty
// template gives False with kind 0; a forbidden character kind 1 with it as
// the offending text; a word beginning with "$" that is not exactly a token
// kind 2 with the word.
bool ValidateIncomingNameTemplate(std::string_view nameTemplate, int& kind, std::string& offending);
bool ValidateOutgoingNameTemplate(std::string_view nameTemplate, int& kind, std::string& offending);

// Renames the file by the template: $D the date (short date format), $T the
// time (short time format), both with "-" as their separators; $C, $R, $F and
// $Y the texts given; $N and $P the page count; $E stays as it is. The name
// keeps the file's folder and extension; an existing name gets "_1", "_2" ...
// after its base name. newName is the file's name afterwards (unchanged when
// the rename could not be done).
void RenameByTemplate(const std::string& fileName, std::string_view nameTemplate, std::string_view c,
                      std::string& newName, int pageCount, std::string_view y, std::string_view f,
                      std::string_view r, TDateTime time, TDateTime date);
// The file's folder (with its "/"), the name text and the file's extension.
// A file without a folder gives a name without one.
std::string TemplatePath(std::string_view fileName, std::string_view nameText);

// Deletes the files "*.ovdata", "*.ovidx" and "*.ovblb" of the folder whose
// base name is digits only: the temporary tables of the database engine.
void DeleteTemporaryTableFiles(std::string_view folder);

// The file name without folder and extension.
std::string FileBaseName(std::string_view path);
// The characters 0 to 9 of the text, in order.
std::string DigitsOnly(std::string_view text);
// The characters that may stand in a dial string: 0-9 and ! , ; @ W.
std::string DialStringChars(std::string_view text);
// An entry equals the text, ignoring the case of A to Z.
bool TextInArray(std::string_view text, const std::vector<std::string_view>& array);
bool TextInArrayExact(std::string_view text, const std::vector<std::string_view>& array);
// The text begins with "<FWD_" (case ignored) and its first ">" is its last character.
bool IsForwardedMarker(std::string_view text);
inline double IntToFloat(int value) { return static_cast<double>(value); }

}  // namespace ov::foundation
