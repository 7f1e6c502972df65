/*
 * Describes the layout of twelve tables of the main database: name, BLOB block size, columns and
 * indexes, one schema for each table class. Each Schema() builds its description at the first call
 * and hands out the same constant object afterwards. Row code such as the outbox's takes table
 * names and column widths from here, so a changed width also changes how texts are fitted before
 * they are stored. Rows of different tables belong together through shared ids: SUBMIT_ID runs
 * from a job to its sent fax, RF_UNIQUEID from a received fax to its memo and caller ID.
 */
#include "datastore/tables/main_tables.h"

namespace ov::datastore {

using namespace dbengine;

namespace {

// The options of the primary index in each schema below. A second row with the same key is
// refused, so the code that inserts must supply a fresh key wherever the column neither counts up
// nor has a default.
constexpr TIndexOptions kPrimary = ixPrimary | ixUnique;

}  // namespace

// A job is known by two keys: JOB_INDEX, counted up by the engine, and SUBMIT_ID, a new GUID from
// the column default when the insert names none. Its width of 38 is the braced text form: 32 hex
// digits, 4 hyphens and 2 braces. The in-progress, hold, omit-header and RAJOB flags default to
// False, so a row inserted without them still matches a test for False. JOB_SENDIMMEDIATELY and
// JOB_ISCOVERONLY have no default and stay null unless the insert sets them.
const TTableSchema& TJobsTableClass::Schema() {
  // A function-local static is built once, even when several threads make the first call together,
  // and lives until the program ends. References to it can therefore be kept, and the schema must
  // stay constant.
  static const TTableSchema schema{
      "jobs",
      2048,
      {
          {"JOB_INDEX", ftAutoInc},
          {"JOB_SUBMITTER", ftString, 50},
          {"JOB_SUBMITTERCOMPUTERNAME", ftString, 100},
          {"JOB_DATESUBMITTED", ftDate},
          {"JOB_TIMESUBMITTED", ftTime},
          {"JOB_DATETOSEND", ftDate},
          {"JOB_TIMETOSEND", ftTime},
          {"JOB_SENDTO", ftString, 60},
          {"JOB_FAXPHONE", ftString, 100},
          {"JOB_PAGESINFAX", ftInteger},
          {"JOB_COVERACTION", ftString, 250},
          {"JOB_COVERMESSAGE", ftMemo},
          {"JOB_COVERTITLE", ftString, 250},
          {"JOB_OVXBLOB", ftBlob},
          {"JOB_SENDIMMEDIATELY", ftBoolean},
          {"JOB_RETURNFAXNUMBER", ftString, 100},
          {"JOB_ISCOVERONLY", ftBoolean},
          {"JOB_ISINPROGRESS", ftBoolean, 0, false, "False"},
          {"JOB_COVERBLOB", ftBlob},
          {"JOB_COVERFROMCOMPANY", ftString, 50},
          {"JOB_COVERTOCOMPANY", ftString, 50},
          {"JOB_OMITHEADER", ftBoolean, 0, false, "False"},
          {"JOB_MEMO", ftString, 60},
          {"JOB_COMPANY", ftString, 40},
          {"JOB_BILLCODE", ftString, 40},
          {"JOB_ONHOLD", ftBoolean, 0, false, "False"},
          {"JOB_RAJOB", ftBoolean, 0, false, "False"},
          {"JOB_CUSTOMHEADER", ftString, 150},
          {"JOB_RAJOBID", ftString, 100},
          {"JOB_RAEMAIL", ftString, 100},
          {"SUBMIT_ID", ftGuid, 38, false, "CURRENT_GUID"},
      },
      {
          {"", "JOB_INDEX", kPrimary},
          {"BySubmitter", "JOB_SUBMITTER", 0, icFull},
          {"ByDateByTimeSubmitted", "JOB_DATESUBMITTED;JOB_TIMESUBMITTED"},
          {"BySendTo", "JOB_SENDTO", 0, icFull},
          {"ByScheduledDateTime", "JOB_DATETOSEND;JOB_TIMETOSEND"},
          {"BYINPROGRESS", "JOB_ISINPROGRESS"},
          {"BYSENDIMMEDIATELY", "JOB_SENDIMMEDIATELY"},
          {"BYDATETOSEND", "JOB_DATETOSEND"},
          {"BYTIMETOSEND", "JOB_TIMETOSEND"},
          {"BYMACHINE", "JOB_SUBMITTERCOMPUTERNAME", 0, icFull},
          {"BYRAJOBID", "JOB_RAJOBID", 0, icTrailingByte},
          {"BYSUBMITID", "SUBMIT_ID", 0, icTrailingByte},
      },
  };
  return schema;
}

// FS_JOB_KEY keeps the JOB_INDEX of the job that was sent, whose own row is gone by then.
// SUBMIT_ID has no default here, unlike in jobs: it must be carried over from the job, and a row
// stored without one keeps null. BYSUBMITID and ByJobNumber are not unique, so readers have to
// expect several rows for one value. FS_SUBMITTERCOMPUTERNAME holds 40 characters where the jobs
// column holds 100, so longer names have to be fitted first.
const TTableSchema& TOutBoxClass::Schema() {
  static const TTableSchema schema{
      "ovssent",
      2048,
      {
          {"FS_INDEX", ftAutoInc},
          {"FS_DATESENT", ftDate},
          {"FS_TIMESENT", ftTime},
          {"FS_SENTTO", ftString, 60},
          {"FS_FAXNUMBER", ftString, 100},
          {"FS_SENTFROM", ftString, 60},
          {"FS_OVXBLOB", ftBlob},
          {"FS_RECEIPTBLOB", ftBlob},
          {"FS_RESULT", ftString, 60},
          {"FS_PAGESINFAX", ftInteger},
          {"FS_JOB_KEY", ftInteger},
          {"FS_DURATION", ftTime},
          {"FS_RETRIEVEDBYSUBMITTER", ftBoolean, 0, false, "False"},
          {"FS_WHENRETRIEVED", ftDateTime},
          {"FS_SUBMITTERCOMPUTERNAME", ftString, 40},
          {"FF_FORWARDED", ftBoolean, 0, false, "False"},
          {"FS_RECEIPT", ftMemo},
          {"FS_BILLCODE", ftString, 40},
          {"FS_COMPANY", ftString, 40},
          {"FS_MEMO", ftString, 60},
          {"FS_MODEMSENDER", ftInteger, 0, false, "1"},
          {"FS_LOG", ftBlob},
          {"FOLDER", ftString, 250},
          {"FS_RAJOB", ftBoolean, 0, false, "False"},
          {"FS_RAJOBID", ftString, 100},
          {"FS_RAEMAIL", ftString, 100},
          {"SUBMIT_ID", ftGuid, 38},
      },
      {
          {"", "FS_INDEX", kPrimary},
          {"ByJobNumber", "FS_JOB_KEY"},
          {"BYMACHINE", "FS_SUBMITTERCOMPUTERNAME", 0, icFull},
          {"BYDATE", "FS_DATESENT;FS_TIMESENT"},
          {"BYFOLDER", "FOLDER", 0, icFull},
          {"BYRAJOBID", "FS_RAJOBID", 0, icTrailingByte},
          {"BYSUBMITID", "SUBMIT_ID", 0, icTrailingByte},
      },
  };
  return schema;
}

// RF_UNIQUEID gets a new GUID by default and is the value that ovsrecvmemo and callerid use as
// their key. New rows start with status "R", modem 1 and neither forwarded nor checked out. The
// empty description is followed by RF_READBY and a list of common English words, settings that no
// other schema here passes.
const TTableSchema& TInBoxClass::Schema() {
  static const TTableSchema schema{
      "ovsrecv",
      2048,
      {
          {"RF_INDEX", ftAutoInc},
          {"RF_DATERECV", ftDate},
          {"RF_TIMERECV", ftTime},
          {"RF_RECVFROM", ftString, 60},
          {"RF_OVXBLOB", ftBlob},
          {"RF_PAGESINFAX", ftInteger},
          {"RF_RESULT", ftString, 60},
          {"RF_DURATION", ftTime},
          {"RF_RECEIPTBLOB", ftBlob},
          {"RF_RECEIPT", ftMemo},
          {"RF_STATUS", ftString, 1, false, "R"},
          {"RF_FWD2EMAILLASTDATETIME", ftString, 40},
          {"RF_FWD2EMAIL", ftBoolean, 0, false, "False"},
          {"RF_FWD2EMAILRESULT", ftString, 40},
          {"RF_FWD2EMAILRECIPIENTLIST", ftMemo},
          {"RF_MODEMRECEIVER", ftInteger, 0, false, "1"},
          {"RF_READBY", ftMemo},
          {"RF_LOG", ftBlob},
          {"FOLDER", ftString, 250},
          {"RF_UNIQUEID", ftGuid, 38, false, "CURRENT_GUID"},
          {"RF_CHECKEDOUT", ftBoolean, 0, false, "False"},
          {"RF_CHECKEDOUTBY", ftString, 40},
      },
      {
          {"", "RF_INDEX", kPrimary},
          {"BYDATE", "RF_DATERECV;RF_TIMERECV"},
          {"BYFOLDER", "FOLDER", 0, icFull},
          {"BYUNIQUEID", "RF_UNIQUEID", 0, icDuplicateByte},
          {"BYCHECKEDOUT", "RF_CHECKEDOUT"},
          {"BYCHECKEDOUTBY", "RF_CHECKEDOUTBY", 0, icDuplicateByte},
      },
      "",
      "RF_READBY",
      std::vector<std::string>{"A", "AN", "AND", "BE", "FOR", "HOW", "IN", "IS", "IT", "OF", "ON",
                               "OR", "THAT", "THE", "THIS", "TO", "WAS", "WHAT", "WHEN", "WHICH", "WHY", "WILL"},
  };
  return schema;
}

// BYCSID is not unique, so one CSID may have a row for each rejected call. BYDATETIME sorts by day
// first and by time within the day.
const TTableSchema& TRejectTableClass::Schema() {
  static const TTableSchema schema{
      "rejects",
      512,
      {
          {"RJ_INDEX", ftAutoInc},
          {"RJ_DATE", ftDate},
          {"RJ_TIME", ftTime},
          {"RJ_CSID", ftString, 40},
      },
      {
          {"", "RJ_INDEX", kPrimary},
          {"BYCSID", "RJ_CSID"},
          {"BYDATETIME", "RJ_DATE;RJ_TIME"},
      },
  };
  return schema;
}

// One row at most for each SUBMIT_ID. The id has no default, so the insert must bring it. Both
// name columns are as wide as those in jobs, so names copied from there fit whole.
const TTableSchema& TResubmitTableClass::Schema() {
  static const TTableSchema schema{
      "ServerResubmits",
      512,
      {
          {"SUBMIT_ID", ftGuid, 38, true},
          {"JOB_SUBMITTER", ftString, 50},
          {"JOB_SUBMITTERCOMPUTERNAME", ftString, 100},
      },
      {{"", "SUBMIT_ID", kPrimary}},
  };
  return schema;
}

// The content columns repeat the names, types and widths of the jobs table because WriteJobContent
// fills both tables with the same code; change a shared column in both schemas. JOB_COVERNAME
// exists only here. State that belongs to a waiting job, such as in progress or on hold, has no
// column, and JOB_OMITHEADER has no default.
const TTableSchema& TJobDetailsClass::Schema() {
  static const TTableSchema schema{
      "jobdetails",
      512,
      {
          {"SUBMIT_ID", ftGuid, 38, true},
          {"JOB_SUBMITTER", ftString, 50},
          {"JOB_SUBMITTERCOMPUTERNAME", ftString, 100},
          {"JOB_DATETOSEND", ftDate},
          {"JOB_TIMETOSEND", ftTime},
          {"JOB_SENDTO", ftString, 60},
          {"JOB_FAXPHONE", ftString, 100},
          {"JOB_PAGESINFAX", ftInteger},
          {"JOB_COVERNAME", ftString, 40},
          {"JOB_COVERACTION", ftString, 250},
          {"JOB_COVERMESSAGE", ftMemo},
          {"JOB_COVERTITLE", ftString, 250},
          {"JOB_OVXBLOB", ftBlob},
          {"JOB_SENDIMMEDIATELY", ftBoolean},
          {"JOB_RETURNFAXNUMBER", ftString, 100},
          {"JOB_ISCOVERONLY", ftBoolean},
          {"JOB_COVERBLOB", ftBlob},
          {"JOB_COVERFROMCOMPANY", ftString, 50},
          {"JOB_COVERTOCOMPANY", ftString, 50},
          {"JOB_OMITHEADER", ftBoolean},
          {"JOB_MEMO", ftString, 60},
          {"JOB_COMPANY", ftString, 40},
          {"JOB_BILLCODE", ftString, 40},
          {"JOB_CUSTOMHEADER", ftString, 150},
      },
      {{"", "SUBMIT_ID", kPrimary}},
  };
  return schema;
}

// The machine name is the key, so the counts and the last fax date are kept per computer;
// STATS_SUBMITTEDBY can hold just one name for it.
const TTableSchema& TStatsTableClass::Schema() {
  static const TTableSchema schema{
      "ovstats",
      512,
      {
          {"STATS_MACHINENAME", ftString, 100},
          {"STATS_SUBMITTEDBY", ftString, 60},
          {"STATS_FAXESSUBMITTED", ftInteger},
          {"STATS_PERCENTSUBMITTED", ftFloat},
          {"STATS_LASTFAXDATE", ftDate},
          {"STATS_LASTFAXTIME", ftTime},
      },
      {{"", "STATS_MACHINENAME", kPrimary}},
  };
  return schema;
}

// The key ignores case: once "Desk1" is stored, an insert of "DESK1" is refused as a duplicate.
const TTableSchema& TClientObjTableClass::Schema() {
  static const TTableSchema schema{
      "clientobj",
      512,
      {
          {"CLIENTNAME", ftString, 20},
          {"CLIENTOBJ", ftBlob},
      },
      {{"", "CLIENTNAME", kPrimary | ixCaseInsensitive}},
  };
  return schema;
}

// UniqueID has no default, so the writer must make the GUID before it inserts. Request and
// response each have their own time column.
const TTableSchema& TIFaxLogTableClass::Schema() {
  static const TTableSchema schema{
      "Table_iFaxLog",
      512,
      {
          {"UniqueID", ftGuid, 38, true},
          {"Domain", ftString, 20},
          {"Request", ftMemo, 0, false, "", 6},
          {"Request_Time", ftDateTime},
          {"Response", ftMemo, 0, false, "", 6},
          {"Response_Time", ftDateTime},
      },
      {{"", "UniqueID", kPrimary}},
  };
  return schema;
}

// Keyed by the RF_UNIQUEID of the fax in ovsrecv, so a fax has one memo row at most. The id is
// copied from there; a default would create rows that belong to no fax.
const TTableSchema& TRecvMemoTableClass::Schema() {
  static const TTableSchema schema{
      "ovsrecvmemo",
      512,
      {
          {"RF_UNIQUEID", ftGuid, 38},
          {"RF_MEMO", ftString, 250},
          {"RF_BILLCODE", ftString, 30},
          {"RF_GROUP", ftString, 50},
          {"RF_RESERVED1", ftString, 50},
          {"RF_RESERVED2", ftString, 50},
      },
      {{"", "RF_UNIQUEID", kPrimary}},
  };
  return schema;
}

// Uses the same key as ovsrecvmemo, one name for each received fax. The name index is not unique,
// since one caller may send many faxes.
const TTableSchema& TCallerIDTableClass::Schema() {
  static const TTableSchema schema{
      "callerid",
      512,
      {
          {"RF_UNIQUEID", ftGuid, 38},
          {"CALLERID_NAME", ftString, 60},
      },
      {
          {"", "RF_UNIQUEID", kPrimary},
          {"BYCALLERIDNAME", "CALLERID_NAME"},
      },
  };
  return schema;
}

// Rows are numbered by the engine, and the indexes on FAILTYPE and TABLENAME allow repeats, so the
// same record may be entered more than once. FILEBLOB can hold the file's content beside its
// source and destination paths.
const TTableSchema& TFailTableClass::Schema() {
  static const TTableSchema schema{
      "Table_FailTable",
      512,
      {
          {"INDEX", ftAutoInc},
          {"FAILTYPE", ftInteger},
          {"RECORDINDEX", ftInteger},
          {"TABLENAME", ftString, 30},
          {"SOURCE_FILENAME", ftString, 100},
          {"SOURCE_FILEPATH", ftString, 250},
          {"DEST_FILENAME", ftString, 100},
          {"DEST_FILEPATH", ftString, 250},
          {"REASON", ftString, 250},
          {"FILEBLOB", ftBlob, 0, false, "", 6},
          {"EMAIL_NAME", ftString, 40},
          {"EMAIL_ADDRESS", ftString, 100},
          {"EMAIL_SUBJECT", ftString, 100},
          {"EMAIL_BODY", ftMemo},
          {"FAX_DATE", ftDate},
          {"FAX_TIME", ftTime},
          {"FAX_REMOTEID", ftString, 40},
      },
      {
          {"", "INDEX", kPrimary},
          {"ByFailType", "FAILTYPE"},
          {"ByTableName", "TABLENAME"},
      },
  };
  return schema;
}

}  // namespace ov::datastore
