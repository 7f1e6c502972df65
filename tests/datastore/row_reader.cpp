// A second process for the tests of forced writes: opens the data folder
// with the data store's engine settings, runs one SELECT and prints its
// rows, one line each, the fields joined by "|". Exit 1 with the error on
// standard error when the statement fails.
#include <cstdio>
#include <exception>
#include <string>

#include "datastore/access/data_engine.h"
#include "dbengine/components/engine/engine_component.h"
#include "dbengine/components/query/query.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: row_reader <data folder> <select>\n");
    return 2;
  }
  try {
    ov::dbengine::TOVDBEngine& engine = *ov::dbengine::GetEngine();
    engine.SetActive(false);
    ov::datastore::ApplyDataEngineSettings(engine);
    engine.SetActive(true);
    ov::dbengine::TOVDBQuery query;
    query.SetDatabaseName(argv[1]);
    query.SQL.Add(argv[2]);
    query.Open();
    for (query.First(); !query.Eof(); query.Next()) {
      std::string line;
      for (int i = 0; i < query.FieldCount(); ++i) line += (i ? "|" : "") + query.Fields(i).AsString();
      std::printf("%s\n", line.c_str());
    }
    query.Close();
    ov::dbengine::ReleaseEngine();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 1;
  }
  return 0;
}
