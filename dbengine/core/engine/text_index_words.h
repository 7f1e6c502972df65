// Splitting texts into the words of the full-text index.
//
// A word is a run of include characters between space characters; other
// characters inside a run are dropped without ending the word (an
// apostrophe joins "don't" into one word). Words keep at most 61
// characters; later characters of a longer run are dropped. With wildcards
// on, "*" is kept as a word character. Every word passes the engine's token
// filter hook before it enters the list, which holds each distinct word once
// (by the list's own comparison) with its occurrence count (at most 65,535)
// or the 0-based position of its first occurrence.
#pragma once

#include <string>

#include "dbengine/core/text/locale_string_list.h"
#include "dbengine/core/text/text_utils.h"

namespace ov::dbengine {

class TOVDBEngineManager;

constexpr int kMaxTextIndexWordLength = 61;

// The 22 default stop words; spaces: codes 1 to 32 and the text separator
// characters; includes: the identifier characters from 33 on.
void GetDefaultTextIndexParams(TOVDBLocaleStringList& stopWords, TOVDBCharSet& spaceChars,
                               TOVDBCharSet& includeChars);

// Empties the list, then adds the words of the text (textLength bytes; zero
// bytes count as characters). The list's Objects hold the counts when
// counting, else the positions.
void SplitTextIndexWords(TOVDBEngineManager& engine, const std::string& tableName,
                         const std::string& fieldName, bool wildcards, bool counting,
                         const TOVDBCharSet& spaceChars, const TOVDBCharSet& includeChars,
                         TOVDBLocaleStringList& words, int textLength, const char* text);

}  // namespace ov::dbengine
