// The PCX and DCX readers.
//
// PCX: a 128-byte header, then run-length coded rows (a byte of 192 or more
// repeats the next byte (byte and 63) times; others stand for themselves),
// 1 = white. Only 1-bit images are read; the rows run until the image data
// (the file after the header) is used up. DCX: the 32-bit magic number
// 987654321, up to 1024 page offsets ended by a 0, each page a PCX image
// running to the next page in file order (the last to the end of the file).
//
// Header layout (little-endian): 0 manufacturer (10), 1 version, 2 encoding
// (1), 3 bits per pixel, 4 Xmin, 6 Ymin, 8 Xmax, 10 Ymax, 12 and 14
// resolutions, 16 a 48-byte palette, 64 reserved, 65 planes, 66 bytes per
// row (per plane), 68 palette type, 70 and 72 screen size, 74 filler.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <vector>

#include "faxengine/base/fx_errors.h"
#include "faxengine/image/image_readers.h"
#include "platform/file_io.h"

namespace ov::faxengine {

namespace {

constexpr size_t kPcxHeaderSize = 128;
constexpr size_t kReadBufferSize = 8192;

struct TPcxReaderData : TConverterReaderData {
  bool Dcx = false;
  int Fd = -1;
  int64_t FileSize = 0;
  // Buffered reading of the current page's image data.
  std::array<uint8_t, kReadBufferSize> Buffer{};
  size_t BufferPos = 0;
  size_t BufferCount = 0;
  int64_t NextRead = 0;       // file offset of the byte after the buffer
  int64_t ImageDataLeft = 0;  // bytes of the page's image data not yet taken
  std::array<uint8_t, kPcxHeaderSize> Header{};
  int ImageWidth = 0;
  int BytesNeededPerRow = 0;  // bytes of a row that may be written
  int HeaderBytesPerRow = 0;
  // DCX: page offsets in table order and their sizes.
  std::vector<uint32_t> PageOffsets;
  std::vector<int64_t> PageSizes;
  size_t Page = 0;  // index of the current page

