// The change journal: what makes one flush of a table's files, or the commit
// of a transaction over several tables, all or nothing when the process is
// killed or the machine stops at any moment.
//
// A flush runs with its files captured (TOVDBEngineFile::Capture), so the
// units and headers it would write are collected instead of written. Write
// then puts them as one record into a file of its own beside the tables,
// puts that file on the device when the change must be durable, makes the
// writes to the table files and notes the record as applied. Recover, which
// a table runs when it opens and when it takes its write lock, finishes a
// record that was written and not applied; a record cut short fails its
// checksum and is dropped, and the table files were then never touched.
//
// A durable record may stay in a table's journal after it was applied (the
// table files are not flushed for it) until the journal reaches
// kJournalCheckpointBytes; then the table files are flushed and the journal
// emptied, its length kept in zeros that the next records overwrite. A
// durable change so costs one flush of the journal instead of one per table
// file, and that flush does not change the journal's size. After the machine restarted (another boot id) Recover
// applies every record still in the journal again, since the table files may
// have lost what the system had not yet written.
//
// A record holds of a unit only the spans that differ from what the file
// held before it, where the file is settled (every change of it since this
// journal last flushed it is in a record that stays): replayed in order from
// the first record on any mixture of the images the file held since, the
// records give the last one, since a byte outside every span was the same in
// all of them. Otherwise, and for a unit past the file's end or one that
// overlaps another of its file in the change, the unit goes whole.
//
// Writers of a table's journal are serialised by the table's write lock (or
// by an exclusive open). A database's commit journal is written by commits
// of any of its tables: a shared journal takes a lock of its own around each
// write, check and recovery, against the sessions of this process and other
// processes alike. One thread at a time uses a journal object. Its writes
// go through a map of the file where it already reaches (see
// TOVDBEngineFile::WritesInPlace), its size learnt again under that lock
// unless only this object wrote the journal since.
#pragma once

#include <sys/uio.h>

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <utility>
#include <string>
#include <vector>

#include "dbengine/core/storage/engine_file.h"

namespace ov::dbengine {

// The extension of a table's journal beside its files; no table file's
// extension ends so.
inline constexpr char kTableJournalExtension[] = ".jnl";

// The journal's size at which durable records give way to a flush of the
// table files.
inline constexpr int64_t kJournalCheckpointBytes = 1 << 20;

// The captured writes of one table file.
struct TOVDBJournalTarget {
  TOVDBEngineFile* File = nullptr;
  std::vector<TOVDBCapturedWrite> Writes;
};

// While untouched (see Write), the bytes a journal's last Write put into a
// table file, and those read from it since (the journal is the read witness
// of the table files it writes), are what the file holds where nothing in
// this process wrote it since: they serve as undo images instead of being
// read back.
class TOVDBChangeJournal final : public TOVDBReadWitness {
 public:
  // The journal file; in memory there is none and Write writes straight.
  // ExactName: the engine's own name in its one case (no search for it in
  // another case while it does not exist).
  void SetPath(std::string path, bool inMemory, bool exactName = false);
  const std::string& Path() const { return file_.FileName; }
  // Shared: written by the commits of several tables (the database's commit
  // journal), so every use of its records takes the journal's own lock.
  void SetShared(bool shared) { shared_ = shared; }
  bool Used() const { return used_; }

