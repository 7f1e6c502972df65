/*
 * Builds the text lines of a fax receipt from an update record and appends them to the caller's
 * list. Both public functions pass through AppendHead for the common lines, then add the party
 * lines that differ between sent and received faxes. Nothing is cleared first, so an existing list
 * keeps its lines in front.
 */
#include "foundation/utils/confirmation_texts.h"

#include "foundation/texts/result_texts.h"
#include "foundation/utils/device_facts.h"
#include "platform/format.h"
#include "platform/paths.h"

namespace ov::foundation {

namespace {

using platform::FormatDateTime;
using platform::GlobalFormatSettings;

// A label padded to 12 characters, then ": " and the value.
std::string Line(std::string_view label, std::string_view value) {
  std::string line(label);
  // A longer label is not cut. "Pages" gets 7 blanks, so its colon stands in column 13.
  if (line.size() < 12) line.append(12 - line.size(), ' ');
  line += ": ";
  line += value;
  return line;
}

// Lines 1 to 10, which both reports share.
void AppendHead(StringList& list, std::string_view title, int result, bool received, TDateTime date,
                TDateTime time, int pages, TDateTime duration) {
  const auto& settings = GlobalFormatSettings();
  list.emplace_back();
  list.emplace_back();
  list.push_back("Orvane Fax Server Version " + GetFileVersionText(platform::ExecutablePath()));
  list.emplace_back(title);
  // This is the count-and-character string constructor: a rule of 43 dashes.
  list.emplace_back(43, '-');
  // The same result code is worded with regard to the direction, hence the flag.
  list.push_back(Line("Status", FaxResultText(result, received)));
  list.push_back(Line("Date", FormatDateTime(settings.LongDateFormat, date, settings)));
  list.push_back(Line("Time", FormatDateTime(settings.LongTimeFormat, time, settings)));
  list.push_back(Line("Pages", std::to_string(pages)));
  // The duration has a fixed pattern, while date and time follow the long formats of the settings.
  list.push_back(Line("Duration", FormatDateTime("hh:nn:ss", duration, settings)));
}

}  // namespace

void BuildSentConfirmation(StringList& list, const TSFaxUpdateRecord& fax) {
  // Only result 0 counts as a confirmation; any other value gives the error title.
  AppendHead(list, fax.Result == 0 ? "SENT FAX CONFIRMATION" : "SENT FAX ERROR REPORT", fax.Result, false,
             fax.Date, fax.Time, fax.Pages, fax.Duration);
  list.push_back(Line("Sent To", fax.SentTo));
  list.push_back(Line("Fax Number", fax.FaxNumber));
}

void BuildReceivedConfirmation(StringList& list, const TRFaxUpdateRecord& fax) {
  AppendHead(list, fax.Result == 0 ? "RECEIVED FAX CONFIRMATION" : "RECEIVED FAX ERROR REPORT", fax.Result, true,
             fax.Date, fax.Time, fax.Pages, fax.Duration);
  list.push_back(Line("Fax Number", fax.From));
}

}  // namespace ov::foundation
