// Random filter conditions over the columns of the filter tests' table
// "faxes" (Id, Num, Day, Name, Other, Words, the memo Note, the BLOB Pic;
// Words and Note in the full-text index), and the day numbers they use.
// Shared by the local filter tests and the remote ones.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <random>
#include <string>

namespace ov::test {

// Builds random SQL filter text from a caller's generator, so a seeded mt19937 drives the choice
// of conditions. DayNumber and DayText convert between calendar dates and a day count in which 1
// January of year 1 is day 1, and kBaseDay anchors the date literals. RandomCondition recurses for
// AND, OR and NOT until its depth runs out, then emits a single predicate on a column.
inline int32_t DayNumber(int y, unsigned m, unsigned d) {
  using namespace std::chrono;
  const sys_days day{year{y} / month{m} / d};
  const sys_days first{year{1} / January / 1};
  return static_cast<int32_t>((day - first).count()) + 1;
}

// Inverse of DayNumber: it takes off the 1 that DayNumber adds, so number 1 gives 0001-01-01 and
// 739617 gives 2026-01-01.
inline std::string DayText(int32_t number) {
  using namespace std::chrono;
  const sys_days first{year{1} / January / 1};
  const year_month_day ymd{first + days{number - 1}};
  char text[16];
  std::snprintf(text, sizeof text, "%04d-%02u-%02u", static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()),
                static_cast<unsigned>(ymd.day()));
  return text;
}

inline const int32_t kBaseDay = DayNumber(2026, 1, 1);

// A random condition of the small grammar the property tests use.
inline std::string RandomCondition(std::mt19937& rng, int depth) {
  // Yields 0 to n - 1; n must be positive, since it is the divisor.
  auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
  static const char* ops[] = {"=", "<>", ">", "<", ">=", "<="};
  // Runs parallel to ops, each operator turned round for swapped operands: with op 2, "Num > 5"
  // has the counterpart "5 < Num".
  static const char* mirrored[] = {"=", "<>", "<", ">", "<=", ">="};
  static const char* names[] = {"'ab'", "'b'", "'Ab'", "'xyz'", "'a'"};
  // The offset runs from -2 to 61, so the dates span 2025-12-30 to 2026-03-03.
  auto day = [&] { return "'" + DayText(kBaseDay + pick(64) - 2) + "'"; };
  // At depth 0 the recursion ends without drawing a number; above it, one condition in three is
  // compound. Depth 2 gives at most four predicates.
  if (depth > 0 && pick(3) == 0) {
    switch (pick(3)) {
      case 0: return "(" + RandomCondition(rng, depth - 1) + ") AND (" + RandomCondition(rng, depth - 1) + ")";
      case 1: return "(" + RandomCondition(rng, depth - 1) + ") OR (" + RandomCondition(rng, depth - 1) + ")";
      default: return "NOT (" + RandomCondition(rng, depth - 1) + ")";
    }
  }
  // The pick(12) and pick(14) calls below must match the lengths of searches and memo.
  static const char* searches[] = {"fax", "fax*", "FAXES", "modem page", "the", "pag*", "zebra", "e-mail",
                                   "line the", "*", "Fa* paper", ""};
  static const char* memo[] = {"Note = 'fax'",
                               "Note LIKE '%fax%'",
                               "Note IS NULL",
                               "Note IS NOT NULL",
                               "UPPER(Note) LIKE '%PAGE%'",
                               "Note > 'm'",
                               "Note <> Words",
                               "Pic IS NULL",
                               "Pic IS NOT NULL",
                               "TEXTOCCURS('fax' IN Words) >= 2",
                               "TEXTOCCURS('pag*' IN Note) > 3",
                               "TEXTSEARCH('fax' IN Words) = FALSE",
                               "TEXTSEARCH('fax' IN Name)",
                               "TEXTSEARCH(Words IN Note)"};
  // Drawn even for predicates that don't use it, so moving it into the cases would shift the later
  // draws.
  const int op = pick(6);
  switch (pick(16)) {
    case 12: return std::string("TEXTSEARCH('") + searches[pick(12)] + "' IN Words)";
    case 13: return std::string("TEXTSEARCH('") + searches[pick(12)] + "' IN Note)";
    case 14: return memo[pick(14)];
    case 0: return "Num " + std::string(ops[op]) + " " + std::to_string(pick(22) - 1);
    case 1: return std::to_string(pick(22) - 1) + " " + mirrored[op] + " Num";
    case 2: return "Other " + std::string(ops[op]) + " " + std::to_string(pick(11));
    // The two bounds are drawn independently, so the first may be later than the second.
    case 3: return "Day BETWEEN " + day() + " AND " + day();
    case 4: return "Day NOT BETWEEN " + day() + " AND " + day();
    case 5: return "Day " + std::string(ops[op]) + " " + day();
    case 6: return "Num IN (" + std::to_string(pick(20)) + ", " + std::to_string(pick(20)) + ", " +
                   std::to_string(pick(20)) + ")";
    case 7: return "Num NOT IN (" + std::to_string(pick(20)) + ", " + std::to_string(pick(20)) + ")";
    case 8: return "Name " + std::string(ops[op]) + " " + names[pick(5)];
    case 9: return std::string("Name LIKE '") + (pick(2) ? "a" : "A") + "%'";
    case 10: return std::string("UPPER(Name) = UPPER(") + names[pick(5)] + ")";
    // Only 15 lands here, as 0 to 14 have their own cases.
    default: return "Id " + std::string(ops[op]) + " " + std::to_string(pick(90));
  }
}

}  // namespace ov::test
