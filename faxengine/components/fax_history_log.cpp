// The fax history log: history entries of the fax components.
//
// An entry is built whole in memory and appended with one write, so a
// history file never holds half an entry of a fax whose write succeeded.

#include "faxengine/components/fax_history_log.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "faxengine/components/fax_components.h"
#include "faxengine/base/fx_errors.h"
#include "platform/file_io.h"

namespace ov::faxengine {
namespace {

constexpr const char* kCrLf = "\r\n";

[[noreturn]] void RaiseInOutError(int error) {
  throw EInOutError(ErrorMessageLookup(static_cast<int16_t>(error)), error);
}

TFaxHistoryFacts FactsOf(const TFxCustomAbstractFax& fax) {
  TFaxHistoryFacts facts;
  if (auto* send = dynamic_cast<const TFxCustomSendFax*>(&fax)) {
    facts.sending = true;
    facts.faxFiles = send->FaxFileList();
    facts.phoneNumber = send->PhoneNumber();
  }
  facts.faxFile = fax.FaxFile();
  facts.remoteID = fax.RemoteID();
  facts.hangupCode = fax.HangupCode();
  facts.faxError = fax.FaxError();
  return facts;
}

}  // namespace

std::string FaxHistoryText(const TFaxHistoryFacts& f, TFaxLogCode code, const std::string& dateTime) {
  const std::string hangup = std::to_string(f.hangupCode);
  const std::string errorText = ErrorMessageText(static_cast<int16_t>(f.faxError));
  std::string s;
  if (f.sending) {
    switch (code) {
      case lfaxTransmitStart:
        for (const std::string& file : f.faxFiles)
          s += "Transmit " + file + " to " + f.phoneNumber + " started at " + dateTime + kCrLf;
        break;
      case lfaxTransmitOk:
        s = "Transmit to " + f.remoteID + " finished OK at " + dateTime + " " + hangup + kCrLf + kCrLf;
        break;
      case lfaxTransmitFail:
        s = "Transmit failed at " + dateTime + kCrLf + "  (" + errorText + ") " + hangup + kCrLf + kCrLf;
        break;
      default: break;
    }
  } else {
    switch (code) {
      case lfaxReceiveStart:
        s = "Receive " + f.faxFile + " from " + f.remoteID + " started at " + dateTime + kCrLf;
        break;
      case lfaxReceiveOk: s = "Receive finished OK at " + dateTime + kCrLf + kCrLf; break;
      case lfaxReceiveSkip: s = "Receive skipped at " + dateTime + kCrLf + kCrLf; break;
      case lfaxReceiveFail:
        s = "Receive failed at " + dateTime + kCrLf + "  (" + errorText + ")" + kCrLf + kCrLf;
        break;
      default: break;
    }
  }
  return s;
}

TFxFaxLog::TFxFaxLog(TFxComponentOwner* owner) : owner_(owner) { JoinOwner(owner_, this); }

TFxFaxLog::~TFxFaxLog() {
  // A fax component linked by hand may belong to another owner.
  if (fax_) fax_->ComponentRemoved(this);
  LeaveOwner(owner_, this);
}

void TFxFaxLog::ComponentRemoved(TFxComponentOwner* component) {
  if (fax_ && component == fax_) fax_ = nullptr;
}

void TFxFaxLog::UpdateLog(TFaxLogCode code) {
  if (faxHistoryName_.empty() || !fax_) return;
  std::string text;
  if (dynamic_cast<TFxCustomSendFax*>(fax_) || dynamic_cast<TFxCustomReceiveFax*>(fax_)) {
    const platform::TDateTime now = clock_ ? clock_() : platform::Now();
    text = FaxHistoryText(FactsOf(*fax_), code, platform::FormatDateTime("c", now, platform::GlobalFormatSettings()));
  }
  // The file is opened (and made) for every code, as for one that writes.

  const int fd = ::open(faxHistoryName_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) RaiseInOutError(errno);
  const platform::IoResult wrote = platform::WriteFull(fd, text.data(), text.size());
  ::close(fd);
  if (wrote.Count < text.size()) RaiseInOutError(wrote.Error != 0 ? wrote.Error : ENOSPC);
}

}  // namespace ov::faxengine
