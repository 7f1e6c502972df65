// The conformance files with "params" records, replayed with their
// parameters bound the way a query binds them: the statement's markers
// scanned by the parameter collection and the values sent through its
// descriptors and buffer.
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "dbengine/components/engine/database_error.h"
#include "dbengine/components/query/params.h"
#include "dbengine/core/engine/engine_errors.h"
#include "dbengine/sql/statement_manager.h"
#include "tests/dbengine/sql/conformance/sql_conformance_runner.h"
#include "tests/dbengine/sql/statement_test_support.h"

namespace ov::dbengine::test {
namespace {

// 'it''s' as it's; false when the value is not quoted.
bool Unquote(const std::string& value, std::string& text) {
  // The size test refuses a lone quote, which would otherwise pass as both the opening and the
  // closing one. A false return leaves text untouched, while '' succeeds with an empty text.
  if (value.size() < 2 || value.front() != '\'' || value.back() != '\'') return false;
  text.clear();
  for (size_t i = 1; i + 1 < value.size(); ++i) {
    text += value[i];
    // At the first quote of a pair one quote is kept and the second is skipped, so 'it''s' gives
    // it's. The loop bound keeps value[i + 1] inside the string.
    if (value[i] == '\'' && value[i + 1] == '\'') ++i;
  }
  return true;
}

// "" or what is wrong with the value for its type, named as after "::".
std::string SetValue(TOVDBParam& p, const TParamRecordValue& v) {
  const TFieldType type = TypeNameToFieldType(v.Type);
  if (type == ftUnknown) return "unknown parameter type " + v.Type;
  // Only the bare word means null; 'NULL' still carries its quotes here and goes on as text.
  if (v.Value == "NULL") {
    p.SetDataType(type);
    p.SetBound(true);
    return "";
  }
  std::string text;
  const bool quoted = Unquote(v.Value, text);
  const bool textual = type == ftString || type == ftMemo || type == ftBlob;
  // Quoting has to agree with the type, so an integer written as '5' is refused, and so is a
  // string written as a bare 5.
  if (quoted != textual) return "a " + v.Type + " value written as " + v.Value;
  if (type == ftBoolean) {
    if (v.Value != "TRUE" && v.Value != "FALSE") return "not a Boolean: " + v.Value;
    p.SetAsBoolean(v.Value == "TRUE");
    return "";
  }
  // end stays null for textual types, which is why the check below tests textual before it reads
  // *end. For 12x it stops at the x and the value is refused.
  char* end = nullptr;
  const double number = textual ? 0 : std::strtod(v.Value.c_str(), &end);
  if (!textual && (end == v.Value.c_str() || *end != '\0')) return "not a number: " + v.Value;
  switch (type) {
    case ftString: p.SetAsString(text); break;
    case ftMemo: p.SetAsMemo(text); break;
    case ftBlob: p.SetAsBlob(text); break;
    case ftInteger: p.SetAsInteger(static_cast<int32_t>(number)); break;
    case ftSmallint: p.SetAsSmallInt(static_cast<int16_t>(number)); break;
    // Parsed again as an integer, because a double is exact only up to 2^53: 9007199254740993
    // would arrive as 9007199254740992.
    case ftLargeint: p.SetAsLargeInt(std::strtoll(v.Value.c_str(), nullptr, 10)); break;
    case ftFloat: p.SetAsFloat(number); break;
    case ftCurrency: p.SetAsCurrency(number); break;
    case ftDate: p.SetAsDate(number); break;
    case ftTime: p.SetAsTime(number); break;
    case ftDateTime: p.SetAsDateTime(number); break;
    // Reached by a known type that has no setter above; Boolean and unknown types have already
    // returned.
    default: return "no records of type " + v.Type;
  }
  return "";
}

class TQueryParamBinder : public TParamBinder {
 public:
  // Returns "" on success, otherwise the text of what went wrong. After a failure out may be half
  // filled, since Text is assigned before the values are checked.
  std::string Bind(const std::string& sql, const std::vector<TParamRecordValue>& values,
                   TBoundStatement& out) override {
    try {
      TOVDBParams params;
      size_t position = 0;
      int32_t line = 1, column = 1;
      out.Text = params.ParseSQL(sql, position, line, column, true);
      // Values find their markers by name, so the order of the records is free. A record without a
      // marker is an error; a marker without a record is not reported here.
      for (const TParamRecordValue& v : values) {
        TOVDBParam* p = params.FindParam(v.Name);
        if (!p) return "no marker :" + v.Name;
        const std::string wrong = SetValue(*p, v);
        if (!wrong.empty()) return wrong;
      }
      auto buffers = std::make_shared<TOVDBParamBuffers>();
      out.Count = params.BuildParamBuffers(*buffers);
      out.Descriptors = buffers->Descriptors;
      out.Buffer = buffers->Buffer;
      out.Capacity = TOVDBStatementManager::kMaxParamDescriptors;
      out.Blobs = buffers->BlobSpans();
      // Shares ownership of the buffers with out, so they outlive this call for as long as the
      // bound statement is in use.
      out.Storage = buffers;
    } catch (const EOVDBEngineError& e) {
      // Both kinds of error become the returned text, so a refused parameter can be compared like
      // any other outcome instead of ending the run.
      return EngineErrorLine(e);
    } catch (const EDatabaseError& e) {
      return e.what();
    }
    return "";
  }
};

}  // namespace
}  // namespace ov::dbengine::test

int main(int argc, char** argv) {
  ov::dbengine::test::TQueryParamBinder binder;
  return ov::dbengine::test::RunConformanceFiles(argc, argv, &binder);
}
