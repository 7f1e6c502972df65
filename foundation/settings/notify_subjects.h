// Subjects of the notification e-mails that tell a network client that a
// fax was sent or received.
//
// The operator's templates live in the registry section "Network Client
// Notifications"; a failed fax uses a fixed template instead. Placeholders
// are found without regard to case and filled in one pass: $D the date
// (short date format), $T the time (long time format), $C the computer,
// $R the recipient (sent faxes only), $F the fax number, $Y the modem's
// station ID. Inserted values lose their control characters, so no value
// can break the subject line apart.
#pragma once

#include <string>

#include "foundation/texts/definitions.h"

namespace ov::foundation {

// The templates, "Notify Subject" and "Notify Subject (Incoming)"; a missing
// value is written back with its default. Without the section the default
// is returned and nothing is written.
std::string ReadSentNotifySubject();
std::string ReadReceivedNotifySubject();

std::string SentNotifySubject(const TSFaxUpdateRecord& fax);
std::string ReceivedNotifySubject(const TRFaxUpdateRecord& fax);

}  // namespace ov::foundation
