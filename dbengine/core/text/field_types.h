// Engine field types, their sizes and their index-key form.
//
// Every column has a type code and a subtype code (stored in its
// TOVDBFieldDescriptor). This unit fixes how many bytes a value of each type
// takes in a record, in a value buffer and in an index key, turns a stored
// value into key bytes that compare as plain unsigned bytes in value order,
// says which default and bound texts suit a type, and holds the small
// ordering functions of the engine's sorted lists.
//
// Sizes by type (stored / value buffer / key):
//   FIELD_STRING     Size + 1 (2 * Size + 1 wide) / 513 (256 wide, 39 GUID) / stored
//   FIELD_DATE       4 / 4 / 4     signed 32-bit day number, 0001-01-01 = 1
//   FIELD_BLOB       8 / 513 / 8   BLOB reference and stamp
//   FIELD_BOOLEAN    2 / 2 / 2     16-bit, 0 = false
//   FIELD_SMALLINT   2 / 2 / 2
//   FIELD_INTEGER    4 / 4 / 4
//   FIELD_FLOAT      8 / 8 / 8     IEEE 754 double
//   FIELD_BCD        34 / 34 / 8   decimal record, keyed as currency
//   FIELD_BYTES      Size / 513 / stored
//   FIELD_TIME       4 / 4 / 4     milliseconds since midnight
//   FIELD_TIMESTAMP  8 / 8 / 8     double: day number * 86,400,000 + ms
//   FIELD_WORD       2 / 2 / 2
//   FIELD_VARBYTES   Size / 513 / stored
//   FIELD_LARGEINT   8 / 8 / 8
// Any other code keeps the declared Size as its stored size and has a value
// buffer size of 0.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "dbengine/core/text/field_descriptor.h"

namespace ov::dbengine {

enum : uint8_t {
  FIELD_STRING = 1,
  FIELD_DATE = 2,
  FIELD_BLOB = 3,
  FIELD_BOOLEAN = 4,
  FIELD_SMALLINT = 5,
  FIELD_INTEGER = 6,
  FIELD_FLOAT = 7,
  FIELD_BCD = 8,
  FIELD_BYTES = 9,
  FIELD_TIME = 10,
  FIELD_TIMESTAMP = 11,
  FIELD_WORD = 12,
  FIELD_VARBYTES = 15,
  FIELD_LARGEINT = 18,
};

enum : uint8_t {
  SUBTYPE_MONEY = 21,    // FIELD_FLOAT: money value
  SUBTYPE_MEMO = 22,     // FIELD_BLOB: memo text
  SUBTYPE_GRAPHIC = 26,  // FIELD_BLOB: picture
  SUBTYPE_AUTOINC = 29,  // FIELD_INTEGER: auto-increment value
  SUBTYPE_FIXED = 31,    // FIELD_STRING: fixed-length character text
  SUBTYPE_WIDE = 32,     // FIELD_STRING: wide character text
  SUBTYPE_GUID = 50,     // FIELD_STRING: 38 characters and the terminator
};

// StoredSize from DataType, SubType and Size.
void SetFieldPhysicalSize(TOVDBFieldDescriptor& field);
// StoredScale := Decimals.
void SetFieldPhysicalScale(TOVDBFieldDescriptor& field);
uint16_t ValueBufferSize(uint8_t fieldType, uint8_t subType);
// 8 for FIELD_BCD, else StoredSize.
uint16_t FieldKeySize(const TOVDBFieldDescriptor& field);

// A wide text (SUBTYPE_WIDE) is stored as UTF-16LE code units ended by a
// zero unit in its 2 x Size + 1 bytes; the last byte, past any text, is 1
// when the engine wrote the value. Values written before were 8-bit
// Windows-1252 text: nonzero bytes, then zeros only. Such a layout is read
// as 8-bit unless the mark is set, its text is one byte (one unit either
// way) or of even length with a byte below 0x20 (the high byte of a
// character of most scripts, no 8-bit text holds it).
bool IsWideField(const TOVDBFieldDescriptor& field);
// Most code units of the text, the terminator not counted.
size_t WideTextCapacity(uint16_t storedSize);
// The text of a stored wide value, in either form, as code units.
std::u16string ReadWideText(const uint8_t* area, uint16_t storedSize);
// Stores units (cut to the capacity) with the terminator and the mark.
void WriteWideText(std::u16string_view units, uint8_t* area, uint16_t storedSize);
// Code units of a zero-terminated little-endian text of at most most units.
std::u16string WideUnits(const uint8_t* bytes, size_t most);

// Writes the key form of a stored value at keySlot + 1 (keySlot[0] is the
// slot's null flag, which the caller owns). A text is copied with its
// terminator and, when caseInsensitive, upper-cased by the locale; the slot
// bytes after the terminator are left as they are.
// REQUIRES: value holds StoredSize bytes; the slot holds 1 + FieldKeySize.
void FieldValueToKey(const TOVDBFieldDescriptor& field, const void* value, uint8_t* keySlot,
                     bool caseInsensitive, uint32_t locale);

// Whether a default, minimum or maximum text suits a column of the type.
bool IsValidDefaultText(std::string_view text, uint8_t fieldType);

// ---- Ordering of the engine's sorted lists (-1, 0 or 1) ---------------------

// A buffer's number against a number (buffer lists of a buffered file).
int CompareBufferNumber(uint32_t entryNumber, uint32_t number);
// Trimmed table names, ignoring case (a database's open-table list).
int CompareOpenTableName(std::string_view entryName, std::string_view name);
// Tables by their lock-file slot, ascending; a table without a slot comes first.
int CompareLockSlot(bool hasSlotA, uint32_t slotA, bool hasSlotB, uint32_t slotB);

}  // namespace ov::dbengine
