// The fax session core: session data, start and stop on a port, the FXW_*
// messages, default names of incoming files and the header line (see
// fax_session.h).
//
// The dispatcher calls one procedure handler, SessionHandler, for every
// session; it finds the record in the dispatcher's fax slot and runs the
// record's state machine under the record's MachineLock, as
// afCallStateMachine does, so that the machine of a record never runs in two
// threads at once.
//
// A dispatch-thread call may find its record while another thread holds the
// machine and ends the session; once the lock is free the owner may already
// have freed the record. So a record leaves its slot under SlotLock, and the
// dispatch thread looks the record up and tries its lock under SlotLock each
// time round: it either holds the machine of a record still in its slot, or
// finds the slot empty and drops the call. afEndCalls
// takes the record off its port and then the machine lock once more, so a
// call that held the machine has returned before the owner frees anything.
#include "faxengine/protocol/fax_session.h"

#include <sys/stat.h>

#include <cerrno>
#include <mutex>

#include "faxengine/serial/dispatcher.h"
#include "faxengine/base/fx_errors.h"
#include "faxengine/base/fx_timing.h"
#include "faxengine/base/fx_utils.h"
#include "faxengine/protocol/modem_commands.h"

namespace ov::faxengine {
namespace {

// Sub-kind of the dispatch-log entry written at the end of a session.
constexpr uint8_t kFinishLogSubtype = 8;
// Names of incoming files take at least four digits; past 9999 more.
constexpr int32_t kMaxNameNumber = 99999999;

bool PathExists(const std::string& name) {
  struct stat st;
  return ::stat(name.c_str(), &st) == 0;
}

platform::LRESULT SendToWindow(const TFaxRecord& fp, platform::UINT msg, platform::WPARAM wParam,
                               platform::LPARAM lParam, uint32_t timeoutMs, bool* ok = nullptr) {
  platform::LRESULT result = 0;
  const bool sent = platform::SendMessageTimeout(fp.aPData->aFaxWindow, msg, wParam, lParam,
                                                 platform::SMTO_ABORTIFHUNG | platform::SMTO_BLOCK, timeoutMs, &result);
  if (ok) *ok = sent;
  return sent ? result : 0;
}

platform::LPARAM RecordParam(const TFaxRecord& fp) { return reinterpret_cast<platform::LPARAM>(&fp); }

platform::WPARAM CodeParam(int32_t code) {
  return static_cast<platform::WPARAM>(static_cast<uint16_t>(static_cast<int16_t>(code)));
}

std::mutex& SlotLock() {
  static std::mutex lock;
  return lock;
}

void RunMachine(TFaxRecord& fp, uint32_t msg, platform::WPARAM wParam, platform::LPARAM lParam) {
  if (fp.aPData && fp.aPData->aStateMachine) fp.aPData->aStateMachine(fp, msg, wParam, lParam);
}

// The procedure handler of every session.
void SessionHandler(uint32_t msg, platform::WPARAM wParam, platform::LPARAM lParam) {
  for (;;) {
    TFaxRecord* fp;
    std::unique_lock<std::recursive_mutex> machine;
    {
      std::lock_guard<std::mutex> slot(SlotLock());
      fp = afSessionOfCall(lParam);
      if (!fp) return;  // the session ended while this call waited
      machine = std::unique_lock<std::recursive_mutex>(fp->MachineLock, std::try_to_lock);
    }
    if (machine.owns_lock()) {
      RunMachine(*fp, msg, wParam, lParam);
      return;
    }
    // Another thread runs the machine and may be sending to this thread.
    if (PumpOneMessage() == 0) platform::WaitMessage(2);
  }
}

std::string NumberedName(const TFaxRecord& fp, const std::string& prefix) {
  const TFaxSessionData& d = *fp.aPData;
  const std::string folder = d.aDestDir.empty() ? std::string() : afAddBackslash(d.aDestDir);
  std::string name;
  for (int32_t n = 1; n <= kMaxNameNumber; ++n) {
    name = folder + prefix + platform::Format("%.4d", {n}) + "." + d.aFaxFileExt;
    if (!PathExists(name)) break;
  }
  return name;
}

}  // namespace

TFaxRecord::TFaxRecord() = default;
TFaxRecord::~TFaxRecord() = default;

// ---------------------------------------------------------------------------
// Session data

int32_t afInitSessionData(TFaxRecord& fp, std::string_view stationID, TFxBaseDispatcher* port,
                          platform::HWND window) {
  fp.aPData = std::make_unique<TFaxSessionData>();
  fp.aPData->aStationID = std::string(stationID.substr(0, kStationIDLength));
  fp.aPData->aPort = port;
  fp.aPData->aFaxWindow = window;
  return 0;
}

int32_t afFreeSessionData(TFaxRecord& fp) {
  afEndCalls(fp);
  fp.aPData.reset();
  return 0;
}

// ---------------------------------------------------------------------------
// Dispatch log

bool afLogging(const TFaxRecord& fp) { return fp.aPData && fp.aPData->aPort && fp.aPData->aPort->Logging(); }

void afLog(const TFaxRecord& fp, std::string_view text) {
  if (afLogging(fp)) fp.aPData->aPort->AddLogText(std::string(text));
}

void afLogF(const TFaxRecord& fp, std::string_view format, std::initializer_list<platform::FormatArg> args) {
  if (afLogging(fp)) fp.aPData->aPort->AddLogText(platform::Format(format, args));
}

// ---------------------------------------------------------------------------
// Start and stop

TFaxRecord* afSessionOfCall(platform::LPARAM lParam) {
  const int32_t handle = static_cast<int32_t>((static_cast<uint64_t>(lParam) >> 16) & 0xFFFF);
  TFxBaseDispatcher* d;
  LockDispatcherList();
  d = DispatcherOfHandle(handle);
  UnlockDispatcherList();
  if (!d) return nullptr;
  void* data = nullptr;
  if (d->GetUserData(data, kFaxUserDataSlot) != 0) return nullptr;
  return static_cast<TFaxRecord*>(data);
}

platform::LPARAM afCallData(const TFaxRecord& fp) {
  const TFxBaseDispatcher* port = fp.aPData->aPort;
  return port ? static_cast<platform::LPARAM>(static_cast<uint32_t>(port->Handle() & 0xFFFF) << 16) : 0;
}

std::unique_lock<std::recursive_mutex> afLockMachine(TFaxRecord& fp) {
  std::unique_lock<std::recursive_mutex> lock(fp.MachineLock, std::try_to_lock);
  while (!lock.owns_lock()) {
    // Another thread runs the machine and may be sending to this thread.
    if (PumpOneMessage() == 0) platform::WaitMessage(2);
    lock.try_lock();
  }
  return lock;
}

void afCallStateMachine(TFaxRecord& fp, uint32_t msg, platform::WPARAM wParam, platform::LPARAM lParam) {
  auto lock = afLockMachine(fp);
  RunMachine(fp, msg, wParam, lParam);
}

void afEndCalls(TFaxRecord& fp) {
  auto lock = afLockMachine(fp);
  // Only a running session still has a port: the port of an ended one may be gone.
  if (fp.aPData && (fp.aPData->aInProgress || fp.aPData->aHandlerInstalled)) afStopFax(fp);
}

void afStartFax(TFaxRecord& fp, TFaxPrepareStep prepare, TFaxStateMachine machine) {
  TFaxSessionData& d = *fp.aPData;
  if (afLogging(fp)) {
    afLog(fp, "In procedure afStartFax");
    afLogF(fp, "Start: %s", {platform::FormatDateTime("mm/dd/yyyy hh:nn:ss.zzzzzz am/pm", platform::Now())});
    afLogF(fp, "FP^.apData^.aInProgress: %s", {BoolText(d.aInProgress)});
  }
  if (d.aInProgress) return;
  TFxBaseDispatcher* port = d.aPort;
  d.aHandlerInstalled = false;
  d.aStateMachine = machine;
  port->SetAvailLength(1);

  d.aTimeoutTrigger = port->AddTimerTrigger();
  d.aStatusTrigger = port->AddTimerTrigger();
  d.aOutBuffFreeTrigger = port->AddStatusTrigger(stOutBuffFree);
  d.aOutBuffUsedTrigger = port->AddStatusTrigger(stOutBuffUsed);
  d.aNoCarrierTrigger = port->AddStatusTrigger(stModem);
  if (d.aTimeoutTrigger < 0 || d.aStatusTrigger < 0 || d.aOutBuffFreeTrigger < 0 || d.aOutBuffUsedTrigger < 0 ||
      d.aNoCarrierTrigger < 0) {
    if (afLogging(fp)) {
      afLog(fp, "Calling afReportError from procedure afStartfax");
      afLogF(fp, "aTimeoutTrigger < 0: %s", {BoolText(d.aTimeoutTrigger < 0)});
      afLogF(fp, "aStatusTrigger < 0: %s", {BoolText(d.aStatusTrigger < 0)});
      afLogF(fp, "aOutBuffFreeTrigger < 0: %s", {BoolText(d.aOutBuffFreeTrigger < 0)});
      afLogF(fp, "aOutBuffUsedTrigger < 0: %s", {BoolText(d.aOutBuffUsedTrigger < 0)});
      afLogF(fp, "aNoCarrierTrigger < 0: %s", {BoolText(d.aNoCarrierTrigger < 0)});
    }
    afReportError(fp, ecNoMoreTriggers);
    afSignalFinish(fp);
    return;
  }
  port->SetUserData(&fp, kFaxUserDataSlot);

  if (prepare) {
    prepare(fp);
    if (d.aFaxError != 0) {
      afPostStatus(fp, false, true);
      afSignalFinish(fp);
      return;
    }
  }
  d.aInProgress = true;
  port->AddProcHandler(&SessionHandler);
  d.aHandlerInstalled = true;
  // The dispatch thread may run the machine from here on.
  auto lock = afLockMachine(fp);
  RunMachine(fp, 0, 0, afCallData(fp));
  if (d.aStatusTrigger > 0) port->SetTimerTrigger(d.aStatusTrigger, SecsToTicks(d.aStatusSecs), true);
}

void afStopFax(TFaxRecord& fp) {
  TFaxSessionData& d = *fp.aPData;
  afLog(fp, "in procedure afStopFax");
  TFxBaseDispatcher* port = d.aPort;
  if (port) {
    {
      // First out of the slot: a call that waits for the machine then drops
      // out, and the handler's removal below can wait for it.
      std::lock_guard<std::mutex> slot(SlotLock());
      void* data = nullptr;
      if (port->GetUserData(data, kFaxUserDataSlot) == 0 && data == &fp) port->SetUserData(nullptr, kFaxUserDataSlot);
    }
    for (int32_t* h : {&d.aTimeoutTrigger, &d.aStatusTrigger, &d.aOutBuffFreeTrigger, &d.aOutBuffUsedTrigger,
                       &d.aNoCarrierTrigger}) {
      if (*h > 0) port->RemoveTrigger(*h);
      *h = 0;
    }
    if (d.aHandlerInstalled) {
      port->RemoveProcHandler(&SessionHandler);
      d.aHandlerInstalled = false;
    }
  }
  d.aInProgress = false;
}

bool afPaceStatus(TFaxRecord& fp, uint32_t msg, platform::WPARAM wParam) {
  TFaxSessionData& d = *fp.aPData;
  const bool byTimer =
      msg == kMsgTriggerTimer && d.aStatusTrigger > 0 && wParam == static_cast<platform::WPARAM>(d.aStatusTrigger);
  if (!byTimer && !fp.ClassData->cForceStatus) return false;
  fp.ClassData->cForceStatus = false;
  afPostStatus(fp, false, false);
  if (d.aPort && d.aStatusTrigger > 0) d.aPort->SetTimerTrigger(d.aStatusTrigger, SecsToTicks(d.aStatusSecs), true);
  return byTimer;
}

// ---------------------------------------------------------------------------
// Messages

void afReportError(TFaxRecord& fp, int32_t code) {
  fp.aPData->aFaxError = code;
  afLogF(fp, "In procedure afReportError, ErrorCode: %d", {code});
  SendToWindow(fp, FXW_FAXERROR, CodeParam(code), 0, kFaxMessageTimeoutMs);
}

void afSignalFinish(TFaxRecord& fp) {
  if (afLogging(fp)) {
    afLog(fp, "in procedure afSignalFinish");
    afLogF(fp, "Finished: %s", {platform::FormatDateTime("mm/dd/yyyy hh:nn:ss.zzzz am/pm", platform::Now())});
    afLog(fp, "Calling afStopFax");
  }
  afStopFax(fp);
  TFaxSessionData& d = *fp.aPData;
  if (d.aPort && d.aPort->Logging()) {
    const std::string text = platform::Format("ErrorCode:%d", {d.aFaxError});
    d.aPort->AddDispatchEntry(dtFax, kFinishLogSubtype, static_cast<uint32_t>(text.size()), text.data(), 0);
  }
  platform::PostMessage(d.aFaxWindow, FXW_FAXFINISH, CodeParam(d.aFaxError), RecordParam(fp));
}

void afPostStatus(TFaxRecord& fp, bool first, bool last) {
  SendToWindow(fp, FXW_FAXSTATUS, (first ? 1u : 0u) | (last ? 2u : 0u), RecordParam(fp), kFaxMessageTimeoutMs);
}

void afPostLog(TFaxRecord& fp, TFaxLogCode code) {
  SendToWindow(fp, FXW_FAXLOG, static_cast<platform::WPARAM>(code), RecordParam(fp), kFaxMessageTimeoutMs);
}

void afAskFaxName(TFaxRecord& fp) { SendToWindow(fp, FXW_FAXNAME, 0, RecordParam(fp), kFaxMessageTimeoutMs); }

bool afAskAccept(TFaxRecord& fp) {
  return SendToWindow(fp, FXW_FAXACCEPT, 0, RecordParam(fp), kFaxMessageTimeoutMs) != 0;
}

bool afAskNextFax(TFaxRecord& fp) {
  fp.aPData->aSendErrorCode = 0;
  bool sent = false;
  const platform::LRESULT r = SendToWindow(fp, FXW_FAXNEXTFILE, 0, RecordParam(fp), kNextFaxTimeoutMs, &sent);
  if (!sent) fp.aPData->aSendErrorCode = platform::IsWindow(fp.aPData->aFaxWindow) ? ETIMEDOUT : ENOENT;
  return r != 0;
}

// ---------------------------------------------------------------------------
// Names and header

void afSetNextFax(TFaxRecord& fp, std::string_view number, std::string_view faxFile, std::string_view coverFile) {
  TFaxSessionData& d = *fp.aPData;
  d.aPhoneNum = std::string(number.substr(0, kPhoneNumLength));
  d.aFaxFileName = std::string(faxFile);
  d.aCoverFile = std::string(coverFile);
}

void afSetFaxName(TFaxRecord& fp, std::string_view name) { fp.aPData->aFaxFileName = std::string(name); }

std::string afAddBackslash(std::string_view text) { return AddTrailingBackslash(text); }

std::string afNameByCount(const TFaxRecord& fp) { return NumberedName(fp, "FAX"); }

std::string afNameByMonthDay(const TFaxRecord& fp, platform::TDateTime today) {
  const platform::DateTimeParts p = platform::DecodeDateTime(today);
  return NumberedName(fp, platform::Format("%.2d%.2d", {p.month, p.day}));
}

std::string afExpandHeader(const TFaxRecord& fp, std::string_view text, platform::TDateTime now) {
  const TFaxSessionData& d = *fp.aPData;
  std::string out;
  std::size_t i = 0;
  while (i < text.size()) {
    if (text[i] != '$') {
      out += text[i++];
      continue;
    }
    std::size_t end = text.find(' ', i);
    if (end == std::string_view::npos) end = text.size();
    const char key = (i + 1 < end) ? text[i + 1] : '\0';
    switch (key >= 'a' && key <= 'z' ? static_cast<char>(key - 'a' + 'A') : key) {
      case 'D': out += platform::FormatDateTime("ddddd", now); break;
      case 'T': out += platform::FormatDateTime("tt", now); break;
      case 'I': out += d.aStationID; break;
      case 'S': out += d.aHeaderTitle; break;
      case 'R': out += d.aHeaderRecipient; break;
      case 'F': out += d.aHeaderSender; break;
      case 'N': out += std::to_string(d.aPageCount + d.aCoverCount); break;
      case 'P':
        if (d.aCoverCount <= 0)
          out += std::to_string(d.aCurrPage);
        else if (d.aSendingCover)
          out += "1";
        else
          out += std::to_string(d.aCurrPage + 1);
        break;
      default: break;
    }
    i = end;
  }
  if (out.size() > kShortTextLength) out.resize(kShortTextLength);
  return out;
}

}  // namespace ov::faxengine