  ~TPcxReaderData() override { Close(); }
  void Close() {
    if (Fd >= 0) ::close(Fd);
    Fd = -1;
  }
};

TPcxReaderData& Data(TFaxConverterData& state) { return static_cast<TPcxReaderData&>(*state.ReaderData); }

uint32_t Le16(const uint8_t* p) { return uint32_t(p[0]) | uint32_t(p[1]) << 8; }
uint32_t Le32(const uint8_t* p) { return Le16(p) | Le16(p + 2) << 16; }

int ReadAt(int fd, int64_t offset, void* buffer, size_t count, size_t& got) {
  const platform::IoResult r = platform::ReadFull(fd, buffer, count, offset);
  got = r.Count;
  return r.Error != 0 ? -r.Error : 0;
}

// The next image byte, or -1 when the page's data (or the file) is used up.
int NextByte(TPcxReaderData& r, int& error) {
  if (r.ImageDataLeft <= 0) return -1;
  if (r.BufferPos >= r.BufferCount) {
    const size_t want = size_t(std::min<int64_t>(int64_t(kReadBufferSize), r.ImageDataLeft));
    size_t got = 0;
    if (int rc = ReadAt(r.Fd, r.NextRead, r.Buffer.data(), want, got); rc != 0) {
      error = rc;
      return -1;
    }
    if (got == 0) {
      r.ImageDataLeft = 0;  // the file is shorter than it was
      return -1;
    }
    r.NextRead += int64_t(got);
    r.BufferPos = 0;
    r.BufferCount = got;
  }
  --r.ImageDataLeft;
  return r.Buffer[r.BufferPos++];
}

// Reads and checks the header of the page at `offset` of `size` bytes.
int StartPage(TFaxConverterData& state, int64_t offset, int64_t size) {
  TPcxReaderData& r = Data(state);
  size_t got = 0;
  if (size < int64_t(kPcxHeaderSize)) return ecBadGraphicsFormat;
  if (int rc = ReadAt(r.Fd, offset, r.Header.data(), kPcxHeaderSize, got); rc != 0) return rc;
  if (got < kPcxHeaderSize) return ecBadGraphicsFormat;
  const uint8_t* h = r.Header.data();
  const int xmin = int(Le16(h + 4)), xmax = int(Le16(h + 8));
  r.HeaderBytesPerRow = int(Le16(h + 66));
  if (h[0] != 10 || h[2] != 1 || h[3] != 1) return ecBadGraphicsFormat;
  // The width must lie on the fax row; a row must take some data.
  if (xmax < xmin || xmax - xmin + 1 > state.Coder.RowWidth || r.HeaderBytesPerRow == 0) return ecBadGraphicsFormat;
  r.ImageWidth = xmax - xmin + 1;
  // Up to version 3 only whole bytes of the width are written.
  r.BytesNeededPerRow = h[1] <= 3 ? r.ImageWidth / 8 : (r.ImageWidth + 7) / 8;
  r.ImageDataLeft = size - int64_t(kPcxHeaderSize);
  r.NextRead = offset + int64_t(kPcxHeaderSize);
  r.BufferPos = r.BufferCount = 0;
  PlaceFileImage(state, r.ImageWidth);
  return 0;
}

int OpenFile(TPcxReaderData& r, const std::string& fileName) {
  r.Close();
  r.Fd = ::open(fileName.c_str(), O_RDONLY | O_CLOEXEC);
  if (r.Fd < 0) return -errno;
  struct stat st {};
  if (::fstat(r.Fd, &st) != 0) {
    const int rc = -errno;
    r.Close();
    return rc;
  }
  r.FileSize = st.st_size;
  return 0;
}

int OpenPcx(TFaxConverterData& state, const std::string& fileName) {
  TPcxReaderData& r = Data(state);
  if (int rc = OpenFile(r, fileName); rc != 0) return rc;
  if (int rc = StartPage(state, 0, r.FileSize); rc != 0) {
    r.Close();
    return rc;
  }
  state.InputTotal = int32_t(std::min<int64_t>(r.ImageDataLeft, INT32_MAX));
  return 0;
}

int OpenDcx(TFaxConverterData& state, const std::string& fileName) {
  TPcxReaderData& r = Data(state);
  if (int rc = OpenFile(r, fileName); rc != 0) return rc;
  auto fail = [&](int rc) {
    r.Close();
    return rc;
  };
  std::vector<uint8_t> table(4 + 4 * kMaxDcxPages);
  size_t got = 0;
  if (int rc = ReadAt(r.Fd, 0, table.data(), table.size(), got); rc != 0) return fail(rc);
  if (got < 4 || Le32(table.data()) != kDcxMagic) return fail(ecBadGraphicsFormat);
  r.PageOffsets.clear();
  for (size_t i = 0; i < kMaxDcxPages && 4 + 4 * i + 4 <= got; ++i) {
    const uint32_t offset = Le32(table.data() + 4 + 4 * i);
    if (offset == 0) break;
    r.PageOffsets.push_back(offset);
  }
  if (r.PageOffsets.empty()) return fail(ecBadGraphicsFormat);
  // A page runs to the next page in file order, the last to the end.
  std::vector<uint32_t> sorted = r.PageOffsets;
  std::sort(sorted.begin(), sorted.end());
  r.PageSizes.clear();
  int64_t total = 0;
  for (uint32_t offset : r.PageOffsets) {
    const auto next = std::upper_bound(sorted.begin(), sorted.end(), offset);
    const int64_t end = next == sorted.end() ? r.FileSize : int64_t(*next);
    const int64_t size = end - int64_t(offset);
    if (size < int64_t(kPcxHeaderSize) || int64_t(offset) + size > r.FileSize) return fail(ecBadGraphicsFormat);
    r.PageSizes.push_back(size);
    total += size - int64_t(kPcxHeaderSize);
  }
  r.Page = 0;
  if (int rc = StartPage(state, r.PageOffsets[0], r.PageSizes[0]); rc != 0) return fail(rc);
  state.InputTotal = int32_t(std::min<int64_t>(total, INT32_MAX));
  return 0;
}

int ReadPcxRow(TFaxConverterData& state, uint8_t* raster, int& length, bool& endOfPage, bool& morePages) {
  TPcxReaderData& r = Data(state);
  endOfPage = false;
  morePages = false;
  if (r.Fd < 0 || r.ImageDataLeft <= 0) {
    endOfPage = true;
    if (r.Dcx && r.Fd >= 0 && r.Page + 1 < r.PageOffsets.size()) {
      morePages = true;
      ++r.Page;
      return StartPage(state, r.PageOffsets[r.Page], r.PageSizes[r.Page]);
    }
    return 0;
  }
  const int limit = std::min(r.BytesNeededPerRow, int(kRasterBufferSize));
  std::memset(raster, 0, size_t((r.ImageWidth + 7) / 8));
  int error = 0;
  int decoded = 0;
  auto put = [&](int at, int count, uint8_t value) {
    const int end = std::min(at + count, limit);
    for (int i = std::max(at, 0); i < end; ++i) raster[i] = value;
  };
  while (decoded < r.HeaderBytesPerRow) {
    const int b = NextByte(r, error);
    if (b < 0) break;
    ++state.InputDone;
    if (b >= 192) {
      const int value = NextByte(r, error);
      if (value < 0) break;
      ++state.InputDone;
      put(decoded, b & 63, uint8_t(~value));
      decoded += b & 63;
    } else {
      put(decoded, 1, uint8_t(~b));
      ++decoded;
    }
  }
  if (error != 0) return error;
  // Pixels right of the width are padding, not ink.
  if (r.ImageWidth % 8 != 0 && limit > r.ImageWidth / 8) raster[r.ImageWidth / 8] &= uint8_t(0xFF << (8 - r.ImageWidth % 8));
  ShiftRasterRight(raster, (r.ImageWidth + 7) / 8, state.CentreShift);
  length = r.HeaderBytesPerRow;
  return 0;
}

void ClosePcx(TFaxConverterData& state) { Data(state).Close(); }

std::unique_ptr<TFaxConverterData> MakePcxEngine(bool dcx) {
  auto data = std::make_unique<TPcxReaderData>();
  data->Dcx = dcx;
  return CreateConverterState(std::move(data), ReadPcxRow, dcx ? OpenDcx : OpenPcx, ClosePcx, dcx ? "DCX" : "PCX");
}

}  // namespace

std::unique_ptr<TFaxConverterData> CreatePcxReader() { return MakePcxEngine(false); }
std::unique_ptr<TFaxConverterData> CreateDcxReader() { return MakePcxEngine(true); }

}  // namespace ov::faxengine
