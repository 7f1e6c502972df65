/*
 * Gives stream access to one BLOB field by passing the field number, the record buffer and the
 * position to the dataset's cursor. The constructor picks the buffer from the dataset's state and
 * opens the BLOB unless an earlier modified stream left it open; the destructor either frees it or
 * leaves it for the post. The position is kept here, not in the cursor. The streambuf class adds
 * read-ahead on top, so its own position can lie behind that of the stream.
 */
#include "dbengine/components/datasets/blob_stream.h"

#include <algorithm>
#include <cstring>

#include "dbengine/cursor/cursor.h"

namespace ov::dbengine {

namespace {

constexpr uint8_t kOpenRead = 1;
constexpr uint8_t kOpenReadWrite = 2;

bool EditState(TDataSetState s) { return s == dsEdit || s == dsInsert || s == dsSetKey; }

}  // namespace

TOVDBBlobStream::TOVDBBlobStream(TField& field, TBlobStreamMode mode)
    : field_(field), dataSet_(field.DataSet()), fieldNo_(field.FieldNo()) {
  if (!field.IsBlob()) DatabaseError("Cannot access field '" + field.DisplayName() + "' as type Blob");
  byTable_ = dataSet_.UsesTableColumnNumbers();
  // Without a record the stream stays unopened: Read, Write and GetBlobSize then return 0, and
  // SetSize and Truncate do nothing.
  if (!dataSet_.GetActiveRecordBuffer(record_) || !record_) return;
  const TDataSetState state = dataSet_.State();
  // A modified field still has its BLOB open from an earlier stream, and opening it again is
  // skipped. The filter and old-value states use other record buffers than the one being edited,
  // so there the field's modified flag says nothing about the BLOB.
  const bool fresh = state == dsFilter || state == dsOldValue || !field.Modified();
  if (fresh) {
    uint8_t openMode = kOpenRead;
    if (mode != bmRead) {
      if (field.ReadOnly()) DatabaseErrorFmt("Field '%s' cannot be modified", field.DisplayName());
      if (dataSet_.IsRecordDataSet()) {
        if (EditState(state)) {
          openMode = kOpenReadWrite;
        } else {
          // A record dataset outside editing is opened for reading instead of raising. Changing
          // mode also keeps the truncation below from running.
          mode = bmRead;
        }
      } else {
        if (!EditState(state)) DatabaseError("Dataset is not in edit or insert mode");
        openMode = kOpenReadWrite;
      }
    }
    if (TOVDBCursor* c = CursorOf()) c->OpenBlob(fieldNo_, record_, byTable_, false, openMode);
  }
  opened_ = true;
  // The position is still 0 here, so this empties the BLOB.
  if (mode == bmWrite) Truncate();
}

TOVDBBlobStream::~TOVDBBlobStream() {
  if (!opened_) return;
  try {
    // Must come before the test below: it is what keeps a changed BLOB from being freed before the
    // post.
    if (modified_) field_.SetModified(true);
    const TDataSetState state = dataSet_.State();
    if (state == dsFilter || state == dsOldValue || !field_.Modified()) {
      if (TOVDBCursor* c = CursorOf()) c->FreeBlob(fieldNo_, record_, byTable_);
    }
    if (modified_) dataSet_.FieldChanged(field_);
  } catch (...) {
    // A destructor passes nothing on.
  }
}

TOVDBCursor* TOVDBBlobStream::CursorOf() const { return dataSet_.Cursor(); }

int32_t TOVDBBlobStream::Read(void* buffer, int32_t count) {
  // Seek applies no bounds, so a position outside the 32-bit range can arrive here; it reads as
  // the end of the data.
  if (!opened_ || count <= 0 || position_ < 0 || position_ > INT32_MAX) return 0;
  TOVDBCursor* c = CursorOf();
  if (!c) return 0;
  const int32_t n = c->ReadBlob(fieldNo_, record_, byTable_, static_cast<int32_t>(position_), count, buffer);
  position_ += n;
  return n;
}

int32_t TOVDBBlobStream::Write(const void* buffer, int32_t count) {
  if (!opened_) return 0;
  if (count < 0) count = 0;
  if (TOVDBCursor* c = CursorOf()) {
    // The sum is made in 64 bits and cannot wrap. At position 2147483640 a count of 7 just fits,
    // while 8 gives 2147483648 and raises.
    if (position_ < 0 || position_ + count > INT32_MAX) DatabaseError("Blob position out of range");
    c->WriteBlob(fieldNo_, record_, byTable_, static_cast<int32_t>(position_), count, buffer);
  }
  position_ += count;
  modified_ = true;
  return count;
}

int64_t TOVDBBlobStream::Seek(int64_t offset, int origin) {
  if (origin == 0)
    position_ = offset;
  else if (origin == 1)
    position_ += offset;
  else
    position_ = GetBlobSize() + offset;
  // With a BLOB of 100 bytes, Seek(-10, 2) gives 90 and a following Seek(5, 1) gives 95.
  return position_;
}

void TOVDBBlobStream::SetSize(int64_t newSize) {
  if (!opened_) return;
  const int64_t size = GetBlobSize();
  if (newSize == size) return;
  if (newSize < 0 || newSize > INT32_MAX) DatabaseError("Blob position out of range");
  // Shrinking cuts the BLOB at the new size; growing is asked for as a write of no bytes at the
  // new end. The position does not move in either case.
  if (TOVDBCursor* c = CursorOf()) {
    if (newSize < size)
      c->TruncateBlob(fieldNo_, record_, byTable_, static_cast<int32_t>(newSize));
    else
      c->WriteBlob(fieldNo_, record_, byTable_, static_cast<int32_t>(newSize), 0, nullptr);
  }
  modified_ = true;
}

void TOVDBBlobStream::Truncate() {
  // The position is clamped before the cut because it may be negative or beyond 32 bits after a
  // Seek.
  if (!opened_) return;
  if (TOVDBCursor* c = CursorOf())
    c->TruncateBlob(fieldNo_, record_, byTable_, static_cast<int32_t>(std::clamp<int64_t>(position_, 0, INT32_MAX)));
  modified_ = true;
}

int32_t TOVDBBlobStream::GetBlobSize() {
  if (!opened_) return 0;
  TOVDBCursor* c = CursorOf();
  return c ? c->GetBlobSize(fieldNo_, record_, byTable_) : 0;
}

// ---- TOVDBBlobStreamBuf ----

TOVDBBlobStreamBuf::int_type TOVDBBlobStreamBuf::underflow() {
  // underflow returns the current character without consuming it, so a second call must give the
  // same one again.
  if (gptr() < egptr()) return traits_type::to_int_type(*gptr());
  // Reads up to 4096 bytes ahead. From here on the stream's position matches egptr(), not the
  // character the caller has reached.
  const int32_t n = stream_.Read(in_.data(), static_cast<int32_t>(in_.size()));
  if (n <= 0) return traits_type::eof();
  setg(in_.data(), in_.data(), in_.data() + n);
  return traits_type::to_int_type(*gptr());
}

// No put area is ever set up, so single characters come through here and go straight to the
// stream.
TOVDBBlobStreamBuf::int_type TOVDBBlobStreamBuf::overflow(int_type ch) {
  if (traits_type::eq_int_type(ch, traits_type::eof())) return traits_type::not_eof(ch);
  const char c = traits_type::to_char_type(ch);
  return stream_.Write(&c, 1) == 1 ? ch : traits_type::eof();
}

std::streamsize TOVDBBlobStreamBuf::xsputn(const char* s, std::streamsize n) {
  // Reads ahead would put the position past what was read.
  if (gptr() < egptr()) {
    // After a read-ahead of 4096 bytes of which 10 were taken, the stream stands 4086 too far;
    // stepping back makes the write start at byte 10.
    stream_.Seek(-(egptr() - gptr()), 1);
    setg(nullptr, nullptr, nullptr);
  }
  return stream_.Write(s, static_cast<int32_t>(n));
}

std::streamsize TOVDBBlobStreamBuf::xsgetn(char* s, std::streamsize n) {
  std::streamsize done = 0;
  // What was read ahead is used up first; the rest goes straight into the caller's memory without
  // passing through in_. A short count means the data ended.
  while (done < n) {
    if (gptr() < egptr()) {
      const std::streamsize k = std::min<std::streamsize>(n - done, egptr() - gptr());
      std::memcpy(s + done, gptr(), static_cast<size_t>(k));
      gbump(static_cast<int>(k));
      done += k;
      continue;
    }
    const int32_t r = stream_.Read(s + done, static_cast<int32_t>(std::min<std::streamsize>(n - done, INT32_MAX)));
    if (r <= 0) break;
    done += r;
  }
  return done;
}

TOVDBBlobStreamBuf::pos_type TOVDBBlobStreamBuf::seekoff(off_type off, std::ios_base::seekdir dir,
                                                         std::ios_base::openmode) {
  // Taken before setg discards the read area. For a relative seek it is subtracted: with 4096 read
  // and 10 consumed, an offset of 0 seeks by -4086 and reports 10, which is what tellg needs.
  const int64_t unread = egptr() - gptr();
  setg(nullptr, nullptr, nullptr);
  if (dir == std::ios_base::beg) return stream_.Seek(off, 0);
  if (dir == std::ios_base::cur) return stream_.Seek(off - unread, 1);
  return stream_.Seek(off, 2);
}

TOVDBBlobStreamBuf::pos_type TOVDBBlobStreamBuf::seekpos(pos_type pos, std::ios_base::openmode which) {
  return seekoff(off_type(pos), std::ios_base::beg, which);
}

}  // namespace ov::dbengine
