// Reading Windows bitmap files.
//
// Layout (little-endian): a 14-byte file header (TBmpFileHeader), then an
// info header whose first word is its own size: 12 (TBmpCoreHeader) or 40
// and more (TBmpInfoHeader; from 52 bytes on the red, green and blue masks
// follow inside it). With 40 bytes and compression 3 the three masks follow
// the header. Then the palette (4 bytes per entry, 3 for the core header) for
// 8 bits or fewer, and the rows, each padded to 4 bytes, bottom row first
// unless the height is negative. The whole file is read into memory; every
// structure is copied out of it only after its bounds were checked.
#include "faxengine/image/bmp_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <new>

#include "faxengine/base/fx_errors.h"
#include "platform/file_io.h"

namespace ov::faxengine {

namespace {

static_assert(std::endian::native == std::endian::little, "bitmap headers are little-endian");

#pragma pack(push, 1)
// Offset 0, 14 bytes.
struct TBmpFileHeader {
  uint8_t Type[2];      // "BM"
  uint32_t FileSize;    // not relied on
  uint16_t Reserved1;
  uint16_t Reserved2;
  uint32_t DataOffset;  // of the first stored row
};
// Offset 14, 12 bytes: the core header.
struct TBmpCoreHeader {
  uint32_t Size;  // 12
  uint16_t Width;
  int16_t Height;  // negative: top row first
  uint16_t Planes;
  uint16_t BitCount;
};
// Offset 14, 40 bytes: the info header (its later versions extend it).
struct TBmpInfoHeader {
  uint32_t Size;  // 40 or more
  int32_t Width;
  int32_t Height;  // negative: top row first
  uint16_t Planes;
  uint16_t BitCount;
  uint32_t Compression;  // kBiRgb, kBiBitfields
  uint32_t SizeImage;
  int32_t XPelsPerMeter;
  int32_t YPelsPerMeter;
  uint32_t ClrUsed;  // palette entries; 0 means 1 << BitCount
  uint32_t ClrImportant;
};
// Red, green and blue masks of 16- and 32-bit pixels.
struct TBmpMasks {
  uint32_t Mask[3];
};
#pragma pack(pop)
static_assert(sizeof(TBmpFileHeader) == 14 && sizeof(TBmpCoreHeader) == 12 && sizeof(TBmpInfoHeader) == 40 &&
              sizeof(TBmpMasks) == 12);
static_assert(offsetof(TBmpFileHeader, FileSize) == 2 && offsetof(TBmpFileHeader, Reserved1) == 6 &&
              offsetof(TBmpFileHeader, Reserved2) == 8 && offsetof(TBmpFileHeader, DataOffset) == 10);
static_assert(offsetof(TBmpCoreHeader, Width) == 4 && offsetof(TBmpCoreHeader, Height) == 6 &&
              offsetof(TBmpCoreHeader, Planes) == 8 && offsetof(TBmpCoreHeader, BitCount) == 10);
static_assert(offsetof(TBmpInfoHeader, Width) == 4 && offsetof(TBmpInfoHeader, Height) == 8 &&
              offsetof(TBmpInfoHeader, Planes) == 12 && offsetof(TBmpInfoHeader, BitCount) == 14 &&
              offsetof(TBmpInfoHeader, Compression) == 16 && offsetof(TBmpInfoHeader, SizeImage) == 20 &&
              offsetof(TBmpInfoHeader, XPelsPerMeter) == 24 && offsetof(TBmpInfoHeader, YPelsPerMeter) == 28 &&
              offsetof(TBmpInfoHeader, ClrUsed) == 32 && offsetof(TBmpInfoHeader, ClrImportant) == 36);

constexpr size_t kFileHeaderSize = sizeof(TBmpFileHeader);
constexpr size_t kCoreHeaderSize = sizeof(TBmpCoreHeader);
constexpr size_t kInfoHeaderSize = sizeof(TBmpInfoHeader);
constexpr size_t kMasksInHeader = 40;  // where the masks lie inside a header of 52 bytes or more
constexpr uint32_t kBiRgb = 0;
constexpr uint32_t kBiBitfields = 3;

// REQUIRES: at + sizeof(T) <= d.size().
template <class T>
T ReadStruct(const std::vector<uint8_t>& d, size_t at) {
  T value;
  std::memcpy(&value, d.data() + at, sizeof value);
  return value;
}

uint32_t Le16(const uint8_t* p) { return uint32_t(p[0]) | uint32_t(p[1]) << 8; }
uint32_t Le32(const uint8_t* p) { return Le16(p) | Le16(p + 2) << 16; }

int ReadWholeFile(const std::string& fileName, std::vector<uint8_t>& data) {
  const int fd = ::open(fileName.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -errno;
  struct stat st {};
  int rc = ::fstat(fd, &st) == 0 ? 0 : -errno;
  if (rc == 0 && (st.st_size > kMaxBmpPixels * 4 + (1 << 20) || !S_ISREG(st.st_mode))) rc = ecBadGraphicsFormat;
  if (rc == 0) {
    data.resize(size_t(st.st_size));
    const platform::IoResult got = platform::ReadFull(fd, data.data(), data.size());
    if (got.Error != 0) rc = -got.Error;
    data.resize(got.Count);
  }
  ::close(fd);
  return rc;
}

// The value of a pixel under a bit-field mask, scaled to 0..255.
uint8_t MaskedChannel(uint32_t value, uint32_t mask) {
  if (mask == 0) return 0;
  const int shift = std::countr_zero(mask);
  const uint32_t max = mask >> shift;
  return uint8_t(((value & mask) >> shift) * 255 / max);
}

// What the headers say, checked against the file.
struct TBmpFormat {
  int64_t Width = 0;
  int64_t Height = 0;
  bool TopDown = false;
  uint32_t Bits = 0;
  uint32_t Masks[3] = {};        // 16 and 32 bits
  std::vector<uint8_t> Palette;  // RGB triples; 8 bits or fewer
  size_t Stride = 0;             // bytes per stored row
  uint32_t DataOffset = 0;
};

int ReadFormat(const std::vector<uint8_t>& d, TBmpFormat& f) {
  if (d.size() < kFileHeaderSize + kCoreHeaderSize) return ecBadGraphicsFormat;
  const auto file = ReadStruct<TBmpFileHeader>(d, 0);
  if (file.Type[0] != 'B' || file.Type[1] != 'M') return ecBadGraphicsFormat;
  const uint32_t headerSize = ReadStruct<uint32_t>(d, kFileHeaderSize);
  uint32_t planes, compression = kBiRgb, coloursUsed = 0;
  size_t paletteEntry = 4;
  if (headerSize == kCoreHeaderSize) {
    const auto core = ReadStruct<TBmpCoreHeader>(d, kFileHeaderSize);
    f.Width = core.Width;
    f.Height = core.Height;
    planes = core.Planes;
    f.Bits = core.BitCount;
    paletteEntry = 3;
  } else if (headerSize >= kInfoHeaderSize && kFileHeaderSize + headerSize <= d.size()) {
    const auto info = ReadStruct<TBmpInfoHeader>(d, kFileHeaderSize);
    f.Width = info.Width;
    f.Height = info.Height;
    planes = info.Planes;
    f.Bits = info.BitCount;
    compression = info.Compression;
    coloursUsed = info.ClrUsed;
  } else {
    return ecBadGraphicsFormat;
  }
  f.TopDown = f.Height < 0;
  f.Height = f.TopDown ? -f.Height : f.Height;
  const uint32_t bits = f.Bits;
  if (planes != 1 || f.Width <= 0 || f.Height <= 0 || f.Width * f.Height > kMaxBmpPixels) return ecBadGraphicsFormat;
  if (bits != 1 && bits != 4 && bits != 8 && bits != 16 && bits != 24 && bits != 32) return ecBadGraphicsFormat;
  if (!(compression == kBiRgb || (compression == kBiBitfields && (bits == 16 || bits == 32))))
    return ecBadGraphicsFormat;

  const uint32_t defaults16[3] = {0x7C00, 0x03E0, 0x001F}, defaults32[3] = {0xFF0000, 0x00FF00, 0x0000FF};
  std::copy_n(bits == 32 ? defaults32 : defaults16, 3, f.Masks);
  if (compression == kBiBitfields) {
    const bool inside = headerSize >= kMasksInHeader + sizeof(TBmpMasks);
    const size_t at = kFileHeaderSize + (inside ? kMasksInHeader : headerSize);
    if (at + sizeof(TBmpMasks) > d.size()) return ecBadGraphicsFormat;
    const auto masks = ReadStruct<TBmpMasks>(d, at);
    std::copy_n(masks.Mask, 3, f.Masks);
  }

  if (bits <= 8) {
    const uint32_t entries = coloursUsed == 0 || coloursUsed > (1u << bits) ? (1u << bits) : coloursUsed;
    const size_t at = kFileHeaderSize + headerSize +
                      (compression == kBiBitfields && headerSize == kInfoHeaderSize ? sizeof(TBmpMasks) : 0);
    if (at + size_t(entries) * paletteEntry > d.size()) return ecBadGraphicsFormat;
    f.Palette.assign(size_t(3) << bits, 0);
    for (uint32_t i = 0; i < entries; ++i) {  // stored blue, green, red
      const size_t e = at + size_t(i) * paletteEntry;
      f.Palette[i * 3] = d[e + 2], f.Palette[i * 3 + 1] = d[e + 1], f.Palette[i * 3 + 2] = d[e];
    }
  }

  f.Stride = size_t((f.Width * bits + 31) / 32 * 4);
  f.DataOffset = file.DataOffset;
  if (uint64_t{f.DataOffset} + uint64_t(f.Stride) * uint64_t(f.Height) > d.size()) return ecBadGraphicsFormat;
  return 0;
}

// One stored row of a 1-bit file into a row whose 1 bits are white.
void ConvertMonoRow(const TBmpFormat& f, const uint8_t* src, bool invert, uint8_t* dst) {
  const size_t bytes = size_t((f.Width + 7) / 8);
  for (size_t i = 0; i < bytes; ++i) dst[i] = invert ? uint8_t(~src[i]) : src[i];
}

// One stored row of a colour file into row `y` of `out`.
void ConvertColourRow(const TBmpFormat& f, const uint8_t* src, int y, RgbBitmap& out) {
  const uint32_t bits = f.Bits;
  for (int64_t x = 0; x < f.Width; ++x) {
    uint8_t* px = out.Pixel(int(x), y);
    if (bits <= 8) {
      const int perByte = 8 / int(bits);
      const int shift = 8 - int(bits) * (1 + int(x % perByte));
      const int index = (src[x / perByte] >> shift) & ((1 << bits) - 1);
      std::copy_n(&f.Palette[size_t(index) * 3], 3, px);
    } else if (bits == 24) {
      px[0] = src[x * 3 + 2], px[1] = src[x * 3 + 1], px[2] = src[x * 3];
    } else {
      const uint32_t v = bits == 16 ? Le16(src + x * 2) : Le32(src + x * 4);
      for (int c = 0; c < 3; ++c) px[c] = MaskedChannel(v, f.Masks[c]);
    }
  }
}

int Decode(const std::vector<uint8_t>& d, TLoadedBitmap& out) {
  TBmpFormat f;
  if (int rc = ReadFormat(d, f); rc != 0) return rc;
  auto row = [&](int64_t y) { return d.data() + f.DataOffset + f.Stride * size_t(f.TopDown ? y : f.Height - 1 - y); };

  if (f.Bits == 1) {
    auto mono = CreateMonoBitmap(int(f.Width), int(f.Height));
    if (mono == nullptr) return ecOutOfMemory;
    auto brightness = [&](int i) { return f.Palette[i * 3] + f.Palette[i * 3 + 1] + f.Palette[i * 3 + 2]; };
    const bool invert = brightness(0) > brightness(1);  // a set bit must mean white
    for (int64_t y = 0; y < f.Height; ++y) ConvertMonoRow(f, row(y), invert, mono->Row(int(y)));
    out.Mono = std::move(mono);
    return 0;
  }

  auto colour = std::make_unique<RgbBitmap>();
  colour->Width = int(f.Width);
  colour->Height = int(f.Height);
  colour->Pixels.resize(size_t(f.Width) * size_t(f.Height) * 3);
  for (int64_t y = 0; y < f.Height; ++y) ConvertColourRow(f, row(y), int(y), *colour);
  out.Colour = std::move(colour);
  return 0;
}

}  // namespace

int LoadBmpFile(const std::string& fileName, TLoadedBitmap& out) {
  out = TLoadedBitmap{};
  try {
    std::vector<uint8_t> data;
    if (int rc = ReadWholeFile(fileName, data); rc != 0) return rc;
    return Decode(data, out);
  } catch (const std::bad_alloc&) {
    out = TLoadedBitmap{};
    return ecOutOfMemory;
  }
}

int SaveMonoBmpFile(const std::string& fileName, const MonoBitmap& bitmap, int dpiX, int dpiY) {
  if (bitmap.Width <= 0 || bitmap.Height <= 0) return -EINVAL;
  const size_t stride = (static_cast<size_t>(bitmap.Width) + 31) / 32 * 4;
  const size_t dataOffset = 14 + 40 + 8;
  std::vector<uint8_t> file(dataOffset + stride * static_cast<size_t>(bitmap.Height), 0);
  auto put = [&file](size_t at, uint32_t value, int bytes) {
    for (int i = 0; i < bytes; ++i) file[at + static_cast<size_t>(i)] = static_cast<uint8_t>(value >> (8 * i));
  };
  auto perMeter = [](int dpi) { return static_cast<uint32_t>((dpi * 10000 + 127) / 254); };
  file[0] = 'B';
  file[1] = 'M';
  put(2, static_cast<uint32_t>(file.size()), 4);
  put(10, static_cast<uint32_t>(dataOffset), 4);
  put(14, 40, 4);
  put(18, static_cast<uint32_t>(bitmap.Width), 4);
  put(22, static_cast<uint32_t>(bitmap.Height), 4);  // bottom row first
  put(26, 1, 2);
  put(28, 1, 2);
  put(34, static_cast<uint32_t>(stride * static_cast<size_t>(bitmap.Height)), 4);
  put(38, perMeter(dpiX), 4);
  put(42, perMeter(dpiY), 4);
  put(46, 2, 4);
  put(58, 0x00FFFFFF, 4);  // entry 1 white; entry 0 stays black
  const size_t rowBytes = (static_cast<size_t>(bitmap.Width) + 7) / 8;
  for (int y = 0; y < bitmap.Height; ++y)
    std::memcpy(file.data() + dataOffset + static_cast<size_t>(bitmap.Height - 1 - y) * stride, bitmap.Row(y),
                std::min(rowBytes, static_cast<size_t>(bitmap.BytesPerRow)));
  const std::string temp = fileName + ".tmp";
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, platform::NewFileMode());
  if (fd < 0) return -errno;
  const platform::IoResult w = platform::WriteFull(fd, file.data(), file.size());
  const bool written = w.Error == 0 && w.Count == file.size();
  const int closed = ::close(fd);
  if (!written || closed != 0 || ::rename(temp.c_str(), fileName.c_str()) != 0) {
    const int err = errno != 0 ? errno : EIO;
    ::unlink(temp.c_str());
    return -err;
  }
  return 0;
}

}  // namespace ov::faxengine
