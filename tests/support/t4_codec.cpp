// T.4 coding through spandsp's t4_rx (decode to TIFF) and t4_tx (TIFF to
// T.4 data).
#include "tests/support/t4_codec.h"

#include <spandsp.h>

namespace ov::test {

bool T4ToTiff(const std::vector<std::string>& pages, bool fine, const std::string& tiffPath) {
  t4_rx_state_t* rx = t4_rx_init(nullptr, tiffPath.c_str(), T4_COMPRESSION_ITU_T4_1D);
  if (!rx) return false;
  for (const auto& p : pages) {
    // The settings are made anew for each page, before t4_rx_start_page, and the pages follow one
    // another in one TIFF.
    t4_rx_set_rx_encoding(rx, T4_COMPRESSION_ITU_T4_1D);
    t4_rx_set_image_width(rx, 1728);
    t4_rx_set_x_resolution(rx, T4_X_RESOLUTION_R8);
    t4_rx_set_y_resolution(rx, fine ? T4_Y_RESOLUTION_FINE : T4_Y_RESOLUTION_STANDARD);
    t4_rx_start_page(rx);
    t4_rx_put_chunk(rx, reinterpret_cast<const uint8_t*>(p.data()), static_cast<int>(p.size()));
    t4_rx_end_page(rx);
  }
  t4_rx_release(rx);
  t4_rx_free(rx);
  return true;
}

std::string TiffPageToT4(const std::string& tiffPath, int page) {
  std::string out;
  // The same number as first and last page limits the run to that one page.
  t4_tx_state_t* tx = t4_tx_init(nullptr, tiffPath.c_str(), page, page);
  if (!tx) return out;
  t4_tx_set_tx_encoding(tx, T4_COMPRESSION_ITU_T4_1D);
  t4_tx_set_min_bits_per_row(tx, 0);
  if (t4_tx_start_page(tx) == 0) {
    uint8_t buf[1024];
    int n;
    // A chunk shorter than the buffer is the last: 2500 bytes come as 1024, 1024 and 452. Exactly
    // 2048 bytes end with a further call that returns 0.
    while ((n = t4_tx_get_chunk(tx, buf, sizeof buf)) > 0) {
      out.append(reinterpret_cast<const char*>(buf), static_cast<std::size_t>(n));
      if (n < static_cast<int>(sizeof buf)) break;
    }
    t4_tx_end_page(tx);
  }
  t4_tx_release(tx);
  t4_tx_free(tx);
  return out;
}

// Works on its own copy, so the caller's data stays as it was; 0x01 becomes 0x80, and a second
// call restores the data.
std::string ReverseBits(std::string data) {
  for (auto& c : data) c = static_cast<char>(bit_reverse8(static_cast<uint8_t>(c)));
  return data;
}

}  // namespace ov::test
