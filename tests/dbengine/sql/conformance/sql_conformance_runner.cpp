// Runs conformance files in the sqllogictest format against the engine
// statement.
//
// Records are separated by blank lines; "#" starts a comment line.
//   statement ok                     the text prepares
//   statement error <code> <text>    preparing raises engine error <code>
//                                    whose message is exactly <text>
// The SQL follows on the next lines, up to the blank line. hash-threshold
// and halt are understood; any other record (query results wait for
// execution) fails the file, so that nothing is skipped unseen. Each record
// runs on a new statement of a database "Data" in /srv/fax/Data, with the
// data extension ".ovdata".
#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "dbengine/core/engine/engine_manager.h"
#include "tests/dbengine/sql/statement_test_support.h"

using namespace ov::dbengine;

namespace {

struct Record {
  int line = 0;
  std::vector<std::string> head;  // words of the first line
  std::string firstLine;
  std::string sql;
};

std::vector<Record> ReadRecords(std::istream& in) {
  std::vector<Record> records;
  Record current;
  std::string line;
  int number = 0;
  auto flush = [&] {
    if (!current.firstLine.empty()) records.push_back(current);
    current = Record{};
  };
  while (std::getline(in, line)) {
    ++number;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty()) {
      flush();
      continue;
    }
    if (line[0] == '#') continue;
    if (current.firstLine.empty()) {
      current.line = number;
      current.firstLine = line;
      std::istringstream words(line);
      for (std::string w; words >> w;) current.head.push_back(w);
    } else {
      current.sql += (current.sql.empty() ? "" : "\n") + line;
    }
  }
  flush();
  return records;
}

}  // namespace

int main(int argc, char** argv) {
  TOVDBEngineManager engine;
  engine.Settings.TableDataExtension = ".ovdata";
  test::FakeHost host;
  int failures = 0, run = 0;
  for (int a = 1; a < argc; ++a) {
    std::ifstream in(argv[a]);
    if (!in) {
      std::cerr << argv[a] << ": cannot read\n";
      return 2;
    }
    for (const Record& r : ReadRecords(in)) {
      const std::string where = std::string(argv[a]) + ":" + std::to_string(r.line);
      if (r.head[0] == "hash-threshold") continue;
      if (r.head[0] == "halt") break;
      if (r.head[0] != "statement" || r.head.size() < 2 || (r.head[1] != "ok" && r.head[1] != "error")) {
        std::cerr << where << ": unsupported record: " << r.firstLine << "\n";
        ++failures;
        continue;
      }
      ++run;
      TOVDBStatementManager statement(host);
      statement.SetMaxRowCount(-1);
      const std::string got = test::PrepareError(statement, r.sql);
      std::string expected;
      if (r.head[1] == "error") {
        const size_t at = r.firstLine.find("error") + 6;
        expected = at < r.firstLine.size() ? r.firstLine.substr(at) : "";
      }
      if (got != expected) {
        std::cerr << where << ": " << r.sql << "\n  expected: " << (expected.empty() ? "ok" : expected)
                  << "\n  got:      " << (got.empty() ? "ok" : got) << "\n";
        ++failures;
      }
    }
  }
  std::printf("%d records, %d failed\n", run, failures);
  return failures ? 1 : 0;
}