  // Makes the writes of Targets as one unit, in order. Durable: the record
  // is on the device before a table file changes, and the table files are
  // before the record is dropped. Keep: a durable record may stay until the
  // checkpoint size, when CheckpointFiles (every file this journal's records
  // can touch) are flushed. A failure before the record is complete changes
  // nothing; one while the table files are written undoes the writes made.
  // A failed flush raises: of the record, before a table file changes; of
  // the table files, with the record left to Recover, which writes and
  // flushes them again.
  // Untouched: the caller knows that nothing but this object's own last
  // Write changed the journal since (its write lock was not taken by anyone
  // else meanwhile), so the file's size and head are as that Write left them.
  // FinishPending, when given, runs first under the journal's lock when a
  // record of a writer killed before its end awaits applying (Recover): the
  // new record must not mark it applied.
  void Write(const std::vector<TOVDBJournalTarget>& targets, bool durable, bool keep,
             const std::vector<TOVDBEngineFile*>& checkpointFiles, bool untouched = false,
             const std::function<void()>& finishPending = {});
  // The state the last Write left is no longer known: another writer may
  // have used the journal since.
  void ForgetLastWrite() {
    leftLength_ = -1;
    onlyMarkUnflushed_ = false;
    leftImages_.Clear();
    readImages_.Clear();
    settled_.clear();
  }
  void Read(const TOVDBFile* file, uint64_t stamp, int64_t offset, const void* bytes, int32_t count) override;
  // Whether a record awaits applying, or the machine restarted since
  // records were kept. Cheap: the header and one record header.
  bool Pending();
  // Runs in Pending once the journal's size is taken, before the record
  // header at AppliedEnd is read: lets a test have a writer change the file
  // between the two.
  std::function<void()> SizeTaken;
  // Applies what Pending found and empties the journal (or, after records
  // kept before them, marks them applied and keeps them); Resolve gives the
  // open file of a name (in the journal's folder) or null when it cannot be
  // had, which leaves the journal as it is for a later attempt. The number
  // of records applied.
  int Recover(const std::function<TOVDBEngineFile*(const std::string& name)>& resolve);
  // Whether the journal holds records (applied or not).
  bool HoldsRecords();
  // Records kept for durability are settled: Files are flushed and the
  // journal emptied. REQUIRES: nothing pending (Recover ran).
  void Checkpoint(const std::vector<TOVDBEngineFile*>& files);
  // The file stays, empty or not: another process may open it between any
  // check that nobody holds it and its removal, and would then journal into
  // a file that no later open finds.
  void Close();
  // Closes and removes the file, when no other process can hold it: with
  // the table's files, or on an exclusive table after Recover.
  void Delete();

 private:
  // Opens the journal, making it when Create; false when there is none to use.
  bool OpenFile(bool create);
  void WriteHeader(int64_t appliedEnd);
  // The offset from which records still count, or -1 with none.
  int64_t PendingFrom();
  bool FirstRecordCounts();
  // KeepRoom: the file then holds zeros up to the checkpoint size.
  void Empty(bool keepRoom = false);
  // The end of the records from AppliedEnd on that count, by their headers.
  int64_t RecordsEnd(int64_t appliedEnd, int64_t size);

  // Held while a shared journal's records are written, checked or applied.
  class TUseLock;

  // The bytes a Write put into the table files, each file with its write
  // stamp and, where the Write learnt it, its size after them.
  struct TLeftImages {
    struct TFile {
      const TOVDBFile* File;
      uint64_t Stamp;
      int64_t Size;  // -1: not known
    };
    struct TUnit {
      const TOVDBFile* File;
      int64_t Offset;
      int32_t Size;
      size_t At;  // in Bytes
    };
    std::vector<TUnit> Units;
    std::vector<TFile> Files;
    std::vector<uint8_t> Bytes;
    void Clear() {
      Units.clear();
      Files.clear();
      Bytes.clear();
    }
    // Only the files of Targets that nothing wrote since stay.
    void KeepUnwritten(const std::vector<TOVDBJournalTarget>& targets);
    // The Size bytes at Offset in File as they were left; null when not known.
    const uint8_t* Find(const TOVDBFile* file, int64_t offset, int32_t size) const;
    // File's size as it was left; -1 when not known.
    int64_t SizeOf(const TOVDBFile* file) const;
    // What Targets wrote, and the sizes of the files: as Prior left them or
    // as Before found them (the files the Write grew), grown by the writes.
    // Nothing past MaxBytes. Overlaps: two writes of one file meet one byte.
    void Take(const std::vector<TOVDBJournalTarget>& targets, const TLeftImages& prior,
              const std::vector<std::pair<TOVDBEngineFile*, int64_t>>& before, size_t maxBytes, bool overlaps);
  };

