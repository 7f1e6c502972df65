/*
 * Cuts a text into words in one pass over its bytes, the two character sets deciding whether a
 * byte ends a word, joins it or is dropped. The sets built by the defaults can be handed to the
 * splitter, but it takes no stop words: the engine's token filter alone decides which finished
 * words are kept.
 */
#include "dbengine/core/engine/text_index_words.h"

#include "dbengine/core/engine/engine_manager.h"

namespace ov::dbengine {

void GetDefaultTextIndexParams(TOVDBLocaleStringList& stopWords, TOVDBCharSet& spaceChars,
                               TOVDBCharSet& includeChars) {
  static const char* const kStopWords[] = {"A",  "AN",   "AND",  "BE",   "FOR",  "HOW",   "IN",  "IS",
                                           "IT", "OF",   "ON",   "OR",   "THAT", "THE",   "THIS", "TO",
                                           "WAS", "WHAT", "WHEN", "WHICH", "WHY", "WILL"};
  stopWords.Clear();
  for (const char* w : kStopWords) stopWords.Add(w);
  spaceChars = {};
  includeChars = {};
  // Code 0 enters neither set, so with these defaults a zero byte is dropped without ending the
  // word around it.
  for (int c = 1; c <= 32; ++c) IncludeInCharSet(spaceChars, static_cast<unsigned char>(c));
  for (int c = 33; c < 256; ++c) {
    const char ch = static_cast<char>(c);
    if (IsTextSeparatorChar(ch)) IncludeInCharSet(spaceChars, static_cast<unsigned char>(c));
    if (IsIdentChar(ch)) IncludeInCharSet(includeChars, static_cast<unsigned char>(c));
  }
}

void SplitTextIndexWords(TOVDBEngineManager& engine, const std::string& tableName,
                         const std::string& fieldName, bool wildcards, bool counting,
                         const TOVDBCharSet& spaceChars, const TOVDBCharSet& includeChars,
                         TOVDBLocaleStringList& words, int textLength, const char* text) {
  words.Clear();
  std::string word;
  int wordStart = 0;
  auto endWord = [&] {
    // Space characters in a row, or at either end of the text, leave nothing to store.
    if (word.empty()) return;
    if (engine.DoTextIndexTokenFilter(tableName, fieldName, word)) {
      int index;
      if (words.Find(word, index)) {
        // The count stays at 65535 once reached; without counting, a repeat leaves the first
        // position untouched.
        if (counting && words.Objects(index) < 65535) words.SetObject(index, words.Objects(index) + 1);
      } else {
        words.Add(word, counting ? 1 : wordStart);
      }
    }
    word.clear();
  };
  for (int i = 0; i < textLength; ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    const bool star = wildcards && c == '*';
    // The star is tested first, so with wildcards on it joins the word even if the sets call it a
    // space.
    if (star || !InCharSet(spaceChars, c)) {
      if (star || InCharSet(includeChars, c)) {
        if (static_cast<int>(word.size()) < kMaxTextIndexWordLength) {
          // The position is that of the first kept character, not of a dropped one before it.
          if (word.empty()) wordStart = i;
          word += static_cast<char>(c);
        }
      }
    } else {
      endWord();
    }
  }
  // A text that does not end in a space character still has its last word pending.
  endWord();
}

}  // namespace ov::dbengine
