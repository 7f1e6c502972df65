/*
 * Unpacks the zipped BLOB columns of a row into files. ExtractBlobToFile does the core work: it
 * settles the target name, saves the column as a zip beside it and unzips that. ExtractFaxToTif
 * and ExtractLogToText build on it, the first with a conversion from OVX to TIFF as a second step.
 * What differs between tables comes in through a TBlobTableSpec, and the OutBox and InBox classes
 * at the end only pass their own. The caller's path argument is changed on success only.
 */
#include "datastore/tables/blob_files.h"

#include <strings.h>

#include <cassert>
#include <exception>

#include "datastore/tables/main_tables.h"
#include "datastore/tables/table_session.h"
#include "foundation/conversions/ovx_manager.h"
#include "foundation/conversions/zip_files.h"
#include "foundation/utils/path_utils.h"
#include "foundation/utils/text_utils.h"

namespace ov::datastore {

using foundation::ChangeFileExt;
using foundation::DeleteFileIfExists;
using foundation::FileExists;

namespace {

constexpr const char* kUnzipFailed = "Unzip File Failed";

// A null name, a column the table does not have, matches nothing. The lengths must be compared
// too: strncasecmp over the 6 characters of "RF_LOG" alone would also accept "RF_LOGX".
bool SameColumn(const char* name, std::string_view column) {
  return name != nullptr && ::strlen(name) == column.size() && ::strncasecmp(name, column.data(), column.size()) == 0;
}

// Removes the file when the scope ends.
struct TRemoveOnExit {
  std::string File;
  ~TRemoveOnExit() { DeleteFileIfExists(File); }
};

}  // namespace

std::string DataStoreWorkFolder() {
  const std::string folder = foundation::GetLocalAppDataFolder() + "Orvane Fax Server Version 3/Work";
  foundation::SafeForceDirectories(folder);
  return folder;
}

std::string BlobExtension(const TBlobTableSpec& blobs, std::string_view column) {
  if (SameColumn(blobs.ImageColumn, column)) return ".ovx";
  if (SameColumn(blobs.ReceiptColumn, column)) return ".tif";
  return blobs.OtherExtension;
}

// The extension counts only for an empty target; a bare name keeps its own. So "fax.tif" becomes
// the work folder's fax.tif, while "/tmp/fax.tif" comes back as it is.
std::string WorkTarget(const std::string& target, std::string_view extension) {
  if (target.empty()) return foundation::IncludeBackslash(DataStoreWorkFolder()) + foundation::NewGuidString() +
                             std::string(extension);
  if (target.find('/') == std::string::npos) return foundation::IncludeBackslash(DataStoreWorkFolder()) + target;
  return target;
}

bool ExtractBlobToFile(const TBlobTableSpec& blobs, int32_t key, std::string_view column, std::string& error,
                       std::string& target) {
  const std::string file = WorkTarget(target, BlobExtension(blobs, column));
  error.clear();
  // Declared outside the try so that the handler can remove the archive; it is still empty if the
  // failure came before the name was made.
  std::string zip;
  try {
    TBoundTable table(blobs.Schema(), false);
    if (!table->FindKey({dbengine::TOVDBValue(key)})) {
      error = blobs.NotFound(key);
      return false;
    }
    dbengine::TField& field = table->FieldByName(column);
    if (field.IsNull()) {
      error = "Blob Field: " + std::string(column) + " is empty";
      return false;
    }
    // The archive takes the target's name with another extension, "/tmp/a.ovx" giving
    // "/tmp/a.zip", so a file already there under that name is in the way.
    zip = ChangeFileExt(file, ".zip");
    field.SaveToFile(zip);
    // A job's or fax's BLOB is a zip of exactly one file; anything else is
    // not unpacked.
    if (foundation::ZipEntryCount(zip) != 1 || !foundation::UnzipFile(zip, file)) {
      DeleteFileIfExists(zip);
      error = kUnzipFailed;
      return false;
    }
  } catch (const std::exception& e) {
    // The target is written whole or not at all; a zip may be half written.
    error = e.what();
    DeleteFileIfExists(zip);
    return false;
  }
  target = file;
  return true;
}

bool ExtractFaxToTif(const TBlobTableSpec& blobs, int32_t key, std::string& tiff, std::string& error) {
  TRemoveOnExit ovx{foundation::IncludeBackslash(DataStoreWorkFolder()) + foundation::NewGuidString() + ".ovx"};
  // The same name ExtractBlobToFile derives from the .ovx path, so the archive goes together with
  // the image on every return.
  TRemoveOnExit zip{ChangeFileExt(ovx.File, ".zip")};
  const std::string tiffName = tiff.empty() ? ChangeFileExt(ovx.File, ".tif") : WorkTarget(tiff, ".tif");
  // A copy, because ExtractBlobToFile writes the path back into its argument, while ovx.File must
  // keep naming the file to remove. The path has a folder, so WorkTarget leaves it unchanged.
  std::string extracted = ovx.File;
  if (!ExtractBlobToFile(blobs, key, blobs.ImageColumn, error, extracted)) return false;
  bool converted = false;
  try {
    converted = foundation::TOVXManager::ConvertOvxToTif(ovx.File, tiffName, error);
  } catch (const std::exception& e) {
    // A conversion that throws ends like one that returns false: the text is in `error` and `tiff`
    // keeps the caller's value.
    error = e.what();
  }
  if (converted) tiff = tiffName;
  return converted;
}

bool ExtractLogToText(const TBlobTableSpec& blobs, int32_t key, std::string& text, std::string& error) {
  // An NDEBUG build drops this check, and a null pointer cannot be turned into a string_view, so
  // callers must keep to tables with a log column.
  assert(blobs.LogColumn != nullptr);
  // Settled here so that an empty name gets ".txt" whatever the table's OtherExtension is;
  // ExtractBlobToFile then finds a path with a folder and keeps it.
  std::string target = WorkTarget(text, ".txt");
  if (!ExtractBlobToFile(blobs, key, blobs.LogColumn, error, target)) return false;
  text = target;
  return true;
}

// ---- the sent and received faxes' tables ----

namespace {

std::string OutBoxNotFound(int32_t key) { return std::to_string(key) + " Key not found in OutBox"; }
std::string InBoxNotFound(int32_t key) { return std::to_string(key) + " Key not found in InBox"; }

// The null receipt column means that no OutBox column is extracted as ".tif".
const TBlobTableSpec kOutBoxBlobs{&TOutBoxClass::Schema, "FS_OVXBLOB", nullptr, "FS_LOG", ".txt", &OutBoxNotFound};
const TBlobTableSpec kInBoxBlobs{&TInBoxClass::Schema, "RF_OVXBLOB", "RF_RECEIPTBLOB", "RF_LOG", ".txt",
                                 &InBoxNotFound};

}  // namespace

bool TOutBoxClass::ExtractBlobToFile(int32_t key, std::string_view column, std::string& error, std::string& file) {
  return datastore::ExtractBlobToFile(kOutBoxBlobs, key, column, error, file);
}
bool TOutBoxClass::ExtractFaxToTif(int32_t key, std::string& tiff, std::string& error) {
  return datastore::ExtractFaxToTif(kOutBoxBlobs, key, tiff, error);
}
bool TOutBoxClass::ExtractLogToText(int32_t key, std::string& text, std::string& error) {
  return datastore::ExtractLogToText(kOutBoxBlobs, key, text, error);
}

bool TInBoxClass::ExtractBlobToFile(int32_t key, std::string_view column, std::string& error, std::string& file) {
  return datastore::ExtractBlobToFile(kInBoxBlobs, key, column, error, file);
}
bool TInBoxClass::ExtractFaxToTif(int32_t key, std::string& tiff, std::string& error) {
  return datastore::ExtractFaxToTif(kInBoxBlobs, key, tiff, error);
}
bool TInBoxClass::ExtractLogToText(int32_t key, std::string& text, std::string& error) {
  return datastore::ExtractLogToText(kInBoxBlobs, key, text, error);
}

}  // namespace ov::datastore
