// The TAPI history log (see tapi_log.h).

#include "faxengine/components/tapi_log.h"

#include <cerrno>
#include <cstdio>

#include "faxengine/base/fx_errors.h"
#include "faxengine/components/tapi_device.h"

namespace ov::faxengine {
namespace {

// Returns null for a code that gets no line. The text for ltapiCallFinish carries its own CR LF,
// so the one TapiHistoryText adds after it makes the empty line.
const char* LineText(TTapiLogCode code) {
  switch (code) {
    case ltapiNone: return nullptr;
    case ltapiCallStart: return "call started";
    case ltapiCallFinish: return "call finished\r\n";
    case ltapiDial: return "  dialing ";
    case ltapiAccept: return "  accepting";
    case ltapiAnswer: return "  answering";
    case ltapiConnect: return "  connected";
    case ltapiCancel: return "  cancelled";
    case ltapiDrop: return "  dropped";
    case ltapiBusy: return "  busy";
    case ltapiDialFail: return "  dial failed";
    case ltapiReceivedDigit: return "  received digit";
  }
  // A value outside the enumeration ends here and is treated like ltapiNone.
  return nullptr;
}

[[noreturn]] void RaiseFileError(int error) {
  throw EInOutError(ErrorMessageLookup(static_cast<int16_t>(error)), error);
}

}  // namespace

std::string TapiHistoryText(TTapiLogCode code, const std::string& dateTime, const std::string& number) {
  const char* text = LineText(code);
  // Tested before the time is joined on, so a code without text gives an empty string and not a
  // lone time stamp.
  if (!text) return {};
  std::string line = dateTime + " : " + text;
  // The dial text ends in a space for this: number "123" gives "  dialing 123".
  if (code == ltapiDial) line += number;
  return line + "\r\n";
}

TFxTapiLog::TFxTapiLog(TFxComponentOwner* owner) : owner_(owner) { JoinOwner(owner_, this); }

TFxTapiLog::~TFxTapiLog() {
  // A device linked by hand may belong to another owner.
  if (tapiDevice_) tapiDevice_->ComponentRemoved(this);
  LeaveOwner(owner_, this);
}

void TFxTapiLog::ComponentRemoved(TFxComponentOwner* component) {
  if (tapiDevice_ && component == tapiDevice_) tapiDevice_ = nullptr;
}

void TFxTapiLog::AddHistoryEntry(TTapiLogCode code) {
  if (tapiHistoryName_.empty()) return;
  const platform::TDateTime now = clock_ ? clock_() : platform::Now();
  // The device never dials here, so a dial line names no number.
  const std::string line =
      TapiHistoryText(code, platform::FormatDateTime("ddddd tt", now, platform::GlobalFormatSettings()), "");
  // Append mode makes a missing file.
  std::FILE* file = std::fopen(tapiHistoryName_.c_str(), "abe");
  if (!file) RaiseFileError(errno);
  // An empty line counts as written without calling fwrite.
  const bool written = line.empty() || std::fwrite(line.data(), 1, line.size(), file) == line.size();
  // Kept now because fclose may change errno. ENOSPC stands in when a short write left errno at 0,
  // so the exception never carries error 0.
  const int writeError = written ? 0 : (errno != 0 ? errno : ENOSPC);
  // Closed before anything is raised, so a failed write does not leak the handle. Buffered text
  // may reach the disk only here, which is why the result of the close counts too.
  const bool closed = std::fclose(file) == 0;
  if (!written) RaiseFileError(writeError);
  if (!closed) RaiseFileError(errno);
}

}  // namespace ov::faxengine
