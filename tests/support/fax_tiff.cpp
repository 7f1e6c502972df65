// G3 TIFF fixtures through libtiff's CCITT codec.
#include "tests/support/fax_tiff.h"

#include <tiffio.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <stdexcept>

namespace ov::test {

// Page 1 has its band on rows 10 to 17 and a stripe every 4 bytes, page 2 on rows 20 to 27 and
// every 5 bytes. With the default 120 rows the band fits up to page 11; from page 12 on only the
// stripes tell pages apart. pageNo + 3 is a divisor and must not be 0.
FaxPage PatternPage(int pageNo, int rows, bool fine, int width) {
  FaxPage p;
  p.width = width;
  p.fine = fine;
  // Rounded up to whole bytes: 1728 pixels take 216 bytes, 1730 would take 217.
  const std::size_t bytes = static_cast<std::size_t>(width + 7) / 8;
  for (int r = 0; r < rows; ++r) {
    std::string row(bytes, '\0');
    // A black band whose place depends on the page number.
    const bool band = r >= 10 * pageNo && r < 10 * pageNo + 8;
    for (std::size_t b = 0; b < bytes; ++b) {
      unsigned char v = 0;
      if (band) v = 0xFF;
      // Stripes: one byte black every (pageNo + 3) bytes on odd rows.
      else if (r % 2 && b % static_cast<std::size_t>(pageNo + 3) == 0) v = 0xF0;
      row[b] = static_cast<char>(v);
    }
    p.rows.push_back(std::move(row));
  }
  return p;
}

namespace {

using TiffPtr = std::unique_ptr<TIFF, void (*)(TIFF*)>;

// Both passes of WriteFaxTiff() use these tags, and they must agree: the second pass stores
// finished strips without decoding them, so the tags alone tell a reader how to decode the data.
void SetPageTags(TIFF* t, const FaxPage& p, int n, int count) {
  TIFFSetField(t, TIFFTAG_IMAGEWIDTH, p.width);
  TIFFSetField(t, TIFFTAG_IMAGELENGTH, static_cast<uint32_t>(p.rows.size()));
  TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, 1);
  TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, 1);
  TIFFSetField(t, TIFFTAG_COMPRESSION, COMPRESSION_CCITTFAX3);
  TIFFSetField(t, TIFFTAG_GROUP3OPTIONS, 0);  // 1-D, EOL before each row
  TIFFSetField(t, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISWHITE);
  TIFFSetField(t, TIFFTAG_FILLORDER, FILLORDER_MSB2LSB);  // efax reads no other
  TIFFSetField(t, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
  // As many rows per strip as the page has, which makes strip 0 the whole page. WriteFaxTiff()
  // relies on it when it copies only that strip.
  TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, static_cast<uint32_t>(p.rows.size()));
  TIFFSetField(t, TIFFTAG_RESOLUTIONUNIT, RESUNIT_INCH);
  TIFFSetField(t, TIFFTAG_XRESOLUTION, 204.0f);
  // ReadFaxTiff() tells the two apart again by a limit of 150.
  TIFFSetField(t, TIFFTAG_YRESOLUTION, p.fine ? 196.0f : 98.0f);
  TIFFSetField(t, TIFFTAG_SUBFILETYPE, FILETYPE_PAGE);
  TIFFSetField(t, TIFFTAG_PAGENUMBER, n, count);
}

// Six EOL codes (000000000001), MSB first: the return to control that ends
// a T.4 page. libtiff writes none, and readers that go by it (efax) would
// read on into whatever follows the strip.
const unsigned char kRtc[9] = {0x00, 0x10, 0x01, 0x00, 0x10, 0x01, 0x00, 0x10, 0x01};

}  // namespace

void WriteFaxTiff(const std::string& path, const std::vector<FaxPage>& pages) {
  // Pass 1: libtiff codes the rows. Pass 2: each coded strip gets its RTC.
  const std::string coded = path + ".coding";
  {
    // The handle closes at the end of this block, which completes the file before the next block
    // opens it for reading.
    TiffPtr tif(TIFFOpen(coded.c_str(), "w"), TIFFClose);
    if (!tif) throw std::runtime_error("cannot create " + coded);
    int n = 0;
    for (const auto& p : pages) {
      SetPageTags(tif.get(), p, n++, static_cast<int>(pages.size()));
      for (std::size_t r = 0; r < p.rows.size(); ++r) {
        // libtiff takes a writable buffer, so it gets a copy and the caller's page stays as it
        // was.
        std::string row = p.rows[r];
        if (TIFFWriteScanline(tif.get(), row.data(), static_cast<uint32_t>(r), 0) < 0)
          throw std::runtime_error("cannot write " + coded);
      }
      // Ends the page and starts an empty directory, which is why the tags are set anew for each
      // page.
      if (!TIFFWriteDirectory(tif.get())) throw std::runtime_error("cannot write " + coded);
    }
  }
  std::vector<std::string> strips;
  {
    TiffPtr tif(TIFFOpen(coded.c_str(), "r"), TIFFClose);
    if (!tif) throw std::runtime_error("cannot read " + coded);
    // Opening the file already loads the first directory, hence the test at the end. The strips
    // come out in page order, so strips[i] belongs to pages[i].
    do {
      tmsize_t size = TIFFRawStripSize(tif.get(), 0);
      std::string strip(static_cast<std::size_t>(size), '\0');
      if (TIFFReadRawStrip(tif.get(), 0, strip.data(), size) != size) throw std::runtime_error("cannot read " + coded);
      strip.append(reinterpret_cast<const char*>(kRtc), sizeof kRtc);
      strips.push_back(std::move(strip));
    } while (TIFFReadDirectory(tif.get()));
  }
  std::remove(coded.c_str());
  TiffPtr tif(TIFFOpen(path.c_str(), "w"), TIFFClose);
  if (!tif) throw std::runtime_error("cannot create " + path);
  for (std::size_t i = 0; i < pages.size(); ++i) {
    SetPageTags(tif.get(), pages[i], static_cast<int>(i), static_cast<int>(pages.size()));
    // The raw call stores the bytes as they are, RTC included; writing scanlines would code the
    // rows again and leave the RTC out.
    if (TIFFWriteRawStrip(tif.get(), 0, strips[i].data(), static_cast<tmsize_t>(strips[i].size())) < 0 ||
        !TIFFWriteDirectory(tif.get()))
      throw std::runtime_error("cannot write " + path);
  }
}

