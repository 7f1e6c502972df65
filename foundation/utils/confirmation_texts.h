// The lines of a fax receipt: the confirmation or error report of one sent
// or received fax, which the receipt image maker renders as a page.
//
// Labels are padded to 12 characters before their ": "; dates and times use
// the long formats and the names of GlobalFormatSettings. A sent report has
// twelve lines, a received one eleven; the first two are empty.
#pragma once

#include "foundation/texts/definitions.h"

namespace ov::foundation {

// Append to a list that the caller owns.
void BuildSentConfirmation(StringList& list, const TSFaxUpdateRecord& fax);
void BuildReceivedConfirmation(StringList& list, const TRFaxUpdateRecord& fax);

}  // namespace ov::foundation
