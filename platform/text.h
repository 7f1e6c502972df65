// Windows-1252 text at the edges of the system.
//
// Texts inside the server are single-byte Windows-1252 in std::string. They
// become UTF-8 only where they leave or enter the process: file-system names,
// configuration files, Qt, mail, HTML, XML and HTTP. This unit is the one
// place that converts, and the one place that folds case over the code page.
#pragma once

#include <string>
#include <string_view>

namespace ov::platform {

// Each byte becomes its Unicode character in UTF-8. The five bytes that
// Windows-1252 leaves undefined (0x81, 0x8D, 0x8F, 0x90, 0x9D) map to the C1
// controls of the same value, so that every byte string survives a round trip.
std::string Cp1252ToUtf8(std::string_view text);

// Decodes UTF-8 and encodes it as Windows-1252. A character the code page does
// not have, and a malformed UTF-8 sequence, become `replacement`.
std::string Utf8ToCp1252(std::string_view utf8, char replacement = '?');

// Lower case of one Windows-1252 byte: A-Z, the accented capitals 0xC0-0xDE
// (but 0xD7, the multiplication sign), and S/OE/Z with caron or ligature and
// Y with diaeresis (0x8A, 0x8C, 0x8E, 0x9F).
char LowerCp1252(char c);
std::string LowerCp1252(std::string_view text);

// Upper case of one Windows-1252 byte, the inverse of LowerCp1252: a-z, the
// accented small letters 0xE0-0xFE (but 0xF7, the division sign), and s/oe/z
// with caron or ligature and y with diaeresis (0x9A, 0x9C, 0x9E, 0xFF).
// Sharp s (0xDF) and micro (0xB5) have no capital in the code page and stay.
char UpperCp1252(char c);
std::string UpperCp1252(std::string_view text);

// Case-insensitive comparison under LowerCp1252; <0, 0 or >0.
int CompareTextCp1252(std::string_view a, std::string_view b);
inline bool SameTextCp1252(std::string_view a, std::string_view b) {
  return CompareTextCp1252(a, b) == 0;
}

// The same conversions for UTF-16 text (string-table resources). Every
// Windows-1252 byte is one UTF-16 unit; a unit or surrogate pair the code
// page does not have, and a lone surrogate, become `replacement`.
std::u16string Cp1252ToUtf16(std::string_view text);
std::string Utf16ToCp1252(std::u16string_view utf16, char replacement = '?');

}  // namespace ov::platform
