// Names of the main database: table files, key columns, column lists and the
// blob columns per table. A table is three files: data ".ovdata", index
// ".ovidx" and blob ".ovblb".
#pragma once

#include <array>
#include <string_view>

namespace ov::foundation {

// Ties a table's display description to its data file and the one column that keys its rows. The
// views point at string literals, so rows can be copied freely without owning any text.
struct TTableNameRow {
  std::string_view Description;
  // Carries the full ".ovdata" name. The index and blob files share the stem, so their names need
  // the extension swapped, as "ovsrecv.ovdata" to "ovsrecv.ovidx".
  std::string_view DataFile;
  // Does not identify a table by itself: RF_UNIQUEID keys both callerid.ovdata and
  // ovsrecvmemo.ovdata.
  std::string_view KeyColumn;
};

// Tables of the data folder with their descriptions and key columns.
inline constexpr std::array<TTableNameRow, 13> DataTableNames = {{
    {"Incoming Fax Data", "ovsrecv.ovdata", "RF_INDEX"},
    {"Outgoing Fax Data", "ovssent.ovdata", "FS_INDEX"},
    {"Pending Jobs Data", "jobs.ovdata", "JOB_INDEX"},
    {"Job Details Data", "jobdetails.ovdata", "SUBMIT_ID"},
    {"Fax Rejects Data", "rejects.ovdata", "RJ_INDEX"},
    {"Client Stats Data", "ovstats.ovdata", "STATS_MACHINENAME"},
    {"Caller Id Data", "callerid.ovdata", "RF_UNIQUEID"},
    {"iFax Data", "iFaxJobs.ovdata", "iFAX_JOBID"},
    {"iFax Request Log", "Table_iFaxLog.ovdata", "UniqueID"},
    {"Memo Data", "ovsrecvmemo.ovdata", "RF_UNIQUEID"},
    {"Client Obj Data", "clientobj.ovdata", "CLIENTNAME"},
    {"Fail Data", "Table_FailTable.ovdata", "INDEX"},
    {"Client Data", "clients.ovdata", "CLIENT_NAME"},
}};

// The two fax tables with their descriptions.
inline constexpr std::array<TTableNameRow, 2> FaxTableNames = {{
    {"Incoming Fax Data", "ovsrecv.ovdata", "RF_INDEX"},
    {"Outgoing Fax Data", "ovssent.ovdata", "FS_INDEX"},
}};

// Every table file of the data folder, in this order.
inline constexpr std::array<std::string_view, 28> DataFolderTableFiles = {
    "ovsrecv.ovdata", "ovsrecv.ovidx", "ovsrecv.ovblb",
    "ovssent.ovdata", "ovssent.ovidx", "ovssent.ovblb",
    "jobs.ovdata", "jobs.ovidx", "jobs.ovblb",
    "clientobj.ovdata", "clientobj.ovidx", "clientobj.ovblb",
    "jobdetails.ovdata", "jobdetails.ovidx", "jobdetails.ovblb",
    "Table_iFaxLog.ovdata", "Table_iFaxLog.ovidx", "Table_iFaxLog.ovblb",
    "rejects.ovdata", "rejects.ovidx",
    "ovstats.ovdata", "ovstats.ovidx",
    "callerid.ovdata", "callerid.ovidx",
    "iFaxJobs.ovdata", "iFaxJobs.ovidx",
    "ovsrecvmemo.ovdata", "ovsrecvmemo.ovidx",
};

// The data files of the data folder, in this order.
inline constexpr std::array<std::string_view, 17> DataFolderDataFiles = {
    "ovsrecv.ovdata", "ovssent.ovdata", "jobs.ovdata", "rejects.ovdata", "ovstats.ovdata", "callerid.ovdata",
    "iFaxJobs.ovdata", "ovsrecvmemo.ovdata", "clientobj.ovdata", "jobdetails.ovdata", "ServerResubmits.ovdata",
    "ifax_srfax_inboxitemsretrieved.ovdata", "ifax_srfax_outboxitemsupdated.ovdata", "USINGIFAX.ovdata",
    "Table_FailTable.ovdata", "clients.ovdata", "Table_iFaxLog.ovdata",
};

// Received comes before sent, the same order as in ArchiveTableFiles, where the files of table i
// start at entry 3 * i.
inline constexpr std::array<std::string_view, 2> ArchiveTableNames = {"RecvArchive.ovdata", "SentArchive.ovdata"};
// Flat groups of three in the order data, index, blob. For the sent archive, i = 1, the blob file
// is entry 3 * 1 + 2 = 5.
inline constexpr std::array<std::string_view, 6> ArchiveTableFiles = {
    "RecvArchive.ovdata", "RecvArchive.ovidx", "RecvArchive.ovblb",
    "SentArchive.ovdata", "SentArchive.ovidx", "SentArchive.ovblb",
};
// The address book appears in neither data folder list, nor do the archives, so a loop over those
// lists does not reach these files.
inline constexpr std::array<std::string_view, 3> AddressBookFiles = {
    "Table_AddressBook.ovdata", "Table_AddressBook.ovidx", "Table_AddressBook.ovblb",
};

// Files of a version 2 installation (import).
inline constexpr std::array<std::string_view, 14> Version2Files = {
    "jobs.dat", "ovsrecv.dat", "ovssent.dat", "ovsoptions.dat", "clients.dat", "ovmodems.dat", "filters.dat",
    "ovstats.dat", "privacy.dat", "patterns.dat", "pemails.dat", "rejects.dat", "forwardingfilters.dat",
    "forwarding.dat",
};

// ---- column lists ----

inline constexpr std::array<std::string_view, 26> JobColumns = {
    "JOB_SUBMITTER", "JOB_DATESUBMITTED", "JOB_TIMESUBMITTED", "JOB_DATETOSEND", "JOB_TIMETOSEND",
    "JOB_SENDTO", "JOB_FAXPHONE", "JOB_PAGESINFAX", "JOB_COVERACTION", "JOB_COVERMESSAGE", "JOB_COVERTITLE",
    "JOB_OVXBLOB", "JOB_SENDIMMEDIATELY", "JOB_RETURNFAXNUMBER", "JOB_ISCOVERONLY", "JOB_COVERBLOB",
    "JOB_SUBMITTERCOMPUTERNAME", "JOB_COVERFROMCOMPANY", "JOB_COVERTOCOMPANY", "JOB_OMITHEADER", "JOB_MEMO",
    "JOB_COMPANY", "JOB_BILLCODE", "JOB_ONHOLD", "JOB_RAJOB", "JOB_CUSTOMHEADER",
};
// Holds neither the key RF_INDEX nor RF_RECEIPTBLOB. Change the array size together with the list:
// extra names fail to compile, but missing ones leave empty entries at the end without an error.
inline constexpr std::array<std::string_view, 15> ReceivedColumns = {
    "RF_DATERECV", "RF_TIMERECV", "RF_RECVFROM", "RF_OVXBLOB", "RF_PAGESINFAX", "RF_RESULT", "RF_DURATION",
    "RF_STATUS", "RF_FWD2EMAILLASTDATETIME", "RF_FWD2EMAIL", "RF_FWD2EMAILRESULT", "RF_MODEMRECEIVER",
    "RF_READBY", "RF_LOG", "FOLDER",
};
// RF_DATEARCHIVED followed by ReceivedColumns in the same order, so live entry i is archive entry
// i + 1: FOLDER moves from 14 to 15. A column added to one list has to go into the other at the
// matching place to keep this.
inline constexpr std::array<std::string_view, 16> ReceivedArchiveColumns = {
    "RF_DATEARCHIVED", "RF_DATERECV", "RF_TIMERECV", "RF_RECVFROM", "RF_OVXBLOB", "RF_PAGESINFAX", "RF_RESULT",
    "RF_DURATION", "RF_STATUS", "RF_FWD2EMAILLASTDATETIME", "RF_FWD2EMAIL", "RF_FWD2EMAILRESULT",
    "RF_MODEMRECEIVER", "RF_READBY", "RF_LOG", "FOLDER",
};
// Two names lack the FS_ prefix, FF_FORWARDED and FOLDER, so columns of this table can't be
// recognised by prefix. FS_RECEIPT is a separate column from the blob FS_RECEIPTBLOB, which is not
// in this list.
inline constexpr std::array<std::string_view, 21> SentColumns = {
    "FS_DATESENT", "FS_TIMESENT", "FS_SENTTO", "FS_FAXNUMBER", "FS_SENTFROM", "FS_OVXBLOB", "FS_RESULT",
    "FS_DURATION", "FS_PAGESINFAX", "FS_RETRIEVEDBYSUBMITTER", "FS_WHENRETRIEVED", "FS_SUBMITTERCOMPUTERNAME",
    "FF_FORWARDED", "FS_RECEIPT", "FS_BILLCODE", "FS_COMPANY", "FS_MEMO", "FS_MODEMSENDER", "FS_LOG", "FOLDER",
    "FS_RAJOB",
};
// FS_DATEARCHIVED followed by SentColumns in the same order, shifted by one as in the received
// pair: FS_RAJOB is entry 20 there and 21 here.
inline constexpr std::array<std::string_view, 22> SentArchiveColumns = {
    "FS_DATEARCHIVED", "FS_DATESENT", "FS_TIMESENT", "FS_SENTTO", "FS_FAXNUMBER", "FS_SENTFROM", "FS_OVXBLOB",
    "FS_RESULT", "FS_DURATION", "FS_PAGESINFAX", "FS_RETRIEVEDBYSUBMITTER", "FS_WHENRETRIEVED",
    "FS_SUBMITTERCOMPUTERNAME", "FF_FORWARDED", "FS_RECEIPT", "FS_BILLCODE", "FS_COMPANY", "FS_MEMO",
    "FS_MODEMSENDER", "FS_LOG", "FOLDER", "FS_RAJOB",
};
// Leaves out the key RJ_INDEX, which DataTableNames and BlobTableMap supply.
inline constexpr std::array<std::string_view, 3> RejectColumns = {"RJ_DATE", "RJ_TIME", "RJ_CSID"};
// A subset of SentColumns whose positions do not carry over: FS_RESULT is entry 4 here but entry 6
// there.
inline constexpr std::array<std::string_view, 5> SentSummaryColumns = {
    "FS_DATESENT", "FS_TIMESENT", "FS_SENTTO", "FS_FAXNUMBER", "FS_RESULT",
};
// The order is image, receipt, log, while TBlobTableRow puts the log before the receipt, so match
// the two by name and not by position.
inline constexpr std::array<std::string_view, 3> ReceivedBlobColumns = {"RF_OVXBLOB", "RF_RECEIPTBLOB", "RF_LOG"};
// Same order as ReceivedBlobColumns, so one index picks the same kind of blob for either
// direction.
inline constexpr std::array<std::string_view, 3> SentBlobColumns = {"FS_OVXBLOB", "FS_RECEIPTBLOB", "FS_LOG"};

// Column lists for copying rows; each entry carries its separating comma.
inline constexpr std::array<std::string_view, 21> ReceivedCopyColumns = {
    "RF_DATERECV,", "RF_TIMERECV,", "RF_RECVFROM,", "RF_OVXBLOB,", "RF_PAGESINFAX,", "RF_RESULT,",
    "RF_DURATION,", "RF_RECEIPTBLOB,", "RF_RECEIPT,", "RF_STATUS,", "RF_FWD2EMAILLASTDATETIME,",
    "RF_FWD2EMAIL,", "RF_FWD2EMAILRESULT,", "RF_FWD2EMAILRECIPIENTLIST,", "RF_MODEMRECEIVER,", "RF_READBY,",
    "RF_LOG,", "FOLDER,", "RF_UNIQUEID,", "RF_CHECKEDOUT,", "RF_CHECKEDOUTBY",
};
// Joining the entries in order gives a finished column list, so the last entry must stay without a
// trailing comma. That entry holds two columns, so 24 entries name 25 columns; don't use the array
// size as the column count. The key FS_INDEX is not copied.
inline constexpr std::array<std::string_view, 24> SentCopyColumns = {
    "FS_DATESENT,", "FS_TIMESENT,", "FS_SENTTO,", "FS_FAXNUMBER,", "FS_SENTFROM,", "FS_OVXBLOB,",
    "FS_RECEIPTBLOB,", "FS_RESULT,", "FS_PAGESINFAX,", "FS_JOB_KEY,", "FS_DURATION,",
    "FS_RETRIEVEDBYSUBMITTER,", "FS_WHENRETRIEVED,", "FS_SUBMITTERCOMPUTERNAME,", "FF_FORWARDED,",
    "FS_RECEIPT,", "FS_BILLCODE,", "FS_COMPANY,", "FS_MEMO,", "FS_MODEMSENDER,", "FS_LOG,", "FOLDER,",
    "FS_RAJOB,", "FS_RAJOBID,SUBMIT_ID",
};

// Blob columns per table; an empty text means the table has no such column.
struct TBlobTableRow {
  // The data file name with its extension, and the field that tells rows apart: a live fax table
  // and its archive have identical column names.
  std::string_view TableFile;
  std::string_view KeyColumn;
  std::string_view ImageBlob;
  // Check this and the other column fields for an empty text before putting them into a statement,
  // since not every table has them.
  std::string_view LogBlob;
  std::string_view ReceiptBlob;
  // For the archives this is still the date the fax was received or sent, not the RF_DATEARCHIVED
  // or FS_DATEARCHIVED column.
  std::string_view DateColumn;
  std::string_view TimeColumn;
};

// Initialisation is by position, so the values of a row must follow the field order of
// TBlobTableRow; swapping two of them compiles without complaint because all are text.
inline constexpr std::array<TBlobTableRow, 8> BlobTableMap = {{
    {"jobs.ovdata", "JOB_INDEX", "JOB_OVXBLOB", "", "", "", ""},
    {"ovsrecv.ovdata", "RF_INDEX", "RF_OVXBLOB", "RF_LOG", "RF_RECEIPTBLOB", "RF_DATERECV", "RF_TIMERECV"},
    {"ovssent.ovdata", "FS_INDEX", "FS_OVXBLOB", "FS_LOG", "FS_RECEIPTBLOB", "FS_DATESENT", "FS_TIMESENT"},
    {"rejects.ovdata", "RJ_INDEX", "", "", "", "", ""},
    {"RecvArchive.ovdata", "RF_INDEX", "RF_OVXBLOB", "RF_LOG", "RF_RECEIPTBLOB", "RF_DATERECV", "RF_TIMERECV"},
    {"SentArchive.ovdata", "FS_INDEX", "FS_OVXBLOB", "FS_LOG", "FS_RECEIPTBLOB", "FS_DATESENT", "FS_TIMESENT"},
    {"ovstats.ovdata", "STATS_MACHINENAME", "", "", "", "", ""},
    {"", "", "", "", "", "", ""},
}};

}  // namespace ov::foundation
