/*
 * Turns a range of PDF pages into one black-and-white fax TIFF. Poppler renders each page to 8-bit
 * gray, ToBilevel thresholds it into packed 1-bit rows, and the finished pages wait in memory
 * until the last one has rendered. Only then is a temporary file written and renamed over the
 * target, so a failure on the way returns 0 and leaves an existing target alone. A static mutex
 * lets one call run at a time.
 */
#include "foundation/conversions/pdf_to_tiff.h"

#include <fcntl.h>
#include <unistd.h>

#include <memory>
#include <mutex>
#include <poppler-document.h>
#include <poppler-global.h>
#include <poppler-image.h>
#include <poppler-page-renderer.h>
#include <poppler-page.h>
#include <vector>

#include "foundation/conversions/tiff_pages.h"
#include "foundation/utils/text_utils.h"

namespace ov::foundation {
namespace {

// Pixels darker than this become black.
constexpr int kBlackBelow = 128;

void IgnorePopplerMessage(const std::string&, void*) {}

// The gray page as a white-is-zero 1-bit page.
bool ToBilevel(const poppler::image& img, int dpi, TiffPage& page) {
  // The loop below reads one byte per pixel, which holds for gray8 only; a failed render gives an
  // invalid image and ends here.
  if (!img.is_valid() || img.format() != poppler::image::format_gray8 || img.width() <= 0 || img.height() <= 0)
    return false;
  page = TiffPage{};
  page.Width = static_cast<uint32_t>(img.width());
  page.Height = static_cast<uint32_t>(img.height());
  page.XResolution = page.YResolution = static_cast<float>(dpi);
  const size_t rowBytes = page.RowBytes();
  // Zero bits are white under the page's default photometric value 0, so the loop only has to set
  // the dark pixels.
  page.Pixels.assign(rowBytes * page.Height, 0);
  const char* data = img.const_data();
  const auto stride = static_cast<size_t>(img.bytes_per_row());
  for (size_t y = 0; y < page.Height; ++y) {
    const auto* src = reinterpret_cast<const unsigned char*>(data + y * stride);
    uint8_t* dst = page.Pixels.data() + y * rowBytes;
    // Pixel x = 10 lands in byte 1 under the mask 0x80 >> 2 = 0x20.
    for (size_t x = 0; x < page.Width; ++x)
      if (src[x] < kBlackBelow) dst[x / 8] = static_cast<uint8_t>(dst[x / 8] | (0x80u >> (x % 8)));
  }
  return true;
}

}  // namespace

int RenderPdfToTiff(const std::string& pdf, const std::string& password, const std::string& tiff, int firstPage,
                    int maxPages, int dpi) {
  // Poppler's global state is not meant for concurrent documents.
  static std::mutex renderLock;
  std::lock_guard lock(renderLock);
  poppler::set_debug_error_function(&IgnorePopplerMessage, nullptr);
  if (firstPage < 0 || maxPages <= 0 || dpi <= 0) return 0;
  std::unique_ptr<poppler::document> doc(poppler::document::load_from_file(pdf, password, password));
  if (!doc || doc->is_locked()) return 0;
  // With 5 pages, firstPage 3 and maxPages 10 this gives 5, so pages 3 and 4 are rendered.
  const int last = std::min(doc->pages(), firstPage + maxPages);
  if (last <= firstPage) return 0;

  poppler::page_renderer renderer;
  renderer.set_render_hints(0);  // no anti-aliasing: crisp edges for a fax
  renderer.set_image_format(poppler::image::format_gray8);
  std::vector<TiffPage> pages;
  for (int i = firstPage; i < last; ++i) {
    std::unique_ptr<poppler::page> p(doc->create_page(i));
    if (!p) return 0;
    TiffPage page;
    if (!ToBilevel(renderer.render_page(p.get(), dpi, dpi), dpi, page)) return 0;
    page.Compression = 4;  // CCITT Group 4
    pages.push_back(std::move(page));
  }

  const size_t slash = tiff.rfind('/');
  const std::string temp =
      (slash == std::string::npos ? std::string(".") : tiff.substr(0, slash)) + "/.pdf2tiff-" + NewGuidString();
  // O_EXCL makes sure the name is new; the mode, 0666 less the umask, stays when the writer
  // reopens the file.
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (fd < 0) return 0;
  ::close(fd);
  if (!WriteTiffPagesUtf8(temp, pages) || ::rename(temp.c_str(), tiff.c_str()) != 0) {
    ::unlink(temp.c_str());
    return 0;
  }
  return static_cast<int>(pages.size());
}

}  // namespace ov::foundation
