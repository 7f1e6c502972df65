/*
 * Sets a reader's state from the bits of one choice byte, then converts the file through a
 * callback that checks coded rows against the coder's buffer and keeps none.
 */
#include "tests/fuzz/faxengine/image/converter_fuzz.h"

#include "tests/fuzz/fuzz_support.h"

namespace ov::fuzz {

using namespace faxengine;

namespace {

// A conversion is cut off here; longer ones only repeat work.
constexpr int kMaxRows = 20000;
// Negative, so a cut-off handed back as the result still passes the rc <= 0 check.
constexpr int kEnough = -1;

}  // namespace

int ConvertAndDrop(TFaxConverterData& state, const std::string& path, uint8_t choice) {
  ClearConverterFlags(state, coDoubleWidth | coHalfHeight | coCenterImage | coYield | coYieldOften);
  SetConverterFlags(state, static_cast<uint16_t>(choice & (coDoubleWidth | coHalfHeight | coCenterImage)));
  // For example, choice 0x50 gives fine, width 1 and both margins 0.
  SetConverterFine(state, (choice & 0x10) != 0);
  SetConverterWidth(state, (choice & 0x20) ? 2 : 1);
  SetConverterMargins(state, (choice & 0x40) ? 0 : kDefaultLeftMargin, (choice & 0x80) ? 3 : 0);
  int rows = 0;
  const int rc = ConvertRows(state, path, [&](TFaxConverterData& s, const uint8_t* data, int length, bool endOfPage,
                                              bool) {
    // End-of-page calls skip the row check and do not count towards kMaxRows.
    if (endOfPage) return 0;
    Check(data != nullptr && length >= 0 && static_cast<size_t>(length) <= s.Coder.CodedRow.size(),
          "a coded row outside the coder's buffer");
    return ++rows < kMaxRows ? 0 : kEnough;
  });
  Check(rc <= 0, "a positive result");
  return rc;
}

}  // namespace ov::fuzz