// Brings each page to the form FaxPage describes, whatever the file's polarity or resolution unit,
// so that ComparePages() can compare rows byte by byte.
std::vector<FaxPage> ReadFaxTiff(const std::string& path) {
  std::unique_ptr<TIFF, void (*)(TIFF*)> tif(TIFFOpen(path.c_str(), "r"), TIFFClose);
  if (!tif) throw std::runtime_error("cannot open " + path);
  std::vector<FaxPage> pages;
  do {
    TIFF* t = tif.get();
    uint32_t w = 0, h = 0;
    uint16_t photometric = PHOTOMETRIC_MINISWHITE;
    // A missing resolution tag leaves this value in place, and the page counts as normal
    // resolution.
    float yres = 98;
    uint16_t unit = RESUNIT_INCH;
    TIFFGetField(t, TIFFTAG_IMAGEWIDTH, &w);
    TIFFGetField(t, TIFFTAG_IMAGELENGTH, &h);
    TIFFGetFieldDefaulted(t, TIFFTAG_PHOTOMETRIC, &photometric);
    TIFFGetFieldDefaulted(t, TIFFTAG_RESOLUTIONUNIT, &unit);
    TIFFGetField(t, TIFFTAG_YRESOLUTION, &yres);
    // 77.2 rows per centimetre become about 196 per inch, which is fine; 38.6 become about 98.
    if (unit == RESUNIT_CENTIMETER) yres *= 2.54f;
    FaxPage p;
    p.width = static_cast<int>(w);
    p.fine = yres > 150;
    std::string row(static_cast<std::size_t>(TIFFScanlineSize(t)), '\0');
    for (uint32_t r = 0; r < h; ++r) {
      if (TIFFReadScanline(t, row.data(), r, 0) < 0) throw std::runtime_error("cannot read " + path);
      std::string bits = row.substr(0, (w + 7) / 8);
      // Must come before the padding is cleared below, or the inversion would turn the cleared
      // bits black.
      if (photometric == PHOTOMETRIC_MINISBLACK)
        for (auto& c : bits) c = static_cast<char>(~c);
      // Clears the unused low bits of the last byte. For a width of 1730, 1730 % 8 is 2 and 0xFF
      // << 6 leaves 0xC0 in the low byte, so only the top two pixels stay.
      if (w % 8) bits.back() = static_cast<char>(bits.back() & (0xFF << (8 - w % 8)));
      p.rows.push_back(std::move(bits));
    }
    pages.push_back(std::move(p));
  } while (TIFFReadDirectory(tif.get()));
  return pages;
}

std::string ComparePages(const std::vector<FaxPage>& expected, const std::vector<FaxPage>& actual,
                         int ignoreTopRows) {
  if (expected.size() != actual.size())
    return std::to_string(actual.size()) + " pages, expected " + std::to_string(expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    const FaxPage& e = expected[i];
    const FaxPage& a = actual[i];
    std::string page = "page " + std::to_string(i + 1) + ": ";
    if (e.width != a.width) return page + "width " + std::to_string(a.width) + ", expected " + std::to_string(e.width);
    if (e.fine != a.fine) return page + (a.fine ? "fine" : "normal") + " resolution";
    const std::size_t skip = static_cast<std::size_t>(std::max(ignoreTopRows, 0));
    // Without skipped rows the counts must match exactly; with them the actual page may be longer
    // but not shorter, which also keeps the subtraction below from wrapping.
    if (skip == 0 ? e.rows.size() != a.rows.size() : a.rows.size() < e.rows.size())
      return page + std::to_string(a.rows.size()) + " rows, expected " + std::to_string(e.rows.size());
    // With 120 rows expected, 140 received and 20 ignored, shift is 20 and expected row 20 is
    // compared with received row 40. Ignoring at least as many rows as the page has compares none.
    const std::size_t shift = a.rows.size() - e.rows.size();
    for (std::size_t r = std::min(skip, e.rows.size()); r < e.rows.size(); ++r)
      if (e.rows[r] != a.rows[r + shift]) return page + "row " + std::to_string(r) + " differs";
  }
  return {};
}

}  // namespace ov::test
