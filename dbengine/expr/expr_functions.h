// The run-time meaning of the built-in functions: text, number, date and
// time functions and the current values.
//
// The evaluator reaches EvaluateLibraryFunction for a function node after
// clearing its NULL flag; each function evaluates the arguments it needs
// through the evaluator and writes the node's value in the type the type
// checker gave it. A NULL text argument reads as the empty text, a NULL
// count as 0. ACOS, ASIN, EXP, LOG, LOG10 and COT give NULL outside their
// domain; SIN, COS, TAN, ATAN, ATAN2, SQRT, POWER, DEGREES and RADIANS raise
// the floating-point faults of float_errors.h. CURRENT_DATE, CURRENT_TIME
// and CURRENT_TIMESTAMP read the expression clock at every evaluation;
// RAND draws from a generator of the evaluating thread. TEXTSEARCH,
// TEXTOCCURS, LASTAUTOINC and IDENT_CURRENT ask the SourceTable when it is
// a TOVDBFunctionTable and give false or 0 otherwise. Custom functions
// (code 98) are computed by the engine manager's custom function hook.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "dbengine/expr/expr_token.h"

namespace ov::dbengine {

// Evaluates one argument sub-tree for the library.
class TOVDBArgumentEvaluator {
 public:
  virtual void EvaluateArgument(TOVDBExprToken* node) = 0;

 protected:
  virtual ~TOVDBArgumentEvaluator() = default;
};

// What a node's SourceTable offers the functions that reach a table: the
// cursor of a filter or the cursor of an SQL source table.
class TOVDBFunctionTable {
 public:
  // TEXTSEARCH and TEXTOCCURS of Search over the evaluated Column (its
  // FieldNumber, Name and value), by the table's full-text parameters.
  virtual bool TextSearch(const TOVDBExprToken& column, std::string_view search) = 0;
  virtual int32_t TextOccurs(const TOVDBExprToken& column, std::string_view search) = 0;
  // The last auto-increment value of LASTAUTOINC and IDENT_CURRENT.
  virtual int32_t LastAutoIncValue() = 0;
  // The table name that starts the parameter names of this table's
  // columns handed to a custom function.
  virtual std::string FunctionTableName() const { return {}; }

 protected:
  virtual ~TOVDBFunctionTable() = default;
};

// The function of node N (kind 8) when the library holds its code; false
// for a code it does not hold. Locale is the evaluation's (case functions).
bool EvaluateLibraryFunction(TOVDBExprToken& n, uint32_t locale, TOVDBArgumentEvaluator& evaluator);

// The custom function of node N (code 98) through the engine manager's
// custom function hook. The definition is looked up by N's text on the
// first evaluation and kept in N. The arguments are evaluated in order and
// handed over as a parameter record (per argument a flag byte, 1 for a
// value, then the value as TOVDBExprToken::ExportValue writes it) with one
// field descriptor each (number, name, type, subtype, size, scale and the
// flag's offset). The name is "Param_<n>", or for a column
// "<table>_<column>_<n>", the table being the source table's
// FunctionTableName or the column's qualifier. The returned bytes become
// N's value; no definition, no hook, no result or a raising hook make N
// NULL.
void EvaluateCustomFunction(TOVDBExprToken& n, TOVDBArgumentEvaluator& evaluator);

// EXTRACT of the part Node's code names from the evaluated Source (a date,
// time or timestamp): a 32-bit integer in Node, NULL for a NULL source or a
// date outside the calendar, 0 for a part the type does not hold.
void EvaluateExtract(const TOVDBExprToken& source, TOVDBExprToken& node);

// A local wall-clock time.
struct TOVDBLocalTime {
  int Year = 1, Month = 1, Day = 1;
  int Hour = 0, Minute = 0, Second = 0, MSecond = 0;
};
using TOVDBExprClock = std::function<TOVDBLocalTime()>;

// The system's local time now (platform::Now, from localtime_r).
TOVDBLocalTime SystemLocalTime();
// Replaces the clock of the CURRENT_ functions and returns the one before;
// nil restores SystemLocalTime. Set it while no evaluation runs.
TOVDBExprClock SetExprClock(TOVDBExprClock clock);

}  // namespace ov::dbengine
