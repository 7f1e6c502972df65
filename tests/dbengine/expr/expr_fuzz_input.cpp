/*
 * Turns one byte string into a run of the expression parser or of the import reader, and aborts
 * when an invariant breaks. The first byte picks the reader and the remaining bytes reach it as
 * its text. For expressions, Statement stands behind the parser as parameter list, sub-query
 * factory and current owner at once, so the markers and select lists made during a parse can be
 * accounted for afterwards. An engine error while the expression or the import text is read gives
 * 1, otherwise the run gives 0.
 */
#include "tests/dbengine/expr/expr_fuzz_input.h"

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "dbengine/core/engine/engine_errors.h"
#include "dbengine/expr/expr_parser.h"
#include "dbengine/expr/import_parser.h"

namespace ov::dbengine::test {
namespace {

// Aborts instead of throwing, so that no catch block on the way out can turn a broken invariant
// into an ordinary parse error. Unlike assert, it also works in builds that define NDEBUG.
void Check(bool ok) {
  if (!ok) std::abort();
}

// The markers of a tree found in a list.
int CountMarkers(const TOVDBExprToken* tree, const std::vector<TOVDBExprToken*>& markers) {
  int found = 0;
  // An explicit stack replaces recursion, so a long chain such as a OR b OR c, which leans to the
  // left, costs heap and not call stack. Null children are pushed too and skipped when popped.
  std::vector<const TOVDBExprToken*> pending{tree};
  while (!pending.empty()) {
    const TOVDBExprToken* n = pending.back();
    pending.pop_back();
    if (!n) continue;
    if (std::find(markers.begin(), markers.end(), n) != markers.end()) ++found;
    pending.push_back(n->Left);
    pending.push_back(n->Right);
    pending.insert(pending.end(), n->Arguments.begin(), n->Arguments.end());
  }
  return found;
}

struct TreeDeleter {
  void operator()(TOVDBExprToken* n) const { FreeExprTree(n); }
};

// An engine statement as far as the parser sees it: its parameter list, and
// IN sub-queries of the form SELECT expression FROM name, whose trees it
// keeps as a query manager would.
class Statement : public TOVDBBaseObject, public TOVDBExprParameterList, public TOVDBSubQueryFactory {
 public:
  void AddParameterMarker(TOVDBExprToken* marker) override { markers.push_back(marker); }
  void RemoveParameterMarker(TOVDBExprToken* marker) override { std::erase(markers, marker); }

  TOVDBBaseObject* CreateInSubQuery(TOVDBBaseObject*, TOVDBBaseObject*) override {
    subQueries.push_back(std::make_unique<TOVDBBaseObject>());
    return subQueries.back().get();
  }
  std::string ParseInSubQuery(TOVDBBaseObject* subQuery, TOVDBExprParser& parser, TOVDBBaseObject*) override {
    Check(parser.CurrentOwner == subQuery);
    parser.MarkClause();
    parser.NextToken();
    std::unique_ptr<TOVDBExprToken, TreeDeleter> column(
        parser.ParseOr(PARSE_STAR | PARSE_PREDICATES | PARSE_SUBQUERIES | PARSE_PARAMETERS));
    try {
      parser.ExpectKeyword("FROM");
      parser.NextToken();
      if (!parser.IsNameToken()) parser.ExpectedError("table name", false);
      parser.NextToken();
    } catch (...) {
      // This select list is dropped, and its markers with it.
      std::vector<TOVDBExprToken*> pending{column.get()};
      while (!pending.empty()) {
        TOVDBExprToken* n = pending.back();
        pending.pop_back();
        if (!n) continue;
        // This runs while column still owns the nodes: it is declared outside the try block, so
        // its tree is freed after this handler. Later the listed markers would point at freed
        // nodes.
        std::erase(markers, n);
        pending.push_back(n->Left);
        pending.push_back(n->Right);
        pending.insert(pending.end(), n->Arguments.begin(), n->Arguments.end());
      }
      throw;
    }
    selectLists.push_back(std::move(column));
    return parser.ClauseText();
  }

  // Every listed marker lies in the tree or in a kept select list.
  bool MarkersAccountedFor(const TOVDBExprToken* tree) const {
    size_t found = static_cast<size_t>(CountMarkers(tree, markers));
    for (const auto& list : selectLists) found += static_cast<size_t>(CountMarkers(list.get(), markers));
    return found == markers.size();
  }

  std::vector<TOVDBExprToken*> markers;
  std::vector<std::unique_ptr<TOVDBBaseObject>> subQueries;
  std::vector<std::unique_ptr<TOVDBExprToken, TreeDeleter>> selectLists;
};

int RunExpression(uint8_t options, const std::string& text) {
  Statement statement;
  TOVDBExprParser parser(&statement);
  parser.ErrorCode = OVDB_SQLPARSE;
  parser.Context = "SQL statement";
  parser.SubQueryFactory = &statement;
  parser.CurrentOwner = &statement;
  TOVDBExprToken* tree = nullptr;
  try {
    parser.SetText(text, 1, 1);
    parser.NextToken();
    tree = parser.ParseOr(options);
  } catch (const EOVDBEngineError&) {
    // The assignment to tree does not happen when ParseOr throws, so no tree owns a marker here. A
    // marker still listed must lie in a select list kept by a finished sub-query.
    Check(tree == nullptr && statement.MarkersAccountedFor(nullptr));
    Check(parser.CurrentOwner == &statement);
    return 1;
  }
  Check(tree != nullptr);
  Check(statement.MarkersAccountedFor(tree));
  TOVDBExprToken* copy = CopyExprTree(tree);
  Check(ExprTreesEqual(tree, copy));
  FirstColumnNode(copy);
  Check(ErrorPositionNode(copy) != nullptr);
  FreeExprTree(copy);
  FreeExprTree(tree);
  // Whatever follows is the caller's: read it as tokens.
  try {
    for (size_t i = 0; !parser.IsToken(TOKEN_END); ++i) {
      // A token takes at least one character, so a text of 5 characters yields at most 5 tokens
      // before the end. A larger index means that the reader stands still.
      Check(i <= text.size());
      parser.TokenValue();
      parser.NextToken();
    }
  } catch (const EOVDBEngineError&) {
  }
  return 0;
}

int RunImport(char delimiter, const std::string& text) {
  TOVDBImportParser reader(nullptr);
  reader.ErrorCode = OVDB_IMPORTERROR;
  reader.Context = "import data";
  reader.Delimiter = delimiter;
  try {
    reader.SetText(text.c_str());
    for (size_t i = 0;; ++i) {
      Check(i <= text.size() + 1);
      const uint8_t type = reader.NextToken();
      Check(reader.CurrentColumn() >= 1);
      reader.TokenValue();
      if (type == IMPORT_TOKEN_END) break;
      if (type == 10) reader.NewLine();
    }
  } catch (const EOVDBEngineError&) {
    return 1;
  }
  return 0;
}

}  // namespace

int RunExprFuzzInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const uint8_t selector = data[0];
  if (selector < 0x80) {
    // The mask drops bit 6, so selectors 0x05 and 0x45 run with the same options. An input of one
    // byte gives an empty text, which is still parsed.
    return RunExpression(selector & 63, std::string(reinterpret_cast<const char*>(data + 1), size - 1));
  }
  if (size < 2) return 0;
  return RunImport(static_cast<char>(data[1]), std::string(reinterpret_cast<const char*>(data + 2), size - 2));
}

}  // namespace ov::dbengine::test
