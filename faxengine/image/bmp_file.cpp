// Reading Windows bitmap files.
//
// Layout (little-endian): a 14-byte file header ("BM", file size, two
// reserved words, offset of the pixel data), then an info header whose first
// word is its own size: 12 (core: 16-bit width and height, planes, bit count)
// or 40 and more (32-bit width and height, planes, bit count, compression,
// image size, resolutions, colours used, colours important; from 52 bytes on
// the red, green and blue masks follow inside it). With 40 bytes and
// compression 3 the three masks follow the header. Then the palette (4 bytes
// per entry, 3 for the core header) for 8 bits or fewer, and the rows, each
// padded to 4 bytes, bottom row first unless the height is negative.
#include "faxengine/image/bmp_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <new>

#include "faxengine/base/fx_errors.h"

namespace ov::faxengine {

namespace {

constexpr size_t kFileHeaderSize = 14;
constexpr uint32_t kBiRgb = 0;
constexpr uint32_t kBiBitfields = 3;

uint32_t Le16(const std::vector<uint8_t>& d, size_t at) { return uint32_t(d[at]) | uint32_t(d[at + 1]) << 8; }
uint32_t Le32(const std::vector<uint8_t>& d, size_t at) { return Le16(d, at) | Le16(d, at + 2) << 16; }

int ReadWholeFile(const std::string& fileName, std::vector<uint8_t>& data) {
  const int fd = ::open(fileName.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -errno;
  struct stat st {};
  int rc = ::fstat(fd, &st) == 0 ? 0 : -errno;
  if (rc == 0 && (st.st_size > kMaxBmpPixels * 4 + (1 << 20) || !S_ISREG(st.st_mode))) rc = ecBadGraphicsFormat;
  if (rc == 0) {
    data.resize(size_t(st.st_size));
    size_t done = 0;
    while (done < data.size()) {
      const ssize_t got = ::read(fd, data.data() + done, data.size() - done);
      if (got < 0 && errno == EINTR) continue;
      if (got < 0) {
        rc = -errno;
        break;
      }
      if (got == 0) break;
      done += size_t(got);
    }
    data.resize(done);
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

int Decode(const std::vector<uint8_t>& d, TLoadedBitmap& out) {
  if (d.size() < kFileHeaderSize + 12 || d[0] != 'B' || d[1] != 'M') return ecBadGraphicsFormat;
  const uint32_t dataOffset = Le32(d, 10);
  const uint32_t headerSize = Le32(d, kFileHeaderSize);
  const size_t h = kFileHeaderSize;
  int64_t width, height;
  uint32_t planes, bits, compression = kBiRgb, coloursUsed = 0;
  size_t paletteEntry = 4;
  if (headerSize == 12) {
    width = Le16(d, h + 4);
    height = int16_t(Le16(d, h + 6));
    planes = Le16(d, h + 8);
    bits = Le16(d, h + 10);
    paletteEntry = 3;
  } else if (headerSize >= 40 && h + headerSize <= d.size()) {
    width = int32_t(Le32(d, h + 4));
    height = int32_t(Le32(d, h + 8));
    planes = Le16(d, h + 12);
    bits = Le16(d, h + 14);
    compression = Le32(d, h + 16);
    coloursUsed = Le32(d, h + 32);
  } else {
    return ecBadGraphicsFormat;
  }
  const bool topDown = height < 0;
  height = topDown ? -height : height;
  if (planes != 1 || width <= 0 || height <= 0 || width * height > kMaxBmpPixels) return ecBadGraphicsFormat;
  if (bits != 1 && bits != 4 && bits != 8 && bits != 16 && bits != 24 && bits != 32) return ecBadGraphicsFormat;
  if (!(compression == kBiRgb || (compression == kBiBitfields && (bits == 16 || bits == 32))))
    return ecBadGraphicsFormat;

  // Masks of 16- and 32-bit pixels.
  uint32_t masks[3] = {0x7C00, 0x03E0, 0x001F};
  if (bits == 32) masks[0] = 0xFF0000, masks[1] = 0x00FF00, masks[2] = 0x0000FF;
  if (compression == kBiBitfields) {
    const size_t at = h + (headerSize >= 52 ? 40 : headerSize);
    if (at + 12 > d.size()) return ecBadGraphicsFormat;
    for (int i = 0; i < 3; ++i) masks[i] = Le32(d, at + size_t(i) * 4);
  }

  // Palette.
  std::vector<uint8_t> palette;  // RGB triples
  if (bits <= 8) {
    const uint32_t entries = coloursUsed == 0 || coloursUsed > (1u << bits) ? (1u << bits) : coloursUsed;
    const size_t at = h + headerSize + (compression == kBiBitfields && headerSize == 40 ? 12 : 0);
    if (at + size_t(entries) * paletteEntry > d.size()) return ecBadGraphicsFormat;
    palette.assign(size_t(3) << bits, 0);
    for (uint32_t i = 0; i < entries; ++i) {
      const size_t e = at + size_t(i) * paletteEntry;
      palette[i * 3] = d[e + 2], palette[i * 3 + 1] = d[e + 1], palette[i * 3 + 2] = d[e];
    }
  }

  const size_t stride = size_t((width * bits + 31) / 32 * 4);
  if (uint64_t{dataOffset} + uint64_t(stride) * uint64_t(height) > d.size()) return ecBadGraphicsFormat;
  auto row = [&](int64_t y) { return d.data() + dataOffset + stride * size_t(topDown ? y : height - 1 - y); };

  if (bits == 1) {
    auto mono = CreateMonoBitmap(int(width), int(height));
    if (mono == nullptr) return ecOutOfMemory;
    auto brightness = [&](int i) { return palette[i * 3] + palette[i * 3 + 1] + palette[i * 3 + 2]; };
    const bool invert = brightness(0) > brightness(1);  // a set bit must mean white
    const size_t bytes = size_t((width + 7) / 8);
    for (int64_t y = 0; y < height; ++y) {
      const uint8_t* src = row(y);
      uint8_t* dst = mono->Row(int(y));
      for (size_t i = 0; i < bytes; ++i) dst[i] = invert ? uint8_t(~src[i]) : src[i];
    }
    out.Mono = std::move(mono);
    return 0;
  }

  auto colour = std::make_unique<RgbBitmap>();
  colour->Width = int(width);
  colour->Height = int(height);
  colour->Pixels.resize(size_t(width) * size_t(height) * 3);
  for (int64_t y = 0; y < height; ++y) {
    const uint8_t* src = row(y);
    for (int64_t x = 0; x < width; ++x) {
      uint8_t* px = colour->Pixel(int(x), int(y));
      if (bits <= 8) {
        const int perByte = 8 / int(bits);
        const int shift = 8 - int(bits) * (1 + int(x % perByte));
        const int index = (src[x / perByte] >> shift) & ((1 << bits) - 1);
        std::copy_n(&palette[size_t(index) * 3], 3, px);
      } else if (bits == 24) {
        px[0] = src[x * 3 + 2], px[1] = src[x * 3 + 1], px[2] = src[x * 3];
      } else {
        const uint32_t v = bits == 16 ? Le16(d, size_t(src - d.data()) + size_t(x) * 2)
                                      : Le32(d, size_t(src - d.data()) + size_t(x) * 4);
        for (int c = 0; c < 3; ++c) px[c] = MaskedChannel(v, masks[c]);
      }
    }
  }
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

}  // namespace ov::faxengine
