// TOVDBBlobStream: reads and writes one BLOB field of an engine dataset
// through the BLOB handle its cursor keeps in the record buffer of the
// dataset's current state. The changes reach the table when the record is
// posted; a modified BLOB stays open until then.
//
//   auto s = data.CreateBlobStream(data.FieldByName("Image"), bmWrite);
//   s->Write(bytes.data(), size);    // the record is posted afterwards
//
// TOVDBBlobStreamBuf puts a std::streambuf face on a stream.
#pragma once

#include <cstdint>
#include <streambuf>
#include <vector>

#include "dbengine/components/datasets/dataset_kit.h"

namespace ov::dbengine {

class TOVDBBlobStream {
 public:
  // Write mode empties the BLOB. Write modes raise "Field '%s' cannot be
  // modified" on a read-only field and, on a cursor dataset outside edit,
  // insert and key editing, "Dataset is not in edit or insert mode".
  TOVDBBlobStream(TField& field, TBlobStreamMode mode);
  // A modified stream marks its field modified and leaves the BLOB open.
  ~TOVDBBlobStream();
  TOVDBBlobStream(const TOVDBBlobStream&) = delete;
  TOVDBBlobStream& operator=(const TOVDBBlobStream&) = delete;

  int32_t Read(void* buffer, int32_t count);
  int32_t Write(const void* buffer, int32_t count);
  // Origin 0 the start, 1 the position, 2 the end; no bounds are applied.
  int64_t Seek(int64_t offset, int origin);
  void SetSize(int64_t newSize);
  // Cuts the BLOB at the position.
  void Truncate();
  int32_t GetBlobSize();
  int64_t Size() { return Seek(0, 2); }
  int64_t Position() const { return position_; }
  void SetPosition(int64_t p) { position_ = p; }
  bool Opened() const { return opened_; }
  bool Modified() const { return modified_; }

 private:
  // The cursor and the column numbering, null without a cursor.
  TOVDBCursor* CursorOf() const;

  TField& field_;
  TOVDBBaseDataSet& dataSet_;
  uint8_t* record_ = nullptr;
  int fieldNo_;
  bool byTable_ = false;
  bool opened_ = false;
  bool modified_ = false;
  int64_t position_ = 0;
};

// Reads and writes a blob stream as a std::streambuf (for istream/ostream).
class TOVDBBlobStreamBuf : public std::streambuf {
 public:
  explicit TOVDBBlobStreamBuf(TOVDBBlobStream& stream) : stream_(stream), in_(4096) {}

 protected:
  int_type underflow() override;
  int_type overflow(int_type ch) override;
  std::streamsize xsputn(const char* s, std::streamsize n) override;
  std::streamsize xsgetn(char* s, std::streamsize n) override;
  pos_type seekoff(off_type off, std::ios_base::seekdir dir, std::ios_base::openmode which) override;
  pos_type seekpos(pos_type pos, std::ios_base::openmode which) override;

 private:
  TOVDBBlobStream& stream_;
  std::vector<char> in_;
};

}  // namespace ov::dbengine
