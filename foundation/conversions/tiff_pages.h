// Multi-page TIFF files as pages in memory: reading and writing them with
// libtiff, and the page routines of the common procedures (landscape test,
// rotation, resolution).
//
// A file is changed "in place" by writing a temporary file beside it and
// renaming that over it, so a failed save never loses the original. Each page
// keeps its own compression, photometric interpretation, fill order and
// colour map. File names are Windows-1252 texts, as everywhere in the server.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace ov::foundation {

struct TiffPage {
  uint32_t Width = 0;
  uint32_t Height = 0;
  uint16_t BitsPerSample = 1;
  uint16_t SamplesPerPixel = 1;
  uint16_t Photometric = 0;     // TIFF tag 262; 0 is white-is-zero
  uint16_t Compression = 4;     // TIFF tag 259; 4 is CCITT Group 4
  uint16_t FillOrder = 1;       // TIFF tag 266
  uint16_t ResolutionUnit = 2;  // TIFF tag 296; 2 is inch
  float XResolution = 200;
  float YResolution = 200;
  std::vector<uint16_t> ColorMap;  // red, green, then blue entries; palette pages only
  // Rows top to bottom, RowBytes() each, pixels packed most significant bit first.
  std::vector<uint8_t> Pixels;

  size_t BitsPerPixel() const { return size_t{BitsPerSample} * SamplesPerPixel; }
  size_t RowBytes() const { return (size_t{Width} * BitsPerPixel() + 7) / 8; }
};

// Every page of the file; false when any page cannot be read whole, or has a
// layout these routines do not handle (tiles, separate planes, YCbCr, pixels
// that are neither a fraction nor a multiple of a byte).
bool LoadTiffPages(std::string_view file, std::vector<TiffPage>& pages);
// Writes the pages as a new file; false, and nothing left behind, on failure.
bool WriteTiffPages(std::string_view file, const std::vector<TiffPage>& pages);
// The same for a name that is UTF-8 already (a file-system name).
bool WriteTiffPagesUtf8(const std::string& file, const std::vector<TiffPage>& pages);
// Writes the pages into a temporary file beside `file` and renames it over
// `file`; false, and `file` untouched, on failure.
bool ReplaceTiffPages(std::string_view file, const std::vector<TiffPage>& pages);

// A 16-bit tag of the file's first page as the file holds it (no default);
// false when the file cannot be read or the tag is absent.
bool FirstPageTag(std::string_view file, uint32_t tag, uint16_t& value);

// Reads the pages of a file one at a time, so that memory holds one page.
class TiffPageReader {
 public:
  TiffPageReader();
  ~TiffPageReader();
  TiffPageReader(const TiffPageReader&) = delete;
  TiffPageReader& operator=(const TiffPageReader&) = delete;

  // False when the file is missing or no TIFF.
  bool Open(std::string_view file);
  // The pages the file's directory list holds (walked once, bounded).
  int PageCount();
  // The next page; false at the end or when it cannot be read whole.
  bool Next(TiffPage& page);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// Writes a new file page by page into a temporary file beside it, which
// Commit renames over `file`; without Commit nothing is left behind.
class TiffPageWriter {
 public:
  TiffPageWriter();
  ~TiffPageWriter();
  TiffPageWriter(const TiffPageWriter&) = delete;
  TiffPageWriter& operator=(const TiffPageWriter&) = delete;

  // `pageCount` fills the page-number tag of every page.
  bool Open(std::string_view file, uint16_t pageCount);
  bool Add(const TiffPage& page);
  bool Commit();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// The page turned by 90 degrees counter-clockwise, its resolutions swapped.
TiffPage RotatedPage90(const TiffPage& page);

// True when the first page of the TIFF is wider than high; false on any failure.
bool IsLandscapeTiff(std::string_view file);
// Turns every page by 90 degrees and saves the file in place; false (and the
// file unchanged) when it cannot be read or written.
bool RotatePages90(std::string_view file);
// Gives every page the resolutions and saves the file in place. With
// `adjust`, a page whose two resolutions differ is first resampled along the
// coarser direction so that both are the finer one. Errors are swallowed:
// the file is then left as it was.
void SetPagesDpi(std::string_view file, int dpiX, int dpiY, bool adjust);

}  // namespace ov::foundation
