// The BLOB file operations that the jobs, sent and received tables share:
// a BLOB column of one row (a zip of one file) saved beside its target and
// unzipped into it, the fax image of a row as a TIFF, and the session log
// of a row as a text file.
//
// Work files go into the user's own work folder (the local application
// data folder's "Orvane Fax Server Version 3/Work"): a target left empty is
// named there with a new GUID, and a bare file name is placed there. The
// archive of a BLOB must hold exactly one entry, which is streamed into the
// target whatever its stored name. Every failure gives false and a text;
// the files an attempt wrote are removed again.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "datastore/tables/table_schema.h"

namespace ov::datastore {

// How one table keeps its fax files.
struct TBlobTableSpec {
  const TTableSchema& (*Schema)();
  const char* ImageColumn;    // the OVX image, extracted as ".ovx"
  const char* ReceiptColumn;  // extracted as ".tif"; null when none
  const char* LogColumn;      // the session log; null when none
  const char* OtherExtension;  // every other column
  // The error text of a missing row.
  std::string (*NotFound)(int32_t key);
};

// "<local application data>/Orvane Fax Server Version 3/Work", created
// when missing.
std::string DataStoreWorkFolder();
// The extension a column is extracted with (".ovx", ".tif", ...).
std::string BlobExtension(const TBlobTableSpec& blobs, std::string_view column);
// The target as the operations use it: a new GUID name with `extension` in
// the work folder when empty, the work folder's file of that name when it
// has no folder, else unchanged.
std::string WorkTarget(const std::string& target, std::string_view extension);

// The column of the row with primary key `key` into `target` (in and out).
bool ExtractBlobToFile(const TBlobTableSpec& blobs, int32_t key, std::string_view column, std::string& error,
                       std::string& target);
// The row's image as a TIFF: `tiff` given, or the work file of the image
// with ".tif"; the image's work file is removed afterwards.
bool ExtractFaxToTif(const TBlobTableSpec& blobs, int32_t key, std::string& tiff, std::string& error);
// The row's log into `text` (".txt" in the work folder when empty).
// REQUIRES: the table keeps a log column.
bool ExtractLogToText(const TBlobTableSpec& blobs, int32_t key, std::string& text, std::string& error);

}  // namespace ov::datastore
