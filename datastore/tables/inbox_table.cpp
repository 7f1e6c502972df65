/*
 * Stores, reads and updates the received faxes, one row per fax under the key RF_INDEX.
 * AddInBoxRecord posts a row through a bound table and puts the new key and id into the record,
 * from which MakeRFaxUpdateRecord then makes the notice of the fax. Most other changes are single
 * UPDATE statements, put together by Update for a condition or by UpdateListed for a list of keys.
 * A check-out is the pair RF_CHECKEDOUT and RF_CHECKEDOUTBY, and kNotCheckedOut resets both
 * together. Nothing is kept between calls.
 */
#include "datastore/tables/inbox_table.h"

#include <cmath>
#include <exception>
#include <strings.h>

#include "datastore/access/one_shot_query.h"
#include "datastore/access/sql_text.h"
#include "datastore/tables/jobs_table.h"
#include "datastore/tables/table_session.h"
#include "foundation/settings/modem_settings.h"

namespace ov::datastore {

using dbengine::TOVDBBaseDataSet;
using dbengine::TOVDBQuery;

namespace {

const TTableSchema& Received() { return TInBoxClass::Schema(); }
std::string Table() { return SqlTable(Received().Name); }
// Fits a user name to RF_CHECKEDOUTBY. The UPDATE statements use it for the names they write and
// those they compare, so a long name still finds its rows.
std::string User(const std::string& name) { return FitColumn(Received(), "RF_CHECKEDOUTBY", name); }
TQueryBinder BindUser(const std::string& user) {
  // The fitted name is held in the lambda by value, so the binder does not depend on the caller's
  // string.
  return [u = User(user)](TOVDBQuery& q) { q.ParamByName("pUser").SetAsString(u); };
}
const char* kNotCheckedOut = "SET RF_CHECKEDOUT=False, RF_CHECKEDOUTBY=NULL";

// Fills the columns that describe the fax; the three BLOBs are not loaded, and DocumentFile,
// ReceiptFile and LogFile are left as they were.
void ReadReceivedFields(const TOVDBBaseDataSet& q, TInBoxRecord& r) {
  auto text = [&q](const char* column) { return q.FieldByName(column).AsString(); };
  auto when = [&q](const char* column) { return q.FieldByName(column).AsDateTime(); };
  r.Index = q.FieldByName("RF_INDEX").AsInteger();
  r.DateReceived = when("RF_DATERECV");
  r.TimeReceived = when("RF_TIMERECV");
  r.RecvFrom = text("RF_RECVFROM");
  r.Pages = q.FieldByName("RF_PAGESINFAX").AsInteger();
  r.Result = text("RF_RESULT");
  r.Duration = when("RF_DURATION");
  r.Receipt = text("RF_RECEIPT");
  r.Status = text("RF_STATUS");
  r.ForwardDateTime = text("RF_FWD2EMAILLASTDATETIME");
  r.Forwarded = q.FieldByName("RF_FWD2EMAIL").AsBoolean();
  r.ForwardResult = text("RF_FWD2EMAILRESULT");
  r.ForwardRecipients = text("RF_FWD2EMAILRECIPIENTLIST");
  r.Modem = q.FieldByName("RF_MODEMRECEIVER").AsInteger();
  r.ReadBy = text("RF_READBY");
  r.Folder = text("FOLDER");
  r.UniqueID = text("RF_UNIQUEID");
  r.CheckedOut = q.FieldByName("RF_CHECKEDOUT").AsBoolean();
  r.CheckedOutBy = text("RF_CHECKEDOUTBY");
}

// One UPDATE of the listed rows; 0 without a statement for an empty list.
int32_t UpdateListed(const std::string& set, const std::string& condition, const foundation::StringList& rows,
                     const TQueryBinder& bind) {
  // `condition` stands before the key test, so a caller that passes one must end it with "AND ",
  // as CheckOutByResult does.
  return ExecuteOverKeys({"UPDATE " + Table(), set}, condition, "RF_INDEX", rows, bind);
}

int32_t Update(const std::string& set, const std::string& where, const TQueryBinder& bind) {
  TSqlText sql;
  sql.Line("UPDATE " + Table());
  sql.Line(set);
  sql.Line(where);
  return ExecuteOneShot(sql, bind, false);
}

}  // namespace

void InitInBoxRecord(TInBoxRecord& record) { record = TInBoxRecord{}; }

// Takes the key from record.Index and fills the rest of the same record.
bool TInBoxClass::GetInBoxRecord(TInBoxRecord& record) {
  TSqlText sql;
  sql.Line("SELECT * FROM " + Table());
  sql.Line("WHERE RF_INDEX = " + std::to_string(record.Index));
  TOneShotQuery read(sql, {});
  read.Query.Open();
  // Must come after the statement is built, because it wipes record.Index too. A row that is not
  // found therefore leaves a default record without the key that was asked for.
  InitInBoxRecord(record);
  if (read.Query.IsEmpty()) return false;
  read.Query.First();
  ReadReceivedFields(read.Query, record);
  return true;
}

// Appends the fax as a new row. Exceptions end as false with the text in `error`; r.Index and
// r.UniqueID are assigned only after Post has succeeded.
bool TInBoxClass::AddInBoxRecord(TInBoxRecord& r, std::string& error, bool failover) {
  error.clear();
  try {
    // With `failover` the table is bound at the failover path, otherwise the path is left empty.
    TBoundTable bound(Received(), true, failover ? foundation::GetFailoverPath() : std::string());
    auto& t = bound.Table();
    auto text = [&t](const char* column, const std::string& value) { SetTextField(t, column, value); };
    t.Append();
    // Date and time have a column each: a DateReceived of 45000.75 is stored as 45000, and
    // TimeOfDay keeps only the fraction for the time column. IsDuplicateServiceFax compares the
    // two columns separately.
    t.FieldByName("RF_DATERECV").SetAsDateTime(std::floor(r.DateReceived));
    t.FieldByName("RF_TIMERECV").SetAsDateTime(TimeOfDay(r.TimeReceived));
    text("RF_RECVFROM", r.RecvFrom);
    t.FieldByName("RF_PAGESINFAX").SetAsInteger(r.Pages);
    text("RF_RESULT", r.Result);
    t.FieldByName("RF_DURATION").SetAsDateTime(TimeOfDay(r.Duration));
    t.FieldByName("RF_RECEIPT").SetAsString(r.Receipt);
    text("RF_STATUS", r.Status);
    text("RF_FWD2EMAILLASTDATETIME", r.ForwardDateTime);
    t.FieldByName("RF_FWD2EMAIL").SetAsBoolean(r.Forwarded);
    text("RF_FWD2EMAILRESULT", r.ForwardResult);
    t.FieldByName("RF_FWD2EMAILRECIPIENTLIST").SetAsString(r.ForwardRecipients);
    t.FieldByName("RF_MODEMRECEIVER").SetAsInteger(r.Modem);
    t.FieldByName("RF_READBY").SetAsString(r.ReadBy);
    text("FOLDER", r.Folder);
    t.FieldByName("RF_CHECKEDOUT").SetAsBoolean(r.CheckedOut);
    text("RF_CHECKEDOUTBY", r.CheckedOutBy);
    LoadBlobIfExists(t, "RF_OVXBLOB", r.DocumentFile);
    LoadBlobIfExists(t, "RF_RECEIPTBLOB", r.ReceiptFile);
    LoadBlobIfExists(t, "RF_LOG", r.LogFile);
    t.Post();
    // The posted row is this session's own: no other writer's key or id.
    r.Index = t.FieldByName("RF_INDEX").AsInteger();
    // This function does not set RF_UNIQUEID, so the value is read back from the posted row; a
    // text that ParseGuidText cannot read is handed on unchanged.
    const std::string id = t.FieldByName("RF_UNIQUEID").AsString();
    r.UniqueID = ParseGuidText(id).value_or(id);
    return true;
  } catch (const std::exception& e) {
    error = e.what();
    return false;
  }
}

// Copies the record into a new object that the caller owns. Call it after AddInBoxRecord, which
// sets r.Index; a record filled by GetInBoxRecord has no file paths to pass on.
std::unique_ptr<foundation::TRFaxUpdateRecord> TInBoxClass::MakeRFaxUpdateRecord(const TInBoxRecord& r) {
  auto fax = std::make_unique<foundation::TRFaxUpdateRecord>();
  fax->OvxFile = r.DocumentFile;
  fax->From = r.RecvFrom;
  fax->LogFile = r.LogFile;
  fax->ResultText = r.Result;
  fax->Date = r.DateReceived;
  fax->Time = r.TimeReceived;
  fax->Duration = r.Duration;
  fax->Modem = r.Modem;
  fax->Pages = r.Pages;
  fax->InboxIndex = r.Index;
  return fax;
}

// The last key given out in the table, which may belong to another writer's row; AddInBoxRecord
// reads its own key from the posted row instead.
int32_t TInBoxClass::GetLastIndex() { return LastAutoIncValue(Received()); }

int32_t TInBoxClass::RenameCheckOutUser(const std::string& oldName, const std::string& newName) {
  // Two names are bound, so BindUser does not fit. Capturing by reference is enough, as Update
  // runs the statement before it returns.
  return Update("SET RF_CHECKEDOUTBY = :pNew", "WHERE RF_CHECKEDOUTBY = :pOld", [&](TOVDBQuery& q) {
    q.ParamByName("pNew").SetAsString(User(newName));
    q.ParamByName("pOld").SetAsString(User(oldName));
  });
}

// Puts all checked-out rows under one user, whoever held them; rows that are checked in are not
// touched.
int32_t TInBoxClass::ReassignCheckedOut(const std::string& user) {
  return Update("SET RF_CHECKEDOUTBY = :pUser", "WHERE RF_CHECKEDOUT=True", BindUser(user));
}

int32_t TInBoxClass::ClearAllCheckOuts() { return Update(kNotCheckedOut, "WHERE RF_CHECKEDOUT=True", {}); }

int32_t TInBoxClass::ClearCheckOutsOfUser(const std::string& user) {
  // The flag is tested along with the name, so a row that carries the name but is not checked out
  // is neither changed nor counted.
  return Update(kNotCheckedOut, "WHERE RF_CHECKEDOUT=True AND RF_CHECKEDOUTBY = :pUser", BindUser(user));
}

int32_t TInBoxClass::CheckInList(const foundation::StringList& rows) {
  return UpdateListed(kNotCheckedOut, "", rows, {});
}

// Takes over rows that another user has checked out, since no condition looks at the present
// holder; the last caller wins.
int32_t TInBoxClass::CheckOutList(const std::string& user, const foundation::StringList& rows) {
  return UpdateListed("SET RF_CHECKEDOUT=True, RF_CHECKEDOUTBY = :pUser", "", rows, BindUser(user));
}

// Only faxes whose result is OK in any case of letters change, so the returned count can be
// smaller than the list.
int32_t TInBoxClass::CheckOutByResult(bool checkedOut, const std::string& user, const foundation::StringList& rows) {
  return UpdateListed("SET RF_CHECKEDOUT=" + SqlBool(checkedOut) + ", RF_CHECKEDOUTBY = :pUser",
                      "UPPER(RF_RESULT) = 'OK' AND ", rows, BindUser(user));
}

int32_t TInBoxClass::ReleaseDefaultFolder() {
  TDefaultFolderRecord folders;
  // Read anew on each call, so a changed setting counts at once. With no default folder for
  // received faxes the result is 0 and no statement runs.
  ReadDefaultFolders(folders);
  return ReleaseFolderOfEarlierDays(Received(), "RF_DATERECV", folders.DefaultFolderIn);
}

bool TInBoxClass::ReplaceOvxBlob(int32_t index, const std::string& imageFile, std::string& error) {
  return ReplaceImageBlob(Received(), "RF_INDEX", "RF_OVXBLOB", index, imageFile, error);
}

void TInBoxClass::SetPages(int32_t index, int32_t pages) {
  SetRowPages(Received(), "RF_INDEX", "RF_PAGESINFAX", index, pages);
}

// Looks for a stored fax with result OK and the same date, time and sender. `index` is set only
// when one is found, to the first row if there are several.
bool TInBoxClass::IsDuplicateServiceFax(const std::string& stationId, const std::string& secondSender,
                                        foundation::TDateTime date, foundation::TDateTime time, int32_t& index) {
  // An empty station id or "Unavailable" in any case names nobody, so the second sender is
  // compared instead: "unavailable" with "5550100" searches for "5550100".
  const bool unavailable = stationId.empty() || ::strcasecmp(stationId.c_str(), "Unavailable") == 0;
  // Fitted to RF_RECVFROM, since a sender longer than the column could not equal any stored text.
  const std::string sender = FitColumn(Received(), "RF_RECVFROM", unavailable ? secondSender : stationId);
  TSqlText sql;
  sql.Line("SELECT * FROM " + Table());
  sql.Line("WHERE RF_RESULT = 'OK'");
  sql.Line("AND RF_DATERECV = " + SqlDateLiteral(date));
  sql.Line("AND RF_TIMERECV = " + SqlTimeLiteral(time));
  sql.Line("AND RF_RECVFROM = :pSender");
  TOneShotQuery read(sql, [&](TOVDBQuery& q) { q.ParamByName("pSender").SetAsString(sender); });
  read.Query.Open();
  if (read.Query.IsEmpty()) return false;
  read.Query.First();
  index = read.Query.FieldByName("RF_INDEX").AsInteger();
  return true;
}

// Ids that are already set stay as they are, so the call can be repeated; a second run finds only
// rows that have come in without an id since.
int32_t TInBoxClass::AssignMissingUniqueIDs() {
  return Update("SET RF_UNIQUEID=CURRENT_GUID", "WHERE (RF_UNIQUEID IS NULL) OR (RF_UNIQUEID = '')", {});
}

void TInBoxClass::GetFolderCounts(TFolderCounts& counts) { ReadFolderCounts(Received(), counts); }

void TInBoxClass::GetIndexesByDateReceived(foundation::StringList& indexes, foundation::TDateTime first,
                                           foundation::TDateTime last) {
  IndexesBetweenDates(Received(), "RF_INDEX", "RF_DATERECV", first, last, indexes);
}

foundation::TDateTime TInBoxClass::LastDateReceived() {
  TSqlText sql;
  sql.Line("SELECT MAX(RF_DATERECV) AS MAXDATE FROM " + Table());
  TOneShotQuery read(sql, {});
  read.Query.Open();
  // MAX without GROUP BY gives one row even for an empty table, so this test does not catch that
  // case; the null test below does.
  if (read.Query.RecordCount() != 1) return 0;
  read.Query.First();
  const auto& field = read.Query.FieldByName("MAXDATE");
  // The maximum is null when no row has a date, and 0 then stands for "no fax received".
  return field.IsNull() ? 0 : field.AsDateTime();
}

}  // namespace ov::datastore
