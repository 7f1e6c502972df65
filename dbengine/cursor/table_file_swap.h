// Puts a rebuilt set of table files in place of a table's own, such that the
// table's name never stands without a whole set of files and a failure at
// any step leaves the old table usable:
//   1. each work file is brought into the table's directory under a staging
//      name (renamed when it is on the same file system, else copied) and
//      synced, the directory synced;
//   2. each old file gets a second name (the backup name when kept, else a
//      staging one) by a hard link, or by a synced copy where links fail;
//   3. each staged file is renamed over its table name (atomic replace),
//      the directory synced;
//   4. without backups the second names of the old files go.
// A failure in 1 to 3 puts back whatever was replaced and removes the staged
// files, then passes the error on. In-memory files (no directory) are
// swapped by renames in the same order.
//
//   TOVDBTableSwap s;
//   s.Table = TableFilesOf(dir, "orders", engine.Settings, TOVDBTableFileKind::Table);
//   s.Work = TableFilesOf(workDir, "0001", engine.Settings, TOVDBTableFileKind::Table);
//   s.Backup = TableFilesOf(dir, "orders", engine.Settings, TOVDBTableFileKind::Backup);  // or {} for none
//   SwapTableFiles(s);
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace ov::dbengine {

struct TOVDBEngineSettings;

struct TOVDBTableFiles {
  // Full file names; an empty Blob (or one not existing in Work) means the
  // set has no BLOB file.
  std::string Data, Index, Blob;
  // The change journal beside a table's files (kind Table only); never
  // swapped, since it speaks of the files it was written for.
  std::string Journal;
};

struct TOVDBTableSwap {
  TOVDBTableFiles Table;
  TOVDBTableFiles Work;
  // Names the old files keep; all empty: the old files are deleted.
  TOVDBTableFiles Backup;
  bool InMemory = false;
  // Tests: called with each step's number (1 to 4) and file (0 data, 1
  // index, 2 BLOB) before it runs; what it throws fails the swap there.
  std::function<void(int step, int file)> BeforeStep;
};

enum class TOVDBTableFileKind { Table, Backup, Upgrade };

// The file names of table Name in Directory (with or without its trailing
// delimiter), with the extensions of Kind.
TOVDBTableFiles TableFilesOf(std::string_view directory, std::string_view name, const TOVDBEngineSettings& settings,
                             TOVDBTableFileKind kind);

// Raises EOVDBEngineError (the file error of the step) on failure, after
// putting the old files back.
void SwapTableFiles(const TOVDBTableSwap& swap);

// Removes the journal of Files, if any, before its files are replaced or
// dropped by a rebuild. Only for a table no other opener holds (exclusive
// work, or closed for a swap); errors are swallowed: an empty journal is
// harmless, and one that holds records refers to files under their names.
void RemoveTableJournal(const TOVDBTableFiles& files, bool inMemory) noexcept;

// One table file replaced by Content in the same steps: the content written
// and synced under a staging name beside Table, the old file kept as Backup
// (replacing an existing one), the staged file renamed over Table, the
// directory synced. A failure before the rename removes the staged file and
// leaves Table as it was; every failure raises.
struct TOVDBFileSwap {
  std::string Table;
  std::string Backup;
  bool InMemory = false;
};
void SwapTableFile(const TOVDBFileSwap& swap, const std::vector<uint8_t>& content);

}  // namespace ov::dbengine
