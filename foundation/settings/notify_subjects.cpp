/*
 * Builds the subject line of a fax notification e-mail. A fax whose Result is not 0 takes a fixed
 * template; otherwise ReadSubject fetches the operator's template from the registry. The record's
 * fields are turned into text and FillTemplate puts them in place of the placeholders. No template
 * is cached here, so a changed one applies to the next subject.
 */
#include "foundation/settings/notify_subjects.h"

#include <utility>
#include <vector>

#include "foundation/settings/registry_utils.h"
#include "foundation/settings/shared_registry.h"
#include "foundation/utils/device_facts.h"
#include "platform/format.h"
#include "platform/registry.h"

namespace ov::foundation {

namespace {

using platform::FormatDateTime;
using platform::GlobalFormatSettings;

std::string ReadSubject(std::string_view name, std::string_view def) {
  Registry reg;
  if (!reg.OpenKey(std::string(RegistryRoot) + "\\Network Client Notifications", false)) return std::string(def);
  std::string subject = ReadRegStrDef(reg, name, def);
  reg.CloseKey();
  return subject;
}

// Changes ASCII letters only: 'r' is 114, less 32 is 82, 'R'. The tokens it is compared with must
// therefore be given in upper case.
char Upper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 32) : c; }

// Fills "$X" (X in either case) with the value given for X, left to right;
// inserted values are never scanned again. Unknown placeholders stay.
std::string FillTemplate(std::string_view text, const std::vector<std::pair<char, std::string>>& values) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    const std::string* value = nullptr;
    // A '$' at the very end has no letter after it and is copied. In "$$R" the first '$' matches
    // no token and is copied, then "$R" is filled.
    if (text[i] == '$' && i + 1 < text.size())
      for (const auto& [token, v] : values)
        if (Upper(text[i + 1]) == token) value = &v;
    if (!value) {
      out += text[i];
      continue;
    }
    // The cast keeps bytes from 0x80 up, which a signed char would make negative and so drop with
    // the control characters.
    for (char c : *value)
      if (static_cast<unsigned char>(c) >= 0x20 && c != 0x7F) out += c;
    ++i;
  }
  return out;
}

std::string ShortDate(TDateTime date) {
  return FormatDateTime(GlobalFormatSettings().ShortDateFormat, date, GlobalFormatSettings());
}
std::string LongTime(TDateTime time) {
  return FormatDateTime(GlobalFormatSettings().LongTimeFormat, time, GlobalFormatSettings());
}

}  // namespace

std::string ReadSentNotifySubject() {
  return ReadSubject("Notify Subject", "Sent Fax Notification Fax Sent to: $R at $F");
}

std::string ReadReceivedNotifySubject() {
  return ReadSubject("Notify Subject (Incoming)", "Received Fax Notification Fax Received From: $F");
}

std::string SentNotifySubject(const TSFaxUpdateRecord& fax) {
  const std::string subject =
      fax.Result != 0 ? std::string("Failed Outgoing Fax Notification to: $R at $F") : ReadSentNotifySubject();
  // Every value is worked out first, the station ID included, even when the template does not use
  // it.
  return FillTemplate(subject, {{'D', ShortDate(fax.Date)},
                                {'T', LongTime(fax.Time)},
                                {'C', fax.SubmitterComputer},
                                {'R', fax.SentTo},
                                {'F', fax.FaxNumber},
                                {'Y', ReadModemStationID(fax.Modem)}});
}

std::string ReceivedNotifySubject(const TRFaxUpdateRecord& fax) {
  const std::string subject =
      fax.Result != 0 ? std::string("Failed Incoming Fax Notification to: $Y from $F") : ReadReceivedNotifySubject();
  // There is no 'R' here, so "$R" in an incoming template stays in the subject as typed.
  return FillTemplate(subject, {{'D', ShortDate(fax.Date)},
                                {'T', LongTime(fax.Time)},
                                {'C', GetWorkstationName()},
                                {'F', fax.From},
                                {'Y', ReadModemStationID(fax.Modem)}});
}

}  // namespace ov::foundation
