/*
 * Copies faxes from a client's local tables into the main database, row by row. Open checks the
 * folder and opens both tables on one local session; the filter methods narrow a table and count
 * what is left; the import methods then walk the rows that filter still lets through. Images and
 * logs pass through work files on disk, since they are converted and zipped there before being
 * loaded. A row that cannot be inserted does not stop the rest, so the returned count can be lower
 * than the number of rows walked.
 */
#include "datastore/maintenance/client_import.h"

#include <dirent.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <exception>
#include <set>

#include "datastore/access/one_shot_query.h"
#include "datastore/access/sql_text.h"
#include "datastore/tables/fax_box_common.h"
#include "datastore/tables/inbox_table.h"
#include "datastore/tables/main_tables.h"
#include "datastore/tables/outbox_table.h"
#include "datastore/tables/table_session.h"
#include "foundation/conversions/image_conversions.h"
#include "foundation/conversions/zip_files.h"
#include "foundation/utils/path_utils.h"
#include "foundation/utils/text_utils.h"

namespace ov::datastore {

using namespace dbengine;

namespace {

constexpr const char* kIncomingTable = "Table_IncomingFax";
constexpr const char* kOutgoingTable = "Table_OutGoingFax";

std::string Lower(std::string text) {
  // The unsigned char parameter matters: tolower is undefined for negative values, which bytes
  // above 127 would be where char is signed.
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
  return text;
}

std::string DateFilter(const char* column, bool dateRange, foundation::TDateTime begin, foundation::TDateTime end) {
  // An empty text stands for "all rows"; ApplyFilter then leaves filtering off.
  if (!dateRange) return {};
  return std::string(column) + " BETWEEN " + foundation::SqlDate(begin) + " AND " + foundation::SqlDate(end);
}

void ApplyFilter(TOVDBTable& table, const std::string& filter) {
  // Filtering is off while the text changes and comes back on only for a non-empty filter, so an
  // earlier date range does not linger when all rows are asked for.
  table.SetFilteredOn(false);
  table.SetFilter(filter);
  table.SetFilteredOn(!filter.empty());
}

// The work files of one row, in the import's private folder.
struct TRowFiles {
  // The names are fixed, so two objects on the same folder would share their files; the import
  // loops keep one alive at a time.
  explicit TRowFiles(foundation::TPrivateTempFolder& folder, const char* logName)
      : Tif(folder.File("V5ImportFile.Tif")),
        Ovx(folder.File("V5ImportFile.ovx")),
        Zip(folder.File("V5ImportFile.zip")),
        Log(folder.File(logName)),
        LogZip(folder.File(std::string(logName) + ".zip")) {}
  // Every row reuses the same names, and Image and Session judge success by whether the zip
  // exists. A zip left from the previous row would be attached to the next one whose conversion
  // fails.
  ~TRowFiles() {
    for (const std::string* f : {&Tif, &Ovx, &Zip, &Log, &LogZip}) std::remove(f->c_str());
  }
  // The image converted and zipped (`zipping` told in between); the zip's
  // name, or empty when none.
  std::string Image(const TField& blob, const std::function<void()>& zipping) {
    blob.SaveToFile(Tif);
    std::string error;
    // A failed conversion skips the zip and the `zipping` call, and the result is empty. The zip
    // error text is not passed on; the file's presence decides.
    if (foundation::ConvertToOvx(Tif, Ovx)) {
      zipping();
      foundation::ZipFile(Ovx, Zip, error);
    }
    return foundation::FileExists(Zip) ? Zip : std::string();
  }
  std::string Session(const TField& blob) {
    blob.SaveToFile(Log);
    std::string error;
    foundation::ZipFile(Log, LogZip, error);
    return foundation::FileExists(LogZip) ? LogZip : std::string();
  }
  std::string Tif, Ovx, Zip, Log, LogZip;
};

// The memo and group of a new received row; an error is ignored.
void InsertMemo(const std::string& uniqueId, const std::string& memo, const std::string& group) {
  const TTableSchema& memos = TRecvMemoTableClass::Schema();
  TSqlText sql;
  sql.Line("INSERT INTO " + SqlTable(memos.Name));
  sql.Line("(RF_UNIQUEID,RF_MEMO,RF_GROUP)");
  sql.Line("VALUES(:rID,:rMemo,:rGroup)");
  try {
    // Runs on its own session after the received row is already in, so a failure here costs the
    // memo and group but not the fax.
    ExecuteOneShot(sql,
                   [&](TOVDBQuery& q) {
                     q.ParamByName("rID").SetAsString(uniqueId);
                     q.ParamByName("rMemo").SetAsString(FitColumn(memos, "RF_MEMO", memo));
                     q.ParamByName("rGroup").SetAsString(FitColumn(memos, "RF_GROUP", group));
                   },
                   true);
  } catch (const std::exception&) {
  }
}

// Nothing is caught here: an exception from reading, loading or posting leaves before the row
// counts as imported, and ImportOutgoing goes on with the next one.
void InsertSentRow(const TOVDBTable& c, const std::string& image, const std::string& log) {
  TBoundTable bound(TOutBoxClass::Schema(), true);
  TOVDBTable& t = bound.Table();
  auto text = [&](const char* column, const char* from) { SetTextField(t, column, c.FieldByName(from).AsString()); };
  t.Append();
  // The source date may carry a time in its fraction; floor keeps the day, so 45000.75 is stored
  // as 45000.
  t.FieldByName("FS_DATESENT").SetAsDateTime(std::floor(c.FieldByName("OFT_DATE_SENT").AsDateTime()));
  t.FieldByName("FS_TIMESENT").SetAsDateTime(TimeOfDay(c.FieldByName("OFT_TIME_SENT").AsDateTime()));
  text("FS_SENTTO", "OFT_RECIPIENT");
  text("FS_FAXNUMBER", "OFT_FAXNUMBER");
  text("FS_RESULT", "OFT_FAXRESULT");
  text("FS_BILLCODE", "OFT_BILLCODE");
  t.FieldByName("FS_DURATION").SetAsDateTime(TimeOfDay(c.FieldByName("OFT_FAXDURATION").AsDateTime()));
  t.FieldByName("FS_PAGESINFAX").SetAsInteger(c.FieldByName("OFT_PAGES").AsInteger());
  text("FS_MEMO", "OFT_MEMO");
  text("FS_COMPANY", "OFT_COMPANYNAME");
  // Imported rows are all given modem 1; ImportIncoming does the same.
  t.FieldByName("FS_MODEMSENDER").SetAsInteger(1);
  t.FieldByName("FOLDER").SetAsString("");
  LoadBlobIfExists(t, "FS_OVXBLOB", image);
  LoadBlobIfExists(t, "FS_LOG", log);
  t.Post();
}

}  // namespace

// A folder that cannot be opened leaves the set empty and so fails on the first name. Both sides
// are lowercased, so TABLE_INCOMINGFAX.OVDATA matches; all six files, three for each table, must
// be there.
bool IsValidClientFolder(const std::string& folder) {
  std::set<std::string> names;
  if (DIR* dir = ::opendir(folder.c_str())) {
    while (const dirent* entry = ::readdir(dir)) names.insert(Lower(entry->d_name));
    ::closedir(dir);
  }
  for (const char* table : {kIncomingTable, kOutgoingTable})
    for (const char* ext : {".ovdata", ".ovidx", ".ovblb"})
      if (!names.count(Lower(std::string(table) + ext))) return false;
  return true;
}

TClientDataImport::TClientDataImport() {
  // The tables are tied to this session by name in Open, so it needs one of its own that no other
  // session shares.
  session_.SetAutoSessionName(true);
  session_.SetSessionType(stLocal);
}

TClientDataImport::~TClientDataImport() { Close(); }

bool TClientDataImport::Open(const std::string& folder) {
  // Makes Open repeatable with another folder. The earlier tables are closed even when the new
  // folder turns out not to be valid.
  Close();
  if (!IsValidClientFolder(folder)) return false;
  session_.SetActive(true);
  for (auto [table, name] : {std::pair{&Incoming, kIncomingTable}, std::pair{&Outgoing, kOutgoingTable}}) {
    // Session, folder, table name and read-only mode are all set while the table is closed and
    // take effect with Open. Should the second table raise, the first stays open until Close or
    // the destructor.
    table->SetSessionName(session_.SessionName());
    table->SetDatabaseName(folder);
    table->SetTableName(name);
    table->SetReadOnly(true);
    table->Open();
  }
  return true;
}

void TClientDataImport::Close() {
  // The tables run on session_, so they are closed before it is made inactive.
  Incoming.Close();
  Outgoing.Close();
  session_.SetActive(false);
}

// Walks the table instead of asking for a total, so just the rows passing the current filter
// count. The cursor moves and ends on the first row; a caller's position is lost.
int32_t TClientDataImport::RowCount(TOVDBTable& table) {
  int32_t rows = 0;
  for (table.First(); !table.Eof(); table.Next()) ++rows;
  table.First();
  return rows;
}

int32_t TClientDataImport::FilterIncoming(bool dateRange, foundation::TDateTime begin, foundation::TDateTime end) {
  // The filter stays on the table after the count, and that is how ImportIncoming learns which
  // rows to take. Without a call to this method it takes every row.
  ApplyFilter(Incoming, DateFilter("IFT_DATE", dateRange, begin, end));
  return RowCount(Incoming);
}

int32_t TClientDataImport::FilterOutgoing(bool dateRange, foundation::TDateTime begin, foundation::TDateTime end) {
  ApplyFilter(Outgoing, DateFilter("OFT_DATE_SENT", dateRange, begin, end));
  return RowCount(Outgoing);
}

void TClientDataImport::Status(int panel, const std::string& text) const {
  // Calling an empty std::function would throw, so a caller that wants no status texts may leave
  // the handler unset.
  if (OnStatus) OnStatus(panel, text);
}

int32_t TClientDataImport::ImportIncoming() {
  foundation::TPrivateTempFolder work("ClientImport");
  // Counted once before the loop, as the divisor for the percentage.
  const int32_t total = RowCount(Incoming);
  Status(0, "Importing Incoming Fax Records...");
  int32_t done = 0, imported = 0;
  for (Incoming.First(); !Incoming.Eof(); Incoming.Next()) {
    const TOVDBTable& c = Incoming;
    Status(1, "Inserting Record...");
    {
      // Declared inside the inner block so that its destructor removes the work files before
      // progress is told and the next row begins.
      TRowFiles files(work, "V5ImportLogFile.log");
      TInBoxRecord r;
      const TField& image = c.FieldByName("IFT_TIFBLOB");
      // The log is looked at only when the row has an image; ImportOutgoing treats the two
      // separately.
      if (!image.IsNull()) {
        r.DocumentFile = files.Image(image, [this] { Status(1, "Compressing File..."); });
        if (const TField& log = c.FieldByName("IFT_LOGBLOB"); !log.IsNull()) r.LogFile = files.Session(log);
      }
      r.DateReceived = c.FieldByName("IFT_DATE").AsDateTime();
      r.TimeReceived = c.FieldByName("IFT_TIME").AsDateTime();
      r.RecvFrom = c.FieldByName("IFT_FAXNUMBER").AsString();
      r.Result = c.FieldByName("IFT_RESULT").AsString();
      r.Duration = c.FieldByName("IFT_DURATION").AsDateTime();
      r.Pages = c.FieldByName("IFT_PAGES").AsInteger();
      r.Modem = 1;
      r.Status = "R";
      std::string error;
      // The new row's id comes from its own insertion.
      if (TInBoxClass::AddInBoxRecord(r, error)) {
        ++imported;
        const std::string memo = c.FieldByName("IFT_MEMO").AsString();
        const std::string group = c.FieldByName("IFT_GROUP").AsString();
        // A row with neither memo nor group gets no entry in the memo table.
        if (!memo.empty() || !group.empty()) InsertMemo(r.UniqueID, memo, group);
      }
    }
    // `done` includes rows that failed, so the percentage still reaches 100: three rows give 33,
    // 66 and 100. Testing `total` first avoids a division by zero, and without a handler `done` is
    // not advanced, as nothing else uses it.
    if (OnProgress && total > 0) OnProgress(++done * 100 / total);
  }
  return imported;
}

int32_t TClientDataImport::ImportOutgoing() {
  foundation::TPrivateTempFolder work("ClientImport");
  const int32_t total = RowCount(Outgoing);
  Status(0, "Importing Outgoing Fax Records...");
  int32_t done = 0, imported = 0;
  for (Outgoing.First(); !Outgoing.Eof(); Outgoing.Next()) {
    const TOVDBTable& c = Outgoing;
    Status(1, "Inserting Record...");
    {
      TRowFiles files(work, "V5ImportLogFile.Log");
      std::string image, log;
      // An image that cannot be converted leaves `image` empty, and the row is still inserted with
      // its other columns.
      if (const TField& blob = c.FieldByName("OFT_TIFBLOB"); !blob.IsNull()) {
        Status(1, "Converting Format...");
        image = files.Image(blob, [this] { Status(1, "Compressing File..."); });
      }
      if (const TField& blob = c.FieldByName("OFT_LOGBLOB"); !blob.IsNull()) log = files.Session(blob);
      // The try covers one row's insertion only; an exception from the file work above it ends the
      // whole import and reaches the caller.
      try {
        InsertSentRow(c, image, log);
        ++imported;
      } catch (const std::exception&) {
        // skipped: the closing message counts only rows inserted
      }
    }
    if (OnProgress && total > 0) OnProgress(++done * 100 / total);
  }
  return imported;
}

}  // namespace ov::datastore
