// Fax page fixtures for the peer tests: G3 TIFF files made with libtiff, and
// their pages read back as bitmaps so that sent and received pages can be
// compared row by row.
#pragma once

#include <string>
#include <vector>

namespace ov::test {

struct FaxPage {
  int width = 0;
  bool fine = false;              // 196 rows per inch, else 98
  std::vector<std::string> rows;  // packed bits, MSB first, 1 = black
};

// A test page: a band and stripes that differ by `pageNo`, so swapped or
// repeated pages are told apart.
FaxPage PatternPage(int pageNo, int rows = 120, bool fine = false, int width = 1728);

// Writes the pages as one G3 (T.4 1-D) TIFF, one strip per page, 204 dpi
// across; throws std::runtime_error on failure.
void WriteFaxTiff(const std::string& path, const std::vector<FaxPage>& pages);
// Reads every page of a TIFF; throws std::runtime_error when it cannot.
std::vector<FaxPage> ReadFaxTiff(const std::string& path);

// Empty when the page lists are equal, else what differs first
// ("page 2: 118 rows, expected 120"). With ignoreTopRows, each page's first
// rows are left out and the rest is compared aligned at the bottom, so the
// row counts may differ: efax draws its own 20-row header over the top of
// every page it sends and shifts the image down.
std::string ComparePages(const std::vector<FaxPage>& expected, const std::vector<FaxPage>& actual,
                         int ignoreTopRows = 0);

}  // namespace ov::test