  TOVDBEngineFile file_;
  // The size and the first bytes (header and first record header) that the
  // last Write left, when it cleared its record or kept it; -1 when unknown.
  int64_t leftLength_ = -1;
  std::array<uint8_t, 88> leftHead_{};
  // Where it put the cleared signature past its record, and how many bytes.
  int64_t leftMark_ = -1;
  int32_t leftMarkSize_ = 0;
  // The last Write flushed its durable record, and all the journal held
  // then: since, only its AppliedEnd may not be on the device.
  bool onlyMarkUnflushed_ = false;
  // What the last Write left in the table files; the one before it, kept for
  // its memory.
  TLeftImages leftImages_, priorImages_;
  // Bytes read from the table files since the last Write, each with the
  // file's write stamp then; the most recent last.
  struct TReadImages {
    struct TUnit {
      const TOVDBFile* File;
      uint64_t Stamp;
      int64_t Offset;
      int32_t Size;
      size_t At;  // in Bytes
      bool Valid;  // the stamp still held when the Write began
    };
    std::vector<TUnit> Units;
    std::vector<uint8_t> Bytes;
    void Clear() {
      Units.clear();
      Bytes.clear();
    }
    void KeepUnwritten(const std::vector<TOVDBJournalTarget>& targets);
    const uint8_t* Find(const TOVDBFile* file, int64_t offset, int32_t size) const;
  };
  TReadImages readImages_;
  // The settled table files (see the top), each with its write stamp as
  // this journal left it.
  struct TSettled {
    const TOVDBFile* File;
    uint64_t Stamp;
  };
  std::vector<TSettled> settled_;
  void Settle(const TOVDBEngineFile* file);
  // A Write's working memory, kept for the next one up to a bound.
  struct TScratch {
    // What a table-file write replaced: Size bytes at Bytes (in UndoBytes
    // or in an image the journal kept).
    struct TUndo {
      TOVDBEngineFile* File;
      int64_t Offset;
      const uint8_t* Bytes;
      int32_t Size;
    };
    // Size bytes from From of a captured write's bytes, as one entry.
    struct TSpan {
      size_t Target;
      const TOVDBCapturedWrite* Write;
      int32_t From;
      int32_t Size;
    };
    // Each target's name, from NameParts: paths and their names in the
    // journal's folder.
    std::vector<const std::string*> Names;
    std::vector<std::pair<std::string, std::string>> NameParts;
    std::vector<uint8_t> Gathered;
    std::vector<iovec> Pieces;
    std::vector<TUndo> Undo;
    // Each write's undo image, in the order of the targets and their writes.
    std::vector<TUndo> Images;
    std::vector<TSpan> Spans;
    std::vector<std::pair<TOVDBEngineFile*, int64_t>> Sizes;
    std::vector<TOVDBEngineFile*> Growing;
    // Each table file of the change: whether its units may go as spans.
    struct TFileSpans {
      const TOVDBFile* File;
      bool Settled;
      bool Spans;
    };
    std::vector<TFileSpans> Files;
    std::vector<std::pair<int64_t, int64_t>> Ranges;
    // One table file's units in the order written, and a run of them.
    std::vector<size_t> Order;
    std::vector<iovec> Run;
    std::unique_ptr<uint8_t[]> UndoBytes;
    size_t UndoCapacity = 0;
    void Clear();
    // Room for Size bytes of undo images, its content left unset.
    uint8_t* UndoRoom(size_t size);
    void Trim();
  };
  TScratch scratch_;
  bool writing_ = false;  // reads of a Write's own undo images are not kept
  bool used_ = false;
  bool shared_ = false;
  // The lock of the file this shared journal opened, kept while it is open.
  std::shared_ptr<struct TJournalLockEntry> lock_;
};

// The machine's boot id ("" when unknown): a new one tells that the system
// restarted.
const std::string& MachineBootId();

}  // namespace ov::dbengine
