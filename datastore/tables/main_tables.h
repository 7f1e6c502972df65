// The table classes of the main database's own tables, as far as the
// server makes their tables: each schema and its creator (one table class
// each, class methods only). Operations on the rows come with the Parts
// that use them; USINGIFAX's update is in using_ifax_table.h.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "datastore/tables/job_details.h"
#include "datastore/tables/inbox_table.h"
#include "datastore/tables/jobs_table.h"
#include "datastore/tables/outbox_table.h"
#include "datastore/tables/reject_table.h"
#include "datastore/tables/resubmit_table.h"
#include "datastore/tables/table_schema.h"

namespace ov::datastore {

// ovstats: the submission counts per client computer.
class TStatsTableClass : public TSchemaTableClass<TStatsTableClass> {
 public:
  static const TTableSchema& Schema();
};
// clientobj: one stored client object per network client.
class TClientObjTableClass : public TSchemaTableClass<TClientObjTableClass> {
 public:
  static const TTableSchema& Schema();
};
// Table_iFaxLog: requests to an internet fax service and the answers.
class TIFaxLogTableClass : public TSchemaTableClass<TIFaxLogTableClass> {
 public:
  static const TTableSchema& Schema();
};
// ovsrecvmemo: memo, bill code and group of a received fax.
class TRecvMemoTableClass : public TSchemaTableClass<TRecvMemoTableClass> {
 public:
  static const TTableSchema& Schema();
};
// callerid: the caller-ID name of a received fax.
class TCallerIDTableClass : public TSchemaTableClass<TCallerIDTableClass> {
 public:
  static const TTableSchema& Schema();
};
// Table_FailTable: failed deliveries waiting for a retry.
class TFailTableClass : public TSchemaTableClass<TFailTableClass> {
 public:
  static const TTableSchema& Schema();
};

}  // namespace ov::datastore
