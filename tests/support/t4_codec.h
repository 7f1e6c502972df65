// T.4 page data as it crosses a fax modem's DTE link, turned into TIFF
// pages and back with spandsp's T.4 coder (1-D, rows with EOL, RTC at the
// end; bytes in line order: the first bit on the line is bit 0).
#pragma once

#include <string>
#include <vector>

namespace ov::test {

// Decodes each page's T.4 data and writes the pages as a TIFF; false when
// the file cannot be written.
bool T4ToTiff(const std::vector<std::string>& pages, bool fine, const std::string& tiffPath);
// The T.4 1-D data of page `page` (0-based) of a TIFF; empty when there is
// no such page.
std::string TiffPageToT4(const std::string& tiffPath, int page);
// The 8 bits of every byte in reverse order (class 2 receive data).
std::string ReverseBits(std::string data);

}  // namespace ov::test
