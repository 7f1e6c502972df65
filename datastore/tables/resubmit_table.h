// The ServerResubmits table: one row per job that the operator resubmitted
// from the server (its new SUBMIT_ID, submitter and computer). The server
// only inserts into it; exceptions reach the caller.
#pragma once

#include <string>

#include "datastore/tables/table_schema.h"

namespace ov::datastore {

struct TResubmitTableRecord {
  std::string SubmitID;  // a GUID, "{...}"
  std::string Submitter;
  std::string SubmitterComputer;
};

void InitResubmitTableRecord(TResubmitTableRecord& record);

class TResubmitTableClass : public TSchemaTableClass<TResubmitTableClass> {
 public:
  static const TTableSchema& Schema();

  // Inserts the row, on disk before it returns; the SUBMIT_ID as its
  // 38-character text with braces. An empty one is refused by the table
  // (the column is required), one that is no GUID raises ESqlValue.
  static void AddResubmit(const TResubmitTableRecord& record);
};

}  // namespace ov::datastore
