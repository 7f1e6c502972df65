// The conversion that the converter's fuzz targets share: a reader's state
// converts the input file into coded rows that are checked and dropped.
#pragma once

#include <string>

#include "faxengine/image/fax_converter.h"

namespace ov::fuzz {

// Runs the conversion with the options of `choice` (double width, half
// height, centring, fine, wide, margins). The result is the converter's;
// coded rows must fit the coder's buffer and pages must end in order.
int ConvertAndDrop(faxengine::TFaxConverterData& state, const std::string& path, uint8_t choice);

}  // namespace ov::fuzz
