// What ImportTable and ExportTable of a cursor take: the delimited text
// file, its value formats and the columns in file order.
//
//   TOVDBTextTransfer t;
//   t.FileName = "jobs.txt";
//   t.Delimiter = '\t';
//   t.Columns = {cursor.FieldDefinitionByName("Code"), ...};
//   cursor.ExportTable(t);
#pragma once

#include <string>
#include <vector>

#include "dbengine/core/text/field_descriptor.h"

namespace ov::dbengine {

struct TOVDBTextTransfer {
  std::string FileName;
  char Delimiter = ',';
  // The first line holds column names.
  bool WithHeaders = false;
  char DecimalChar = '.';
  std::string DateFormat = "yyyy-mm-dd";
  std::string TimeFormat = "hh:mm:ss.zzz ampm";
  // Matched to the table's columns by name (without regard to case).
  std::vector<TOVDBFieldDescriptor> Columns;
  // A server relays progress.
  bool ProgressAssigned = false;
};

}  // namespace ov::dbengine
