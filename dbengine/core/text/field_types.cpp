/*
 * Derives the storage sizes of a column and turns its stored values into index-key bytes, with the
 * reading and writing of wide texts that this needs. SetFieldPhysicalSize computes StoredSize from
 * the declared type and size; key sizes, wide-text capacity and the copy lengths in
 * FieldValueToKey all rest on it, so it must be set before they are used. Checks of default texts
 * and three-way comparisons for sorted lists complete the unit. Nothing here keeps state between
 * calls.
 */
#include "dbengine/core/text/field_types.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "dbengine/core/text/key_encoding.h"
#include "dbengine/core/text/locale_text.h"
#include "dbengine/core/text/number_utils.h"
#include "dbengine/core/text/text_utils.h"
#include "platform/text.h"

namespace ov::dbengine {
namespace {

// Copying the bytes allows p to have any alignment, which values packed into a record need.
template <class T>
T Load(const void* p) {
  T v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

int Sign(int64_t v) { return v < 0 ? -1 : v > 0 ? 1 : 0; }

}  // namespace

void SetFieldPhysicalSize(TOVDBFieldDescriptor& field) {
  switch (field.DataType) {
    case FIELD_STRING:
      field.StoredSize = static_cast<uint16_t>(field.SubType == SUBTYPE_WIDE ? 2 * field.Size + 1 : field.Size + 1);
      break;
    case FIELD_DATE: case FIELD_INTEGER: case FIELD_TIME:
      field.StoredSize = 4;
      break;
    case FIELD_BOOLEAN: case FIELD_SMALLINT: case FIELD_WORD:
      field.StoredSize = 2;
      break;
    case FIELD_BLOB: case FIELD_FLOAT: case FIELD_TIMESTAMP: case FIELD_LARGEINT:
      field.StoredSize = 8;
      break;
    case FIELD_BCD:
      field.StoredSize = 34;
      break;
    default:  // FIELD_BYTES, FIELD_VARBYTES and unknown codes keep the declared size
      field.StoredSize = field.Size;
      break;
  }
}

void SetFieldPhysicalScale(TOVDBFieldDescriptor& field) { field.StoredScale = field.Decimals; }

uint16_t ValueBufferSize(uint8_t fieldType, uint8_t subType) {
  switch (fieldType) {
    case FIELD_STRING:
      return subType == SUBTYPE_WIDE ? 256 : subType == SUBTYPE_GUID ? 39 : 513;
    case FIELD_BLOB: case FIELD_BYTES: case FIELD_VARBYTES:
      return 513;
    case FIELD_DATE: case FIELD_INTEGER: case FIELD_TIME:
      return 4;
    case FIELD_BOOLEAN: case FIELD_SMALLINT: case FIELD_WORD:
      return 2;
    case FIELD_FLOAT: case FIELD_TIMESTAMP: case FIELD_LARGEINT:
      return 8;
    case FIELD_BCD:
      return 34;
    default:
      return 0;
  }
}

// Must agree with FieldValueToKey, which turns the 34-byte decimal record into a 64-bit currency
// key.
uint16_t FieldKeySize(const TOVDBFieldDescriptor& field) {
  return field.DataType == FIELD_BCD ? 8 : field.StoredSize;
}

bool IsWideField(const TOVDBFieldDescriptor& field) {
  return field.DataType == FIELD_STRING && field.SubType == SUBTYPE_WIDE;
}

// A column of declared size 10 stores 21 bytes: 9 units, a 2-byte terminator and the mark. Sizes
// below 3 give 0, which also keeps the unsigned subtraction from wrapping.
size_t WideTextCapacity(uint16_t storedSize) { return storedSize >= 3 ? (storedSize - 1u) / 2u - 1u : 0u; }

// Reads at most 2 * most bytes and needs no terminator within them. Joining the bytes by hand
// makes the result independent of the machine's byte order.
std::u16string WideUnits(const uint8_t* bytes, size_t most) {
  std::u16string out;
  for (size_t i = 0; i < most; ++i) {
    const char16_t u = static_cast<char16_t>(bytes[2 * i] | bytes[2 * i + 1] << 8);
    if (u == 0) break;
    out.push_back(u);
  }
  return out;
}

std::u16string ReadWideText(const uint8_t* area, uint16_t storedSize) {
  const size_t size = storedSize;
  const size_t length = strnlen(reinterpret_cast<const char*>(area), size);
  // UTF-16LE "AB" is 41 00 42 00, so its first zero byte comes after one byte and it is taken as
  // wide at once. Only a longer run without the mark can be 8-bit text.
  bool eightBit = length >= 2 && (size == 0 || area[size - 1] != 1);
  for (size_t i = length; eightBit && i < size; ++i) eightBit = area[i] == 0;
  // A Cyrillic U+0434 is stored as 34 04 and then zeros, which looks like a two-byte text; the 04
  // shows that it is a wide unit.
  if (eightBit && length % 2 == 0)
    eightBit = std::none_of(area, area + length, [](uint8_t b) { return b < 0x20; });
  if (eightBit) {
    std::u16string units = Cp1252ToWide(std::string_view(reinterpret_cast<const char*>(area), length));
    // An 8-bit text may have nearly twice as many characters as the area has room for units, so it
    // is cut to what WriteWideText could store.
    units.resize(std::min(units.size(), WideTextCapacity(storedSize)));
    return units;
  }
  return WideUnits(area, WideTextCapacity(storedSize));
}

void WriteWideText(std::u16string_view units, uint8_t* area, uint16_t storedSize) {
  // Clearing first supplies the terminator and removes the rest of a longer earlier value.
  std::memset(area, 0, storedSize);
  const size_t n = std::min(units.size(), WideTextCapacity(storedSize));
  for (size_t i = 0; i < n; ++i) {
    area[2 * i] = static_cast<uint8_t>(units[i]);
    area[2 * i + 1] = static_cast<uint8_t>(units[i] >> 8);
  }
  // The capacity leaves room for the terminator before this byte, so the mark never overlaps text.
  // An empty text stays all zero, without a mark.
  if (storedSize > 0 && n > 0) area[storedSize - 1] = 1;
}

void FieldValueToKey(const TOVDBFieldDescriptor& field, const void* value, uint8_t* keySlot,
                     bool caseInsensitive, uint32_t locale) {
  uint8_t* key = keySlot + 1;
  switch (field.DataType) {
    case FIELD_STRING: {
      if (IsWideField(field)) {
        // The units of either stored form, little-endian, and the terminator.
        std::u16string units = ReadWideText(static_cast<const uint8_t*>(value), field.StoredSize);
        if (caseInsensitive) LocaleMapCaseWide(locale, units.data(), units.size(), true);
        // The key gets neither the mark nor old slot bytes, so the same text gives the same key
        // from either stored form.
        std::memset(key, 0, field.StoredSize);
        for (size_t i = 0; i < units.size(); ++i) {
          key[2 * i] = static_cast<uint8_t>(units[i]);
          key[2 * i + 1] = static_cast<uint8_t>(units[i] >> 8);
        }
        break;
      }
      // The text and its terminator, never more than the stored size.
      const auto* text = static_cast<const char*>(value);
      // A text that fills the whole area has no terminator, so the search is bounded, and the copy
      // below adds a terminator only where one fits.
      const size_t len = strnlen(text, field.StoredSize);
      std::string copy(text, len);
      if (caseInsensitive) LocaleUpperCase(locale, copy.data());
      std::memcpy(key, copy.c_str(), len < field.StoredSize ? len + 1 : len);
      break;
    }
    case FIELD_DATE: case FIELD_INTEGER: case FIELD_TIME:
      Int32ToKey(Load<int32_t>(value), key);
      break;
    case FIELD_SMALLINT:
      SmallIntToKey(Load<int16_t>(value), key);
      break;
    case FIELD_BOOLEAN: case FIELD_WORD:
      WordToKey(Load<uint16_t>(value), key);
      break;
    case FIELD_FLOAT: case FIELD_TIMESTAMP:
      FloatToKey(Load<double>(value), key);
      break;
    case FIELD_BCD:
      // Going through currency makes the key independent of the record's number of places: 1.5 and
      // 1.50 both become 15000. Places beyond the fourth are rounded, so values that differ only
      // there share a key.
      CurrencyToKey(BcdToCurrency(Load<TOVDBBcd>(value)), key);
      break;
    case FIELD_LARGEINT:
      Int64ToKey(Load<int64_t>(value), key);
      break;
    // BLOB references, byte columns and unknown types are copied unchanged and compare by their
    // raw bytes.
    default:
      std::memcpy(key, value, field.StoredSize);
      break;
  }
}

bool IsValidDefaultText(std::string_view text, uint8_t fieldType) {
  if (fieldType == FIELD_STRING || fieldType == FIELD_BYTES || fieldType == FIELD_VARBYTES) return true;
  // Empty means that no text was given, so it suits every type, even FIELD_BLOB, which accepts
  // nothing else.
  if (text.empty()) return true;
  auto is = [&](const char* keyword) { return platform::SameTextCp1252(text, keyword); };
  switch (fieldType) {
    case FIELD_DATE: return is("CURRENT_DATE") || IsDateText(text);
    case FIELD_TIME: return is("CURRENT_TIME") || IsTimeText(text);
    case FIELD_TIMESTAMP:
      return is("CURRENT_TIMESTAMP") || is("CURRENT_DATE") || is("CURRENT_TIME") || IsDateText(text) ||
             IsDateTimeText(text) || IsTimeText(text);
    case FIELD_BLOB: return false;
    case FIELD_BOOLEAN: return IsBooleanText(text);
    case FIELD_SMALLINT: return IsSmallIntText(text);
    case FIELD_INTEGER: return IsIntegerText(text);
    case FIELD_WORD: return IsWordText(text);
    case FIELD_LARGEINT: return IsLargeIntText(text);
    case FIELD_FLOAT: return IsFloatText(text);
    case FIELD_BCD: return IsCurrencyText(text);
    default: return true;
  }
}

int CompareBufferNumber(uint32_t entryNumber, uint32_t number) {
  // Comparing instead of subtracting avoids unsigned wraparound, where 1 - 2 would be a large
  // positive number.
  return entryNumber < number ? -1 : entryNumber > number ? 1 : 0;
}

int CompareOpenTableName(std::string_view entryName, std::string_view name) {
  return CompareTextIgnoreCase(TrimBlanks(entryName), TrimBlanks(name));
}

int CompareLockSlot(bool hasSlotA, uint32_t slotA, bool hasSlotB, uint32_t slotB) {
  // When either side has no slot the slot numbers are not looked at; two tables without slots are
  // equal.
  if (!hasSlotA || !hasSlotB) return hasSlotA == hasSlotB ? 0 : hasSlotA ? 1 : -1;
  // The 64-bit difference keeps its sign over the whole uint32_t range, for example for 0 against
  // 4294967295.
  return Sign(static_cast<int64_t>(slotA) - static_cast<int64_t>(slotB));
}

}  // namespace ov::dbengine
