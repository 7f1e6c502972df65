// Delimited text in and out of a cursor's table: ImportTable appends the
// lines of a file as records, ExportTable writes the cursor's current set.
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "dbengine/core/engine/engine_errors.h"
#include "dbengine/core/engine/engine_manager.h"
#include "dbengine/core/storage/engine_file.h"
#include "dbengine/core/tables/client_file_paths.h"
#include "dbengine/core/text/sql_text.h"
#include "dbengine/cursor/cursor.h"
#include "dbengine/expr/import_parser.h"
#include "dbengine/expr/value_conversion.h"

namespace ov::dbengine {

namespace {

// Moves delimited text between a file and a cursor's table. ImportTable runs a tokenizer over a
// sliding buffer, collects the values of one line in a record and appends that record when the
// line ends; ExportTable walks the cursor's records and sends their text through an output buffer.
// Both take their columns by name from the transfer, get the file path from TextTransferPath and
// pass the whole job to RemoteTextTransfer when the cursor is remote. Date, time and decimal
// values follow the formats of the transfer, and other types use the general field conversion.
constexpr int32_t kTextChunk = 65536;
constexpr size_t kMaxValueText = 512;

// Characters that the line reader takes as its own tokens.
bool DelimiterCanDelimit(char c) {
  // The cast makes a character with its high bit set compare as 128 to 255 instead of as a
  // negative number.
  switch (static_cast<unsigned char>(c)) {
    case 0: case IMPORT_TOKEN_FIELD: case IMPORT_TOKEN_SINGLE_QUOTED: case IMPORT_TOKEN_DOUBLE_QUOTED:
    case '\n': case '\r': case '\'': case '"': case ' ':
      return false;
    default:
      return true;
  }
}

bool IsDateTimeType(uint8_t t) { return t == FIELD_DATE || t == FIELD_TIME || t == FIELD_TIMESTAMP; }
bool IsDecimalType(uint8_t t) { return t == FIELD_FLOAT || t == FIELD_BCD; }

// Whether Text[From, Size) holds a CR LF pair.
bool HasLineEnd(const char* text, size_t from, size_t size) {
  // Testing i + 1 keeps the pair inside the text and cannot wrap when size is 0. A CR in the last
  // place gives false, so the caller reads on and gets the LF with it.
  for (size_t i = from; i + 1 < size; ++i)
    if (text[i] == '\r' && text[i + 1] == '\n') return true;
  return false;
}

}  // namespace

std::string TOVDBCursor::TextTransferPath(const std::string& name, bool forExport) {
  TOVDBSessionManager* session = database_.Session();
  if (!session) return name;
  return ConfineClientFilePath(*session, database_.Manager(), name,
                               forExport ? TOVDBClientFileUse::WriteExport : TOVDBClientFileUse::ReadImport);
}

// ---- Import ----

int32_t TOVDBCursor::ImportTable(const TOVDBTextTransfer& transfer) {
  if (remote_) {
    // The file is the server's.
    RemoteTextTransfer(REQUEST_IMPORTTABLE, transfer);
    // The server's record count does not come back here; only a local import returns the number
    // appended.
    return 0;
  }
  TOVDBImportParser parser(this);
  parser.ErrorCode = OVDB_IMPORTERROR;
  parser.ErrorDatabaseName = database_.GetDatabaseName();
  parser.ErrorTableName = GetMessageTableName();
  parser.Context = "import data";
  // The error context is filled before this test so that the message already names the database
  // and table.
  if (!DelimiterCanDelimit(transfer.Delimiter)) parser.RaiseMessage("Invalid delimiter");
  parser.Delimiter = transfer.Delimiter;

  TOVDBEngineFile file;
  file.FileName = TextTransferPath(transfer.FileName, false);
  file.ReadOnly = true;
  file.Exclusive = true;
  file.Open();
  const int64_t fileSize = file.GetFileSize();

  // Import columns by file position; null: the position is skipped.
  std::vector<const TOVDBFieldInfo*> columns;
  // The pointers are used until the last line is read, so the field definitions must stay in place
  // for the whole import.
  for (const TOVDBFieldDescriptor& d : transfer.Columns) columns.push_back(&FieldDefinitionByName(FieldName(d)));
  // An empty list is accepted with headers, because the header line then supplies the columns.
  if (columns.empty() && !transfer.WithHeaders) parser.RaiseMessage("No fields specified");

  // The parser gets only a pointer, so the extra byte guarantees a zero after a completely full
  // buffer.
  std::vector<char> text(kTextChunk + 1, '\0');
  std::vector<uint8_t> record(recordSize_, 0);
  std::vector<char> value(std::max<size_t>(kConvertBufferSize, recordSize_) + 64, '\0');
  InitRecord(record.data());

  int32_t appended = 0;
  int64_t bytesRead = 0;
  size_t filled = 0;
  bool finished = false;
  uint16_t lastPercent = 0;
  // Moves the text from Keep to the front and fills the rest from the file.
  auto refill = [&](size_t keep) {
    // Limiting keep to filled stops the unsigned subtraction from wrapping. With 65536 bytes
    // filled and keep at 65000, 536 bytes move to the front and 65000 are requested.
    const size_t kept = filled - std::min(keep, filled);
    std::memmove(text.data(), text.data() + keep, kept);
    const int32_t want = static_cast<int32_t>(kTextChunk - kept);
    const int32_t got = want > 0 ? file.Read(text.data() + kept, want, true) : 0;
    // A short read marks the end of the file. A request for 0 bytes leaves the flag as it was.
    if (got < want) finished = true;
    bytesRead += got;
    filled = kept + static_cast<size_t>(got);
    std::fill(text.begin() + static_cast<std::ptrdiff_t>(filled), text.end(), '\0');
    parser.SetText(text.data());
    // An empty file would divide by zero here; its only progress report is the 100 sent after the
    // loop.
    if (fileSize > 0) {
      lastPercent = static_cast<uint16_t>(std::min<int64_t>(100, bytesRead * 100 / fileSize));
      DoProgress(lastPercent);
    }
  };

  bool headerLine = transfer.WithHeaders;
  bool lineHasValue = false;
  size_t column = 0;
  int32_t line = 1;
  // Closes a line. One with neither value nor delimiter is skipped and not counted, so a final CR
  // LF adds no empty record. A header line must name something, hence an empty file imported with
  // headers raises. The fresh InitRecord gives fields left out of the next line their initial
  // state.
  auto appendLine = [&] {
    if (lineHasValue && !headerLine) {
      AppendRecord(record.data());
      ++appended;
    } else if (headerLine && !lineHasValue) {
      parser.RaiseMessage("No fields specified");
    }
    headerLine = false;
    lineHasValue = false;
    column = 0;
    FreeAllBlobs(false);
    InitRecord(record.data());
  };

  refill(0);
  for (;;) {
    const uint8_t token = parser.NextToken();
    if (token == '\r') {
      if (parser.NextToken() != '\n') parser.ExpectedCharError('\n');
      appendLine();
      parser.NewLine();
      ++line;
      // Taken before refill, which moves the text and so makes the old scan position useless.
      const size_t lineStart = static_cast<size_t>(parser.ScanPosition() - text.data());
      // Refilling happens only between lines, so no token is split at the buffer's end. In return
      // a line with its CR LF must fit into kTextChunk bytes.
      if (!finished && !HasLineEnd(text.data(), lineStart, filled)) {
        refill(lineStart);
        // The reader counts lines from 1 again: keep its messages' lines.
        for (int32_t i = 1; i < line; ++i) parser.NewLine();
      }
      continue;
    }
    if (token == IMPORT_TOKEN_END) {
      // A zero byte inside the text, or a line longer than the buffer.
      if (!finished || static_cast<size_t>(parser.ScanPosition() - text.data()) < filled)
        parser.InvalidValueError();
      // The last line needs no CR LF to be appended.
      appendLine();
      break;
    }
    if (token == static_cast<uint8_t>(transfer.Delimiter)) {
      // A delimiter alone counts as content: a line of just delimiters becomes a record of initial
      // values.
      lineHasValue = true;
      ++column;
      continue;
    }
    // Lines end with CR LF only.
    if (token == '\n') parser.InvalidValueError();
    // A value.
    lineHasValue = true;
    std::string v = parser.TokenValue();
    if (headerLine) {
      // Header positions without a name stay null when the list did not fill them. From "ID,,Name"
      // and an empty list, entries 0 and 2 are set and the values at position 1 are ignored.
      if (column >= columns.size()) columns.resize(column + 1, nullptr);
      columns[column] = &FieldDefinitionByName(v);
      continue;
    }
    // Only a value past the last column raises; surplus delimiters at the end of a line, or too
    // few values, are accepted.
    if (column >= columns.size()) parser.RaiseMessage("Invalid number of fields");
    const TOVDBFieldInfo* f = columns[column];
    if (!f) continue;
    // Longer text is cut without an error, before any conversion sees it.
    if (v.size() > kMaxValueText) v.resize(kMaxValueText);
    if (f->DataType == FIELD_BLOB) {
      // Text for a BLOB column is not stored; export likewise leaves such columns empty.
      WriteValue(*f, record.data(), true, false, nullptr);
      continue;
    }
    // Clears the previous value and leaves a zero after the new text.
    std::fill(value.begin(), value.end(), '\0');
    std::memcpy(value.data(), v.data(), v.size());
    // Conversion works in place: the buffer enters as text and leaves in stored form. The length
    // given to ConvertFieldValue counts the final zero, so "abc" is passed as 4.
    bool ok;
    if (IsDateTimeType(f->DataType))
      ok = TextToStoredDateTime(value.data(), f->DataType, transfer.DateFormat, transfer.TimeFormat);
    else if (IsDecimalType(f->DataType))
      ok = TextToStoredNumber(value.data(), f->DataType, f->StoredScale, transfer.DecimalChar);
    else
      ok = ConvertFieldValue(FIELD_STRING, static_cast<uint16_t>(v.size() + 1), 0, f->DataType, f->StoredSize,
                             f->StoredScale, value.data());
    // Records of earlier lines have been appended by now, and nothing in this method takes them
    // back.
    if (!ok) parser.InvalidValueError();
    WriteValue(*f, record.data(), false, false, value.data());
  }
  file.Close();
  if (lastPercent != 100) DoProgress(100);
  Refresh();
  return appended;
}

// ---- Export ----

int32_t TOVDBCursor::ExportTable(const TOVDBTextTransfer& transfer) {
  if (remote_) {
    RemoteTextTransfer(REQUEST_EXPORTTABLE, transfer);
    return 0;
  }
  auto fail = [&](const std::string& message, const std::string& field) {
    TOVDBErrorContext context;
    context.TableName = GetMessageTableName();
    context.DatabaseName = database_.GetDatabaseName();
    context.Message = message;
    context.FieldName = field;
    GetEngineManager()->RaiseError(OVDB_EXPORTERROR, context);
  };
  if (transfer.Columns.empty()) fail("No fields specified for export data", {});
  std::vector<const TOVDBFieldInfo*> columns;
  for (const TOVDBFieldDescriptor& d : transfer.Columns) columns.push_back(&FieldDefinitionByName(FieldName(d)));

  TOVDBEngineFile file;
  file.FileName = TextTransferPath(transfer.FileName, true);
  file.Exclusive = true;
  // Created only after every column name has been resolved, so an unknown field raises before the
  // file is touched.
  file.CreateFile();

  std::string out;
  out.reserve(kTextChunk + 1);
  // Writes the buffer out before a piece that would take it past 65535 bytes: with 65530 held, a
  // piece of 10 first sends the 65530. A piece larger than the limit goes whole into the emptied
  // buffer. What remains after the last record is written at the end.
  auto put = [&](std::string_view s) {
    if (out.size() + s.size() > kTextChunk - 1 && !out.empty()) {
      file.Write(out.data(), static_cast<int32_t>(out.size()));
      out.clear();
    }
    out.append(s);
  };
  const std::string delimiter(1, transfer.Delimiter);
  if (transfer.WithHeaders) {
    for (size_t i = 0; i < columns.size(); ++i) put(FieldName(*columns[i]) + (i + 1 < columns.size() ? delimiter : "\r\n"));
  }

  std::vector<uint8_t> record(recordSize_, 0);
  std::vector<char> value(std::max<size_t>(kConvertBufferSize, recordSize_) + 64, '\0');
  const int32_t total = GetRecordCount();
  int32_t written = 0;
  uint16_t lastPercent = 0;
  SetToBegin();
  while (GetNextRecord(record.data()) == 0) {
    for (size_t i = 0; i < columns.size(); ++i) {
      const TOVDBFieldInfo& f = *columns[i];
      // Stays true for a BLOB, which is never read and therefore exported as nothing.
      bool isNull = true;
      std::fill(value.begin(), value.end(), '\0');
      if (f.DataType != FIELD_BLOB) ReadValue(f, record.data(), isNull, value.data());
      std::string text;
      // A null leaves nothing between the delimiters, while an empty string is written as two
      // quotes, so the file keeps them apart.
      if (!isNull) {
        bool ok;
        if (IsDecimalType(f.DataType))
          ok = StoredNumberToText(value.data(), value.size(), f.DataType, transfer.DecimalChar);
        else if (IsDateTimeType(f.DataType))
          ok = StoredDateTimeToText(value.data(), value.size(), f.DataType, transfer.DateFormat, transfer.TimeFormat);
        else if (f.DataType == FIELD_STRING)
          ok = true;
        else
          ok = ConvertFieldValue(f.DataType, f.StoredSize, f.StoredScale, FIELD_STRING,
                                 static_cast<uint16_t>(kMaxValueText + 1), 0, value.data());
        if (!ok) fail("Error exporting data value", FieldName(f));
        text.assign(value.data(), strnlen(value.data(), value.size()));
        // Inner quotes are doubled: say "hi" becomes "say ""hi""".
        if (f.DataType == FIELD_STRING) {
          std::string quoted = "\"";
          for (char c : text) quoted += c == '"' ? std::string("\"\"") : std::string(1, c);
          text = quoted + "\"";
        }
      }
      put(text + (i + 1 < columns.size() ? delimiter : "\r\n"));
    }
    ++written;
    FreeAllBlobs(false);
    if (total > 0) {
      // The 64-bit product matters above 21474836 records, where written * 100 no longer fits 32
      // bits. The cap holds if more records come than were counted.
      const auto percent = static_cast<uint16_t>(std::min<int64_t>(100, int64_t{written} * 100 / total));
      if (percent != lastPercent) DoProgress(lastPercent = percent);
    }
  }
  if (!out.empty()) file.Write(out.data(), static_cast<int32_t>(out.size()));
  file.Close();
  // Covers an empty set and a walk that ended short of the count, so listeners still see 100.
  if (lastPercent != 100) DoProgress(100);
  return written;
}

}  // namespace ov::dbengine
