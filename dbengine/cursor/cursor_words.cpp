// The full-text index: index 31 of the table, one key per distinct word of
// each indexed column (string columns and memo BLOBs) of each record.
//
// Word key (68 bytes of a zeroed key buffer): 1 (value present), the
// column's identifier as a plain big-endian 16-bit value, the word upper-cased by the
// table's locale and zero-padded to 61 bytes, the record's RecordID as a
// 32-bit key value; its pointer is the record's number. Stop words get no
// keys and are ignored by the searches. Tables from other writers may hold
// the identifier sign-flipped like a SMALLINT key: such keys are found,
// checked and deleted too, but new keys are always written plain.
#include <algorithm>
#include <cstring>

#include "dbengine/core/engine/engine_manager.h"
#include "dbengine/core/engine/text_index_words.h"
#include "dbengine/core/tables/table_manager.h"
#include "dbengine/core/text/key_encoding.h"
#include "dbengine/cursor/cursor.h"

namespace ov::dbengine {

namespace {

// Keeps the word keys in step with appended, changed and deleted records, rebuilds and checks
// them, and answers text conditions. A record's columns become texts, each text is filtered and
// split into a word list, and the list turns into inserts, deletes or lookups of keys. The key
// work runs inside InTextIndexTree, which puts a tree of its own on the text index in place of the
// cursor's; matching or counting words in a given column text needs no index tree. For a record
// change, memo texts come from the modified BLOB buffers, while rebuild and check open each memo
// themselves.
constexpr int kMaxTextColumns = 128;

// The top bit of the identifier's first byte tells the two forms apart:
// identifiers are column numbers far below 0x8000.
void FlipWordKeyColumn(uint8_t* key) { key[1] ^= 0x80; }

bool ListHas(const TOVDBLocaleStringList& list, const std::string& word) {
  int at = 0;
  return list.Find(word, at);
}

}  // namespace

// Runs the body with a fresh tree on the text index and then puts the cursor's own tree and active
// index back, so its position in its current order is not disturbed. The helpers that call Tree()
// for word keys rely on being run from such a body.
void TOVDBCursor::InTextIndexTree(const std::function<void()>& body) {
  std::unique_ptr<TOVDBIndexTree> own = std::make_unique<TOVDBIndexTree>(*this);
  const int saved = activeIndex_;
  std::swap(tree_, own);
  // The new tree has no index loaded yet; the saved number would describe the tree just swapped
  // out.
  activeIndex_ = kNoIndexLoaded;
  // Swapping again returns the cursor's tree to tree_ and leaves the temporary one in own, which
  // frees it on leaving the method.
  auto restore = [&] {
    std::swap(tree_, own);
    activeIndex_ = saved;
  };
  // SelectIndex is inside the try as well, since a failure there must also bring the cursor's tree
  // back before the error goes on.
  try {
    SelectIndex(kTextIndex);
    body();
  } catch (...) {
    restore();
    throw;
  }
  restore();
}

bool TOVDBCursor::IsTextIndexedField(int column) {
  const TOVDBIndexDescriptor& d = Table().IndexFile().Descriptor(kTextIndex);
  // A zero entry ends the column list. A list that fills all 128 entries has no such end, so the
  // bound on n is needed too.
  for (int n = 0; n < kMaxTextColumns && d.KeyFields[n] != 0; ++n)
    if (d.KeyFields[n] == column) return true;
  return false;
}

// Fills the whole kKeyBufferSize buffer, so a key buffer can be reused from word to word. For
// column 5, word "cat" and RecordID 7, byte 0 is 1, bytes 1 and 2 are 00 05, bytes 3 to 5 are CAT,
// zeros follow up to byte 63, and the RecordID takes bytes 64 to 67.
void TOVDBCursor::BuildWordKey(uint16_t column, std::string_view word, int32_t recordID, uint8_t* key) const {
  std::memset(key, 0, kKeyBufferSize);
  key[0] = 1;
  WordToKey(column, key + 1);
  // The extra byte keeps the text zero-terminated for the upper-casing even when the word fills
  // all 61 bytes. A longer word is cut there, in stored keys and search keys alike.
  char text[kMaxTextIndexWordLength + 1] = {};
  std::memcpy(text, word.data(), std::min<size_t>(word.size(), kMaxTextIndexWordLength));
  LocaleUpperCase(locale_, text);
  std::memcpy(key + 3, text, kMaxTextIndexWordLength);
  Int32ToKey(recordID, key + 3 + kMaxTextIndexWordLength);
}

// With wildcards a trailing * stays on a search word for the callers to act on; with counts each
// word's Objects value holds how often it occurs. The parameters are loaded first because the
// separator and include characters come from them, and the locale is set before the list is filled
// because its lookups depend on it.
void TOVDBCursor::SplitWords(const std::string& fieldName, const char* text, int length, bool wildcards, bool counts,
                             TOVDBLocaleStringList& words) {
  LoadTextIndexParams();
  words.SetLocale(locale_);
  SplitTextIndexWords(*GetEngineManager(), GetMessageTableName(), fieldName, wildcards, counts, spaceChars_,
                      includeChars_, words, length, text);
}

bool TOVDBCursor::IsStopWord(const std::string& word) {
  LoadTextIndexParams();
  return ListHas(stopWords_, word);
}

// Only column text passes through the engine's text filter; search text goes straight to
// SplitWords. Of the field only the name is used, so callers may pass a descriptor with nothing
// else set.
void TOVDBCursor::SplitColumnText(const TOVDBFieldInfo& f, const std::string& text, bool counts,
                                  TOVDBLocaleStringList& words) {
  const std::string name = FieldName(f);
  const std::string filtered = GetEngineManager()->DoTextIndexFilter(GetMessageTableName(), name, text);
  SplitWords(name, filtered.data(), static_cast<int>(filtered.size()), false, counts, words);
}

// The identifier in a key is the field's number, not its place in columns_.
uint16_t TOVDBCursor::WordColumnId(const TOVDBFieldInfo& f) const { return f.FieldNumber; }

// Returns the texts to index for one column. A string gives one text, or none when NULL, taken
// from the record image. A memo gives one text per modified open buffer of that column, and its
// record argument is not looked at; an unmodified memo therefore gives none, and an update leaves
// its keys alone.
std::vector<std::string> TOVDBCursor::ColumnTexts(const TOVDBFieldInfo& f, const uint8_t* record, bool saved) {
  std::vector<std::string> texts;
  if (f.DataType == FIELD_STRING) {
    if (record[f.Offset] == 0) return texts;
    const char* value = reinterpret_cast<const char*>(record + f.Offset + 1);
    // The value follows its one-byte NULL flag and may fill its whole stored size without a
    // terminator, hence the bounded length.
    texts.emplace_back(value, strnlen(value, f.StoredSize));
    return texts;
  }
  int32_t n = 0;
  TOVDBHandleObject* o = nullptr;
  while (blobs_.FindNext(n, o)) {
    auto* b = static_cast<TOVDBBlobBuffer*>(o);
    if (b->OpenMode == 3 || !b->Modified || !b->Column || b->Column->FieldNumber != f.FieldNumber) continue;
    // SavedData is the memo before the change, Data the memo after it.
    const std::vector<uint8_t>& bytes = saved ? b->SavedData : b->Data;
    texts.emplace_back(bytes.begin(), bytes.end());
  }
  return texts;
}

// Each indexed column of the table with its position.
template <class F>
static void ForEachTextColumn(const TOVDBIndexDescriptor& d, const std::vector<TOVDBFieldInfo>& columns, F&& body) {
  for (int n = 0; n < kMaxTextColumns && d.KeyFields[n] != 0; ++n)
    for (size_t i = 0; i < columns.size(); ++i)
      if (static_cast<int16_t>(columns[i].FieldNumber) == d.KeyFields[n]) body(columns[i], static_cast<int>(i + 1));
}

void TOVDBCursor::AddWords(uint16_t id, const TOVDBLocaleStringList& words, int32_t recordNumber, int32_t recordID) {
  std::vector<uint8_t> key(kKeyBufferSize);
  for (int i = 0; i < words.Count(); ++i) {
    if (IsStopWord(words.Strings(i))) continue;
    BuildWordKey(id, words.Strings(i), recordID, key.data());
    Tree().InsertIndexKey(key.data(), recordNumber);
  }
}

// Looks for the plain key, then for the sign-flipped one, and leaves in the buffer the form that
// was found. When neither exists the second flip restores the plain form, so that a caller may
// still use the buffer.
bool TOVDBCursor::FindWordKey(uint16_t id, std::string_view word, int32_t recordID, uint8_t* key) {
  BuildWordKey(id, word, recordID, key);
  if (Tree().IndexKeyExists(key)) return true;
  FlipWordKeyColumn(key);
  if (Tree().IndexKeyExists(key)) return true;
  FlipWordKeyColumn(key);
  return false;
}

// Stop words are not skipped here: a word without a key is simply passed over, and a key that does
// exist for a stop word is deleted too.
void TOVDBCursor::RemoveWords(uint16_t id, const TOVDBLocaleStringList& words, int32_t recordID) {
  std::vector<uint8_t> key(kKeyBufferSize);
  for (int i = 0; i < words.Count(); ++i)
    if (FindWordKey(id, words.Strings(i), recordID, key.data())) Tree().DeleteIndexKey(key.data());
}

// Each word that is no stop word needs a key, in either form, that points to this very record
// number; a key with another pointer counts as missing. Keys in the index beyond the record's
// words are not noticed.
bool TOVDBCursor::CheckWords(uint16_t id, const TOVDBLocaleStringList& words, int32_t recordNumber,
                             int32_t recordID) {
  std::vector<uint8_t> key(kKeyBufferSize);
  for (int i = 0; i < words.Count(); ++i) {
    if (IsStopWord(words.Strings(i))) continue;
    BuildWordKey(id, words.Strings(i), recordID, key.data());
    if (Tree().KeyPointsToRecord(key.data(), recordNumber)) continue;
    FlipWordKeyColumn(key.data());
    if (!Tree().KeyPointsToRecord(key.data(), recordNumber)) return false;
  }
  return true;
}

// Replaces one column's keys by the difference of its two word lists and tells whether any key was
// touched. From "red fox" to "red dog" with the same RecordID, "red" drops out of both lists, the
// key of "fox" is deleted and one for "dog" inserted.
bool TOVDBCursor::UpdateWords(uint16_t id, const std::string& name, int32_t recordNumber, int32_t oldID,
                              int32_t newID, const std::string& oldText, const std::string& newText) {
  TOVDBFieldInfo f{};
  SetShortText(f.Name, 60, name);
  TOVDBLocaleStringList oldWords, newWords;
  SplitColumnText(f, newText, false, newWords);
  SplitColumnText(f, oldText, false, oldWords);
  // The RecordID is part of the key, so words common to both texts can keep their keys only while
  // it is unchanged. Otherwise every old key goes and every new one is written.
  if (oldID == newID) {
    // Runs from the end because Delete moves the later entries down; going forward would skip the
    // entry after each one deleted.
    for (int i = oldWords.Count() - 1; i >= 0; --i) {
      int at = 0;
      if (newWords.Find(oldWords.Strings(i), at)) {
        newWords.Delete(at);
        oldWords.Delete(i);
      }
    }
  }
  bool changed = false;
  std::vector<uint8_t> key(kKeyBufferSize);
  for (int i = 0; i < oldWords.Count(); ++i) {
    if (IsStopWord(oldWords.Strings(i))) continue;
    // The result is not needed: if no key is found the buffer holds the plain form, and the delete
    // below then reports it.
    FindWordKey(id, oldWords.Strings(i), oldID, key.data());
    Tree().DeleteIndexKey(key.data());  // 8965 when it is missing
    changed = true;
  }
  for (int i = 0; i < newWords.Count(); ++i) {
    if (IsStopWord(newWords.Strings(i))) continue;
    BuildWordKey(id, newWords.Strings(i), newID, key.data());
    Tree().InsertIndexKey(key.data(), recordNumber);
    changed = true;
  }
  return changed;
}

void TOVDBCursor::AddRecordWords(const uint8_t* record, int32_t recordNumber) {
  // A record number of 0 means that the number is taken from the record's own slot link.
  const int32_t number = recordNumber != 0 ? recordNumber : GetSlotLink(record);
  const TOVDBIndexDescriptor& d = Table().IndexFile().Descriptor(kTextIndex);
  if (d.KeyFields[0] == 0) return;
  InTextIndexTree([&] {
    ForEachTextColumn(d, columns_, [&](const TOVDBFieldInfo& f, int position) {
      const uint16_t id = FieldNumberAddressing ? static_cast<uint16_t>(position) : WordColumnId(f);
      for (const std::string& text : ColumnTexts(f, record, false)) {
        TOVDBLocaleStringList words;
        SplitColumnText(f, text, false, words);
        AddWords(id, words, number, GetRecordID(record));
      }
    });
  });
}

// Compares strings between the two record images and memos between the saved and current data of
// their buffers. Returns true when at least one key was deleted or inserted.
bool TOVDBCursor::UpdateRecordWords(const uint8_t* record, const uint8_t* oldRecord, int32_t recordNumber) {
  const TOVDBIndexDescriptor& d = Table().IndexFile().Descriptor(kTextIndex);
  if (d.KeyFields[0] == 0) return false;
  bool changed = false;
  InTextIndexTree([&] {
    ForEachTextColumn(d, columns_, [&](const TOVDBFieldInfo& f, int) {
      const std::string name = FieldName(f);
      const int32_t number = recordNumber != 0 ? recordNumber : GetSlotLink(record);
      if (f.DataType == FIELD_STRING) {
        const bool oldNull = oldRecord[f.Offset] == 0, newNull = record[f.Offset] == 0;
        if (oldNull && newNull) return;
        const std::vector<std::string> before = ColumnTexts(f, oldRecord, false);
        const std::vector<std::string> after = ColumnTexts(f, record, false);
        // A NULL side counts as empty text, so setting "red fox" to NULL deletes both keys and the
        // reverse inserts them.
        if (UpdateWords(WordColumnId(f), name, number, GetRecordID(oldRecord), GetRecordID(record),
                        before.empty() ? std::string() : before[0], after.empty() ? std::string() : after[0]))
          changed = true;
        return;
      }
      const std::vector<std::string> before = ColumnTexts(f, record, true);
      const std::vector<std::string> after = ColumnTexts(f, record, false);
      // Both calls walk the same buffers under the same conditions and differ only in which data
      // they copy, so before[i] and after[i] belong to the same memo.
      for (size_t i = 0; i < after.size(); ++i)
        if (UpdateWords(WordColumnId(f), name, number, GetRecordID(oldRecord), GetRecordID(record), before[i],
                        after[i]))
          changed = true;
    });
  });
  return changed;
}

void TOVDBCursor::RemoveRecordWords(const uint8_t* record) {
  const TOVDBIndexDescriptor& d = Table().IndexFile().Descriptor(kTextIndex);
  if (d.KeyFields[0] == 0) return;
  InTextIndexTree([&] {
    ForEachTextColumn(d, columns_, [&](const TOVDBFieldInfo& f, int) {
      // For a memo the saved data is used, since its current data may already have been emptied by
      // the delete.
      for (const std::string& text : ColumnTexts(f, record, f.DataType == FIELD_BLOB)) {
        TOVDBLocaleStringList words;
        SplitColumnText(f, text, false, words);
        RemoveWords(WordColumnId(f), words, GetRecordID(record));
      }
    });
  });
}

std::string TOVDBCursor::MemoTextFromFile(int position, uint8_t* record) {
  OpenBlobIn(position, record, true, true, 2, false);
  const TOVDBFieldInfo& f = GetTableFieldDefinition(position);
  std::string text;
  // The text is copied out before FreeBlob, which ends the use of the buffer. Without a buffer the
  // text stays empty.
  if (TOVDBBlobBuffer* b = BlobOfColumn(f, record)) text.assign(b->Data.begin(), b->Data.end());
  FreeBlob(position, record, true);
  return text;
}

// Adds the keys of a stored record. Memos are opened one by one, because ColumnTexts sees only
// modified buffers and would give no text for them. Nothing is deleted here, so keys already in
// the index for the record stay.
void TOVDBCursor::RebuildRecordWords(uint8_t* record) {
  const TOVDBIndexDescriptor& d = Table().IndexFile().Descriptor(kTextIndex);
  if (d.KeyFields[0] == 0) return;
  InTextIndexTree([&] {
    ForEachTextColumn(d, columns_, [&](const TOVDBFieldInfo& f, int position) {
      std::vector<std::string> texts =
          f.DataType == FIELD_BLOB ? std::vector<std::string>{MemoTextFromFile(position, record)} : ColumnTexts(f, record, false);
      for (const std::string& text : texts) {
        TOVDBLocaleStringList words;
        SplitColumnText(f, text, false, words);
        AddWords(WordColumnId(f), words, GetSlotLink(record), GetRecordID(record));
      }
    });
  });
}

bool TOVDBCursor::CheckRecordWords(uint8_t* record, int32_t recordNumber) {
  const int32_t number = recordNumber != 0 ? recordNumber : GetSlotLink(record);
  const TOVDBIndexDescriptor& d = Table().IndexFile().Descriptor(kTextIndex);
  if (d.KeyFields[0] == 0) return true;
  bool whole = true;
  InTextIndexTree([&] {
    ForEachTextColumn(d, columns_, [&](const TOVDBFieldInfo& f, int position) {
      // Once a key is missing the answer is settled, and the remaining columns are not read; this
      // spares opening their memos.
      if (!whole) return;
      std::vector<std::string> texts =
          f.DataType == FIELD_BLOB ? std::vector<std::string>{MemoTextFromFile(position, record)} : ColumnTexts(f, record, false);
      for (const std::string& text : texts) {
        TOVDBLocaleStringList words;
        SplitColumnText(f, text, false, words);
        if (!CheckWords(WordColumnId(f), words, number, GetRecordID(record))) whole = false;
      }
    });
  });
  return whole;
}

// Adds up the occurrences of all search words. In the text "car cart car" the search "car*" gives
// 3, two for "car" and one for "cart"; "car* cart" gives 4, as a word matched by two search words
// is counted for both.
int32_t TOVDBCursor::CountWordOccurrences(const std::string& fieldName, std::string_view columnText,
                                          std::string_view search) {
  TOVDBFieldInfo f{};
  SetShortText(f.Name, 60, fieldName);
  TOVDBLocaleStringList wanted, have;
  SplitWords(fieldName, search.data(), static_cast<int>(search.size()), true, false, wanted);
  SplitColumnText(f, std::string(columnText), true, have);
  int64_t total = 0;
  for (int i = 0; i < wanted.Count(); ++i) {
    const std::string& w = wanted.Strings(i);
    if (!w.empty() && w.back() == '*') {
      const std::string stem = w.substr(0, w.size() - 1);
      for (int k = 0; k < have.Count(); ++k)
        if (have.Strings(k).size() >= stem.size() &&
            CompareTextIgnoreCase(std::string_view(have.Strings(k)).substr(0, stem.size()), stem) == 0)
          total += have.Objects(k);
      continue;
    }
    if (IsStopWord(w)) continue;
    int at = 0;
    if (have.Find(w, at)) total += have.Objects(at);
  }
  // The sum is kept in 64 bits and capped, so that a huge count cannot turn negative.
  return static_cast<int32_t>(std::min<int64_t>(total, INT32_MAX));
}

// True when every search word is found in the text. Stop words are skipped, so a search that is
// empty or made of stop words alone matches any text, even an empty one.
bool TOVDBCursor::TextSearch(const std::string& fieldName, std::string_view columnText, std::string_view search) {
  TOVDBFieldInfo f{};
  SetShortText(f.Name, 60, fieldName);
  TOVDBLocaleStringList wanted, have;
  SplitWords(fieldName, search.data(), static_cast<int>(search.size()), true, false, wanted);
  SplitColumnText(f, std::string(columnText), false, have);
  for (int i = 0; i < wanted.Count(); ++i) {
    const std::string& w = wanted.Strings(i);
    if (!w.empty() && w.back() == '*') {
      // A stem matches the words the index holds: no stop word. "*" alone
      // matches any word.
      const std::string stem = w.substr(0, w.size() - 1);
      // Tries the words under the stem one after another until one is no stop word; the step of at
      // moves past a rejected word.
      bool found = false;
      for (int at = 0;
           !found && (stem.empty() ? at < have.Count() : have.FindPartial(stem, at, static_cast<int>(stem.size())));
           ++at)
        found = !IsStopWord(have.Strings(at));
      if (!found) return false;
      continue;
    }
    if (IsStopWord(w)) continue;
    if (!ListHas(have, w)) return false;
  }
  return true;
}

// ---- Searches of filter conditions ----

// A memo's value ends in one zero; a string stops at its terminator.
std::string_view TOVDBCursor::ExprText(const TOVDBExprToken& n) {
  // NULL and empty values give an empty view. Otherwise the view points into the token's own
  // buffer and is good only while that value stays in place.
  if (n.IsNull || n.DataType == VALUE_NULL || n.DataSize <= 0 || !n.Value()) return {};
  const char* text = reinterpret_cast<const char*>(n.Value());
  const size_t size = static_cast<size_t>(std::min(n.DataSize, n.BufferSize()));
  if (n.DataType == FIELD_BLOB) return {text, size - 1};
  return {text, strnlen(text, size)};
}

bool TOVDBCursor::TextSearch(const TOVDBExprToken& column, std::string_view search) {
  // A column number outside the table's columns falls back to the token's own name; the name is
  // what the text filter and the word splitter are given.
  const bool known = column.FieldNumber >= 1 && column.FieldNumber <= static_cast<int>(columns_.size());
  return TextSearch(known ? FieldName(FieldDefinitionByNumber(column.FieldNumber)) : column.Name, ExprText(column),
                    search);
}

int32_t TOVDBCursor::TextOccurs(const TOVDBExprToken& column, std::string_view search) {
  const bool known = column.FieldNumber >= 1 && column.FieldNumber <= static_cast<int>(columns_.size());
  return CountWordOccurrences(known ? FieldName(FieldDefinitionByNumber(column.FieldNumber)) : column.Name,
                              ExprText(column), search);
}

// Calls back once per search word that is no stop word, with the key range of the plain form in
// slot 0 and of the sign-flipped form in slot 1. The callback runs while the text index is
// selected and may count or read its keys directly. The ranges are reused for the next word, so
// whatever is to outlive the call must be copied.
void TOVDBCursor::ForEachTextSearchRange(int column, std::string_view search,
                                         const std::function<void(const TWordKeyRanges&)>& range) {
  const TOVDBFieldInfo& f = FieldDefinitionByNumber(column);
  TOVDBLocaleStringList words;
  SplitWords(FieldName(f), search.data(), static_cast<int>(search.size()), true, false, words);
  constexpr int32_t kWordAt = 3, kRecordIdAt = 3 + kMaxTextIndexWordLength;
  TWordKeyRanges ranges;
  InTextIndexTree([&] {
    for (int i = 0; i < words.Count(); ++i) {
      std::string word = words.Strings(i);
      // Tested with the * still in place, so a search for "the*" is treated as a stem even when
      // "the" is a stop word.
      if (IsStopWord(word)) continue;
      const bool prefix = !word.empty() && word.back() == '*';
      if (prefix) word.pop_back();
      std::vector<uint8_t>& start = ranges.Start[0];
      std::vector<uint8_t>& end = ranges.End[0];
      start.assign(kKeyBufferSize, 0);
      BuildWordKey(WordColumnId(f), word, 0, start.data());
      // The encoded RecordID is overwritten with the lowest and highest byte patterns, so that the
      // range takes in the word's keys for all records, whatever bytes the encoding gives for 0.
      std::memset(start.data() + kRecordIdAt, 0, 4);
      end = start;
      std::memset(end.data() + kRecordIdAt, 0xFF, 4);
      if (prefix) {
        // Every word that begins with the stem.
        const int32_t stem = static_cast<int32_t>(std::min<size_t>(word.size(), kMaxTextIndexWordLength));
        // For "ca*" the padding begins at byte 5, right after CA. For "*" alone it begins at byte
        // 3, which covers all words of the column.
        PadKeyLow(start.data(), kWordAt + stem);
        PadKeyHigh(end.data(), kWordAt + stem);
      }
      ranges.Start[1] = start;
      ranges.End[1] = end;
      FlipWordKeyColumn(ranges.Start[1].data());
      FlipWordKeyColumn(ranges.End[1].data());
      range(ranges);
    }
  });
}

// Gives the key count of the rarest search word: since a record must hold every word, counts of 40
// and 7 give 7. A stem counts keys, not records, as one record can have several words under it.
// The result is also 0 when the search has no word to look up.
int32_t TOVDBCursor::CountTextSearchKeys(int column, std::string_view search) {
  int32_t smallest = -1;
  ForEachTextSearchRange(column, search, [&](const TWordKeyRanges& r) {
    const int32_t n = CountKeysInRange(r.Start[0].data(), r.End[0].data()) +
                      CountKeysInRange(r.Start[1].data(), r.End[1].data());
    if (smallest < 0 || n < smallest) smallest = n;
  });
  return std::max(smallest, 0);
}

// ---- Steps of the record changes ----

void TOVDBCursor::UpdateWordsForChange(TChange change, const uint8_t* oldRecord, const uint8_t* newRecord,
                                       int32_t recordNumber) {
  switch (change) {
    case TChange::Append:
      AddRecordWords(newRecord, recordNumber);
      return;
    case TChange::Modify:
      UpdateRecordWords(newRecord, oldRecord, recordNumber);
      return;
    case TChange::Delete: {
      // Without an index but with BLOB fields the work goes on, because the record's BLOBs still
      // have to be emptied.
      if (GetBlobFieldCount() == 0 && Table().IndexFile().Descriptor(kTextIndex).KeyFields[0] == 0) return;
      // Memo words come from the copies the emptied BLOBs keep of their data.
      std::vector<uint8_t> work(oldRecord, oldRecord + recordSize_);
      // The slot link and the truncated BLOBs change only this copy; the caller's old record image
      // stays as it was.
      SetSlotLink(recordNumber, work.data());
      if (GetBlobFieldCount() > 0) {
        // Must come before the words are removed: it is what leaves the modified buffers whose
        // saved data RemoveRecordWords reads.
        TruncateAllBlobs(work.data());
        deleteBlobsOpen_ = true;
      }
      RemoveRecordWords(work.data());
      return;
    }
  }
}

}  // namespace ov::dbengine
