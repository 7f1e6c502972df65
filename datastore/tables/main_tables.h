// The table classes of the main database's own tables, as far as the
// server makes their tables: each schema and its creator (one table class
// each, class methods only). Operations on the rows come with the Parts
// that use them; USINGIFAX's update is in using_ifax_table.h.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "datastore/tables/job_details.h"
#include "datastore/tables/jobs_table.h"
#include "datastore/tables/reject_table.h"
#include "datastore/tables/resubmit_table.h"
#include "datastore/tables/table_schema.h"

namespace ov::datastore {

// ovssent: one row per sent fax.
class TOutBoxClass : public TSchemaTableClass<TOutBoxClass> {
 public:
  static const TTableSchema& Schema();
  // The file operations of blob_files.h: FS_OVXBLOB as ".ovx", any other
  // column as ".txt"; a missing row is "%d Key not found in OutBox".
  static bool ExtractBlobToFile(int32_t key, std::string_view column, std::string& error, std::string& file);
  static bool ExtractFaxToTif(int32_t key, std::string& tiff, std::string& error);
  static bool ExtractLogToText(int32_t key, std::string& text, std::string& error);
};
// ovsrecv: one row per received fax, with its full-text index on RF_READBY.
class TInBoxClass : public TSchemaTableClass<TInBoxClass> {
 public:
  static const TTableSchema& Schema();
  // RF_OVXBLOB as ".ovx", RF_RECEIPTBLOB as ".tif", any other column as
  // ".txt"; a missing row is "%d Key not found in InBox".
  static bool ExtractBlobToFile(int32_t key, std::string_view column, std::string& error, std::string& file);
  static bool ExtractFaxToTif(int32_t key, std::string& tiff, std::string& error);
  static bool ExtractLogToText(int32_t key, std::string& text, std::string& error);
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
