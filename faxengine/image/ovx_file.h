// OVX fax image files: the one image format of the system.
//
// A file is a 64-byte file header and its pages; a page is a 16-byte page
// header and ImgLength bytes of T.4 coded data. There is no page index: page
// n + 1 starts right after the data of page n. Page data is either one coded
// stream as a modem delivered it (form A) or a sequence of rows, each a
// 16-bit length and that many bytes (form B, pfRowLengths set); a reader
// decides by that bit alone, page by page.
//
// This unit reads and walks files (every read checked against the size of
// the file, so a received file cannot lead a reader outside it), writes them
// in the converter's form and in the receiver's form, and joins them. Every
// routine returns 0 or a negative engine error code; I/O failures are the
// negated errno.
#pragma once

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace ov::faxengine {

static_assert(std::endian::native == std::endian::little, "OVX headers are little-endian");

#pragma pack(push, 1)
// Offset 0, 64 bytes.
struct TOvxFileHeader {
  uint8_t Signature[6];      // OvxSignature
  uint32_t FileDate;         // MS-DOS date (high word) and time (low word), local time
  uint8_t SenderID[21];      // length byte (0..20), then the characters; the rest is filler
  uint8_t Reserved1;         // 0
  uint16_t PageCount;        // pages reachable from FirstPageOffset
  uint32_t FirstPageOffset;  // 64 in every file this system writes
  uint8_t Reserved2[26];     // 0
};
// Before each page's data, 16 bytes.
struct TOvxPageHeader {
  uint32_t ImgLength;  // bytes of page data after this header (length words included)
  uint16_t PageFlags;  // pfFine, pfWide, pfRowLengths
  uint8_t Reserved[10];
};
#pragma pack(pop)
static_assert(sizeof(TOvxFileHeader) == 64 && sizeof(TOvxPageHeader) == 16);
static_assert(offsetof(TOvxFileHeader, FileDate) == 6 && offsetof(TOvxFileHeader, SenderID) == 10 &&
              offsetof(TOvxFileHeader, Reserved1) == 31 && offsetof(TOvxFileHeader, PageCount) == 32 &&
              offsetof(TOvxFileHeader, FirstPageOffset) == 34 &&
              offsetof(TOvxFileHeader, Reserved2) == 38);
static_assert(offsetof(TOvxPageHeader, PageFlags) == 4 && offsetof(TOvxPageHeader, Reserved) == 6);

// "OVX10" and the byte 26.
inline constexpr std::array<uint8_t, 6> OvxSignature{0x4F, 0x56, 0x58, 0x31, 0x30, 0x1A};
inline constexpr uint32_t kOvxFirstPageOffset = 64;
inline constexpr size_t kMaxSenderId = 20;

inline constexpr uint16_t pfFine = 1;        // 196 rows per inch; clear: 98
inline constexpr uint16_t pfWide = 2;        // 2048-pixel rows; clear: 1728
inline constexpr uint16_t pfRowLengths = 4;  // form B (length-prefixed rows); clear: form A

bool IsOvxSignature(const TOvxFileHeader& header);
// The header with only the signature and FirstPageOffset 64 set.
TOvxFileHeader NewOvxFileHeader();

// The sender ID: the first `length byte` characters (at most 20).
std::string OvxSenderId(const TOvxFileHeader& header);
enum class TSenderIdFill {
  Blanks,  // length byte = the ID's length, the other positions blanks
  Padded,  // padded with blanks to 20 characters, length byte 20
  Keep,    // length byte = the ID's length, the other positions unchanged
};
// Stores at most 20 characters of `id`.
void SetOvxSenderId(TOvxFileHeader& header, std::string_view id, TSenderIdFill fill);

// The local time now in MS-DOS packed form (years before 1980 count as 1980).
uint32_t DosFileDateNow();

// -2 for an empty name; -8001 for a wrong signature or a file shorter than a
// header.
int ReadOvxFileHeader(const std::string& fileName, TOvxFileHeader& header);
// Walks to page `page` (from 1) and returns its header; -8001 when the page is
// above PageCount or its header lies outside the file. Page 0 succeeds
// without reading a page header (the result is then all zero).
int ReadOvxPageHeader(const std::string& fileName, int page, TOvxPageHeader& pageHeader);

// An OVX file open for reading, its header read and its signature checked.
// Reads never reach past the size the file had when it was opened. Reads go
// through a buffer: the first 16 KB at opening (the headers, and a short page
// whole), then up to 64 KB at a time; reads of at least that much go straight
// to the caller.
class OvxInputFile {
 public:
  OvxInputFile() = default;
  ~OvxInputFile();
  OvxInputFile(const OvxInputFile&) = delete;
  OvxInputFile& operator=(const OvxInputFile&) = delete;

  int Open(const std::string& fileName);
  void Close();
  const TOvxFileHeader& Header() const { return header_; }
  int64_t Size() const { return size_; }

  // The walk: from FirstPageOffset, page n + 1 after the data of page n. Page
  // 0 counts as page 1. Gives the page's header and the file offset of its
  // data; -8001 when the page is above PageCount or a header on the way does
  // not lie wholly inside the file. The walk goes on from the page located
  // last when that is not beyond the page asked for, so that pages asked for
  // in order cost one pass over the file.
  int LocatePage(int page, TOvxPageHeader& pageHeader, int64_t& dataOffset);
  // Reads up to `count` bytes at `offset`; `got` is 0 at or past the end.
  int ReadAt(int64_t offset, void* buffer, size_t count, size_t& got);

  // Read at opening: the headers, and a short file whole.
  static constexpr size_t kFirstFill = 16 * 1024;

 private:
  static constexpr size_t kBufferSize = 64 * 1024;
  int Fill(int64_t offset, size_t count);

  int fd_ = -1;
  int64_t size_ = 0;
  TOvxFileHeader header_{};
  std::unique_ptr<uint8_t[]> buffer_;  // none when it could not be had: reads go straight to the file
  int64_t bufferAt_ = 0;               // file offset of its first byte
  size_t buffered_ = 0;                // bytes in it
  int locatedPage_ = 0;                // the page LocatePage found last (0: none)
  int64_t locatedAt_ = 0;              // the file offset of its header
};

// Writes a file in the converter's form: pages of length-prefixed rows, each
// page ended by the end-of-page block, the headers completed as pages end.
// Output goes through a 4096-byte buffer. Not thread-safe.
class OvxRowWriter {
 public:
  OvxRowWriter() = default;
  ~OvxRowWriter();  // an output still open is closed as it stands
  OvxRowWriter(const OvxRowWriter&) = delete;
  OvxRowWriter& operator=(const OvxRowWriter&) = delete;

  // Creates the file (an existing one is overwritten) and writes a header
  // holding only the signature and FirstPageOffset.
  int WriteOvxHeader(const std::string& fileName);
  // Appends one coded row (at most 65535 bytes), starting a page when none is
  // open; `pageFlags` are pfFine and pfWide, pfRowLengths is always added.
  int WriteRow(uint16_t pageFlags, const uint8_t* row, size_t length);
  // Ends the page (starting it first if no row came): the end-of-page block as
  // one more row, PageCount + 1, and the page header rewritten.
  int EndPage(uint16_t pageFlags);
  // SenderID := the station ID (blanks after it), FileDate := now, and the
  // header rewritten at offset 0.
  int UpdateOvxHeader(std::string_view stationId);
  // UpdateOvxHeader, then flush and close.
  int CloseOvxOutput(std::string_view stationId);
  // Closes and deletes the file (after a failure).
  void Discard();

  const TOvxFileHeader& Header() const { return header_; }
  bool PageOpen() const { return pageOpen_; }

 private:
  int StartPage(uint16_t pageFlags);
  int Put(const void* data, size_t count);
  int Flush();

  int fd_ = -1;
  std::string fileName_;
  std::array<uint8_t, 4096> buffer_{};
  size_t buffered_ = 0;
  int64_t filePos_ = 0;  // file position of buffer_[0]
  TOvxFileHeader header_{};
  TOvxPageHeader page_{};
  bool pageOpen_ = false;
  int64_t pageHeaderPos_ = 0;
};

// Writes a received file: pages of coded data as the modem delivered it
// (form A), the file header rewritten at every page end. Short writes give
// -160. Not thread-safe.
class OvxReceivedFileWriter {
 public:
  OvxReceivedFileWriter() = default;
  ~OvxReceivedFileWriter();
  OvxReceivedFileWriter(const OvxReceivedFileWriter&) = delete;
  OvxReceivedFileWriter& operator=(const OvxReceivedFileWriter&) = delete;

  // Creates the file with FileDate now and SenderID the remote ID padded to
  // 20 characters.
  int Create(const std::string& fileName, std::string_view remoteId);
  // Appends a page header with ImgLength 0 and pfFine/pfWide as negotiated.
  int StartPage(bool fine, bool wide);
  // Appends page data.
  int WriteData(const uint8_t* data, size_t count);
  // Ends page `pageNumber` (from 1): PageCount raised to it when below,
  // SenderID := the remote ID (the positions after it keep their blanks),
  // FileDate := now, the file header rewritten, and the page's header, found
  // by the walk, rewritten with ImgLength = the data bytes of the page. -100
  // for a page number of 0 or above PageCount.
  int EndPage(int pageNumber, std::string_view remoteId);
  // Drops the page begun last, header and data: the file ends where it
  // began. The pages before it stay as they were ended.
  int DiscardPage();
  void Close();

  const TOvxFileHeader& Header() const { return header_; }
  uint32_t DataCount() const { return dataCount_; }

 private:
  int WriteAt(int64_t offset, const void* data, size_t count);

  int fd_ = -1;
  int64_t end_ = 0;
  TOvxFileHeader header_{};
  TOvxPageHeader page_{};
  uint32_t dataCount_ = 0;
};

// Joins files F1 ... Fk into `target`: F1 whole, then every further file from
// offset 64 on, and F1's header with the summed PageCount over the first 64
// bytes. A file without the signature stops the join with -8001 (what was
// copied stays); -1002 when the list is empty or the sum exceeds 65535 pages.
int JoinOvxFiles(const std::vector<std::string>& files, const std::string& target);

}  // namespace ov::faxengine
