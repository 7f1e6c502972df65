// The table classes of the main database's own tables, as far as the
// server makes their tables: each schema and its creator (one table class
// each, class methods only). Operations on the rows come with the Parts
// that use them; USINGIFAX's update is in using_ifax_table.h.
#pragma once

#include "datastore/tables/table_schema.h"

namespace ov::datastore {

// jobs: the fax jobs waiting to be sent.
class TJobsTableClass : public TSchemaTableClass<TJobsTableClass> {
 public:
  static const TTableSchema& Schema();
};
// ovssent: one row per sent fax.
class TOutBoxClass : public TSchemaTableClass<TOutBoxClass> {
 public:
  static const TTableSchema& Schema();
};
// ovsrecv: one row per received fax, with its full-text index on RF_READBY.
class TInBoxClass : public TSchemaTableClass<TInBoxClass> {
 public:
  static const TTableSchema& Schema();
};
// rejects: the calls the junk-fax filter refused.
class TRejectTableClass : public TSchemaTableClass<TRejectTableClass> {
 public:
  static const TTableSchema& Schema();
};
// ServerResubmits: the jobs the operator resubmitted from the server.
class TResubmitTableClass : public TSchemaTableClass<TResubmitTableClass> {
 public:
  static const TTableSchema& Schema();
};
// jobdetails: a lasting copy of each job's content, by SUBMIT_ID.
class TJobDetailsClass : public TSchemaTableClass<TJobDetailsClass> {
 public:
  static const TTableSchema& Schema();
};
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
