// Text, path and name rules of the database engine.
//
// The engine's own text handling: counted texts (std::string, 1-based
// positions), zero-terminated buffers (record and key buffers), path and
// file-name rules of database directories and table files, identifier
// characters, 256-bit character sets, the display names of SQL types and
// plan terms, and GUID texts. Texts are single-byte Windows-1252. Every
// function is reentrant and keeps no state; a search that finds nothing
// gives 0, the empty text or false, and buffer functions rely on the caller
// for room. Locale comparison, case mapping and the two wildcard matchers
// live in locale_text.h.
//
// Paths: both "/" and "\" count as path delimiters wherever a rule looks for
// one, and a delimiter that a rule adds is the platform's, "/".
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace ov::dbengine {

// ---- Fixed delimiter texts -------------------------------------------------

const char* GetPathDelimiter();     // "/", the platform's
const char* GetAltPathDelimiter();  // "\", also accepted in every path
const char* GetDriveDelimiter();    // ":"
const char* GetExtSeparator();      // "."
inline bool IsPathDelimiter(char c) { return c == '/' || c == '\\'; }

// ---- Counted texts ---------------------------------------------------------

// Without leading and trailing blanks and control characters.
std::string_view TrimBlanks(std::string_view text);

std::string LeftText(std::string_view text, int n);
std::string RightText(std::string_view text, int n);
std::string CopyText(std::string_view text, int from, int n);
int PosText(std::string_view sub, std::string_view text);
int LastPos(std::string_view sub, std::string_view text);
std::string PadLeft(std::string_view text, int length, char ch);
std::string RepeatText(std::string_view text, int n);
// Head := the part before the first Delimiter, Text := the part after it;
// without a Delimiter, Head := Text and Text := "".
void SplitFirst(std::string& text, std::string_view delimiter, std::string& head);
// "a,,b" gives a, "" and b; a trailing delimiter gives no empty last item.
void SplitText(std::string_view text, std::string_view delimiter, std::vector<std::string>& list);
std::string RemoveLineBreaks(std::string_view text);
// From the end, each pair of adjacent Quote characters becomes one; a Quote
// other than '"' or '\'' unquotes both kinds.
std::string UnquoteText(char quote, std::string_view text);

// ---- Zero-terminated buffers -----------------------------------------------
// REQUIRES: every buffer is terminated; destinations have the room each
// function states.

void TrimLeadingChar(char* buf, char ch);
void TrimTrailingChar(char* buf, char ch);
void TrimChar(char* buf, char ch);
// Dest holds MaxLen + 1 characters.
void CopyHeadBuffer(const char* src, int maxLen, char* dest);
// The last N characters, empty when Src is shorter; Dest holds N + 1.
void CopyTailBuffer(const char* src, int n, char* dest);
// Src written N times, at least once; Dest holds that many characters + 1.
void RepeatBuffer(const char* src, int n, char* dest);
int PosBuffer(const char* sub, const char* buf);
int CountOccurrences(const char* sub, const char* buf);
int ReplacedLength(const char* oldText, const char* newText, const char* buf);
// Dest holds ReplacedLength + 1 characters.
void ReplaceAllBuffer(const char* oldText, const char* newText, const char* src, char* dest);

// ---- Paths and file names --------------------------------------------------

std::string ForwardSlashesToBackslashes(std::string_view path);
std::string AddTrailingPathDelimiter(std::string_view dir);
std::string RemoveTrailingPathDelimiter(std::string_view dir);
std::string RemoveLeadingPathDelimiter(std::string_view dir);
std::string StripTrailingPathDelimiters(std::string_view dir);
std::string StripLeadingPathDelimiters(std::string_view dir);
std::string TrimPathDelimiters(std::string_view dir);
// The part after the last delimiter (the whole text without one).
std::string FileNamePart(std::string_view path);
// Name without its extension when the last "." follows the last delimiter
// and Ext is empty or equals that extension (ignoring case).
std::string StripFileExt(std::string_view name, std::string_view ext);
// StripFileExt of the part after the last delimiter or ":".
std::string TableFileName(std::string_view name, std::string_view ext);
// The trimmed name with ExpectedExt replaced by NewExt, or NewExt appended.
std::string EnsureFileExt(std::string_view name, std::string_view expectedExt,
                          std::string_view newExt);
// True when the name holds ":" or a delimiter: a directory, not a database
// name.
bool IsPathText(std::string_view name);
// "Memory" in any case after TrimPathDelimiters: the in-memory database.
bool IsMemoryDatabaseName(std::string_view name);

// ---- Identifier characters -------------------------------------------------

// A-Z, "_", a-z and the codes 128 to 254.
bool IsIdentStartChar(char ch);
bool IsDigit(char ch);
bool IsIdentChar(char ch);
bool IsExtraIdentChar(char ch);  // "!", "$", "@"
// * + , - . / : ; < = > \ and the grave accent.
bool IsTextSeparatorChar(char ch);

// ---- Character sets ----------------------------------------------------------

// Character c is bit c mod 8 (least significant first) of byte c div 8.
using TOVDBCharSet = std::array<uint8_t, 32>;
static_assert(sizeof(TOVDBCharSet) == 32);

inline bool InCharSet(const TOVDBCharSet& set, unsigned char c) {
  return (set[c >> 3] >> (c & 7)) & 1;
}
inline void IncludeInCharSet(TOVDBCharSet& set, unsigned char c) {
  set[c >> 3] = static_cast<uint8_t>(set[c >> 3] | (1u << (c & 7)));
}
TOVDBCharSet TextToCharSet(std::string_view text);
// The members 1 to 255 in ascending order; code 0 is never written.
std::string CharSetToText(const TOVDBCharSet& set);

// ---- Display names -----------------------------------------------------------

std::string OptimizeLevelName(int level);
std::string JoinTypeName(int kind);
std::string SetOperationName(int kind);
// Size is the column's stored size, Scale its stored scale.
std::string SqlTypeName(int fieldType, int subType, int size, int scale);

// ---- Locale identifiers ------------------------------------------------------

uint16_t MakeLangID(uint16_t primary, uint16_t sub);
uint16_t PrimaryLangID(uint16_t langId);
uint16_t SubLangID(uint16_t langId);

// A new random GUID, "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}" in upper case.
std::string NewGuidText();

}  // namespace ov::dbengine
