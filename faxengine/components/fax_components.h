// The fax components: how the rest of the server sends and receives faxes.
//
// TFxSendFax sends fax files over a serial port component (TFxComPort),
// TFxReceiveFax waits for calls and receives faxes into files; both share
// TFxCustomAbstractFax. A component owns one session record for its whole
// life (the send or receive record of the state machines) and keeps most of
// its properties there, so a session sees them as they were at its start.
//
//   TFxReceiveFax rx(&module);          // links the module's first port
//   rx.SetOnFaxFinish([](TFxCustomAbstractFax*, int32_t code) { ... });
//   rx.SetOneFax(true); rx.SetExitOnError(true);
//   rx.StartReceive();                  // raises -1005, -1009, -3006
//   ... OnFaxStatus, OnFaxAccept, OnFaxName, OnFaxLog ... OnFaxFinish ...
//
//   TFxSendFax tx(&module);
//   tx.SetFaxFile("/data/out/JOB1.OVX"); tx.SetPhoneNumber("5551234");
//   tx.StartTransmit();                 // OnFaxStatus ... OnFaxFinish
//
// Threads: a component belongs to the thread that creates it. Its hidden
// window is made there, and every event (and the linked status window and
// history log) runs there, while that thread pumps messages; the state
// machine runs in the port's dispatch thread and reaches the component only
// through the session messages (fax_session.h). CancelFax calls the machine
// on the caller's thread. Properties carry no lock: set them between
// sessions. An exception in an event goes to the application's handler
// (fx_application.h).
#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

#include "faxengine/components/com_port.h"
#include "faxengine/components/owner_notices.h"
#include "faxengine/protocol/fax_session.h"
#include "faxengine/base/fx_base_component.h"
#include "faxengine/protocol/modem_commands.h"
#include "faxengine/protocol/receive_fax.h"
#include "faxengine/protocol/send_fax.h"
#include "faxengine/image/system_font.h"
#include "platform/messages.h"

namespace ov::faxengine {

class TFxAbstractFaxStatus;
class TFxFaxLog;
class TFxCustomAbstractFax;

// A set of fax classes.
class TFaxClassSet {
 public:
  TFaxClassSet() = default;
  TFaxClassSet(std::initializer_list<TFaxClass> classes) {
    for (TFaxClass c : classes) Include(c);
  }
  bool Contains(TFaxClass c) const { return (bits_ & Bit(c)) != 0; }
  void Include(TFaxClass c) { bits_ |= Bit(c); }
  bool Empty() const { return bits_ == 0; }
  // Bit n for the class of ordinal n.
  uint8_t Bits() const { return bits_; }
  bool operator==(const TFaxClassSet&) const = default;

 private:
  static uint8_t Bit(TFaxClass c) { return static_cast<uint8_t>(1u << c); }
  uint8_t bits_ = 0;
};

// The classes an "AT+FCLASS=?" answer offers, as the components report them:
// class 1 (also when only 1.0 is listed), 2, 2.0 and 2.1.
TFaxClassSet FaxClassSetOf(const TFaxClassSupport& classes);

using TFaxStatusEvent = std::function<void(TFxCustomAbstractFax* cp, bool first, bool last)>;
using TFaxLogEvent = std::function<void(TFxCustomAbstractFax* cp, TFaxLogCode logCode)>;
using TFaxErrorEvent = std::function<void(TFxCustomAbstractFax* cp, int32_t errorCode)>;
using TFaxFinishEvent = std::function<void(TFxCustomAbstractFax* cp, int32_t errorCode)>;
using TFaxAcceptEvent = std::function<void(TFxCustomAbstractFax* cp, bool& accept)>;
using TFaxNameEvent = std::function<void(TFxCustomAbstractFax* cp, std::string& name)>;
using TFaxNextEvent = std::function<void(TFxCustomAbstractFax* cp, std::string& phoneNumber, std::string& faxFile,
                                         std::string& coverFile)>;

// ---------------------------------------------------------------------------

class TFxCustomAbstractFax : public TFxBaseComponent, public TFxComponentOwner, public TFxComponentNotices {
 public:
  enum TFaxMode : uint8_t { fmSend = 1, fmReceive = 2 };

  ~TFxCustomAbstractFax() override;

  TFxComponentOwner* Owner() const { return owner_; }
  TFaxMode Mode() const { return mode_; }

  // ---- Properties (defaults in the constructors) ------------------------------
  // The port speed for the modem's initialisation; 0: no switching. Setting
  // it switches the line at once when a port dispatcher is known.
  int32_t InitBaud() const;
  void SetInitBaud(int32_t baud);
  // The speed after the initialisation; 0: the port's speed.
  int32_t NormalBaud() const;
  void SetNormalBaud(int32_t baud);
  TFaxClass FaxClass() const;
  void SetFaxClass(TFaxClass faxClass);
  // Send ResetCmd ("ATZ" when empty) before the initialisation.
  bool ResetModem() const;
  void SetResetModem(bool on);
  std::string ResetCmd() const;
  void SetResetCmd(const std::string& command);
  // Upper case, at most 40 characters, "AT" in front.
  std::string ModemInit() const;
  void SetModemInit(const std::string& command);
  // The own station ID, at most 20 characters.
  std::string StationID() const;
  void SetStationID(const std::string& id);
  // Links the port and gives it the line settings fax sessions need.
  TFxCustomComPort* ComPort() const { return comPort_; }
  void SetComPort(TFxCustomComPort* port);
  TFxAbstractFaxStatus* StatusDisplay() const { return statusDisplay_; }
  void SetStatusDisplay(TFxAbstractFaxStatus* display);
  TFxFaxLog* FaxLog() const { return faxLog_; }
  void SetFaxLog(TFxFaxLog* log);
  std::string FaxFile() const { return GetFaxFile(); }
  virtual void SetFaxFile(const std::string& name) { faxFile_ = name.substr(0, 255); }
  bool AbortNoConnect() const;
  void SetAbortNoConnect(bool on);
  bool ExitOnError() const;
  void SetExitOnError(bool on);
  bool SoftwareFlow() const;
  void SetSoftwareFlow(bool on);
  // Seconds between status reports.
  uint16_t StatusInterval() const;
  void SetStatusInterval(uint16_t secs);
  // The highest speed offered.
  uint16_t DesiredBPS() const;
  void SetDesiredBPS(uint16_t bps);
  bool DesiredECM() const;
  void SetDesiredECM(bool on);
  std::string FaxFileExt() const;
  void SetFaxFileExt(const std::string& ext);

  void SetOnFaxStatus(TFaxStatusEvent e) { onFaxStatus_ = std::move(e); }
  void SetOnFaxLog(TFaxLogEvent e) { onFaxLog_ = std::move(e); }
  void SetOnFaxError(TFaxErrorEvent e) { onFaxError_ = std::move(e); }
  void SetOnFaxFinish(TFaxFinishEvent e) { onFaxFinish_ = std::move(e); }

  // ---- Run-time properties --------------------------------------------------
  std::string CIDName() const;
  std::string CIDNumber() const;
  std::string RingCIDValue() const;
  void SetCallerIDInit(const std::string& command);
  void SetUseCallerID(bool on);
  void SetUseDistinctiveRing(bool on);
  void SetDistinctiveRingCheck(bool on);
  void SetDRModemInit(const std::string& command);
  void SetDRDronValue(const std::string& value);
  // The first 20 characters of the remote station ID.
  std::string RemoteID() const;
  // The classes the modem offers: asked on the port (CheckPort first) unless
  // a session runs, when the last answer is given again.
  TFaxClassSet SupportedFaxClasses();
  uint16_t FaxProgress() const;
  int32_t FaxError() const;
  uint16_t SessionBPS() const;
  bool SessionResolution() const;  // fine
  int32_t HangupCode() const;
  int32_t TotalPages() const;
  int32_t CurrentPage() const;
  int32_t BytesTransferred() const;
  bool InProgress() const;

  // ---- Operations -------------------------------------------------------------
  // Ends a running session (it finishes with -6005); clears the busy flag.
  void CancelFax();

  // The stored form: the hidden "FakeProperty" (always 1) was read back.
  static constexpr int32_t kFakeProperty = 1;
  void ReadFakeProperty(int32_t) { fakeProperty_ = true; }
  // After the stored properties were read: a form without FakeProperty
  // gets StatusInterval 1.
  void Loaded();

  // Owner notices (owner_notices.h): a port, status window or log that
  // joins is linked when none is; one that leaves is dropped, and a session
  // running on a leaving port ends first, while its dispatcher still exists.
  void ComponentInserted(TFxComponentOwner* component) override;
  void ComponentRemoved(TFxComponentOwner* component) override;

  // The hidden window of the session messages.
  platform::HWND FaxWindow() const { return window_; }

 protected:
  // The common part: links the owner's first port, status window and log.
  explicit TFxCustomAbstractFax(TFxComponentOwner* owner);

  // The second part of construction: the window (-1006 when it cannot be
  // made) and the session record of the mode.
  void SetUpSession(TFaxMode mode, std::unique_ptr<TFaxRecord> record, TFaxPrepareStep prepare,
                    TFaxStateMachine machine);

  virtual std::string GetFaxFile() const { return faxFile_; }
  virtual void DoFaxStatus(bool first, bool last);
  virtual void DoFaxLog(TFaxLogCode logCode);
  virtual void DoFaxError(int32_t errorCode);
  virtual void DoFaxFinish(int32_t errorCode);

  // The window procedure of the session messages; the send and receive
  // components add their questions.
  virtual platform::LRESULT FaxMessage(platform::UINT msg, platform::WPARAM wParam, platform::LPARAM lParam);

  // -1005 without a port, -1009 for a network port; the port's dispatcher
  // (the port opens when it is closed and opens on demand; -2007 when it
  // stays closed) into the session; -3006 for an output buffer below 8192.
  void CheckPort();
  void Raise(int32_t code) const;
  // Adds a line to the port's dispatch log when that is on.
  void PortLog(const std::string& text);

  TFaxRecord& Record() { return *record_; }
  const TFaxRecord& Record() const { return *record_; }
  TFaxSessionData& Data() { return *record_->aPData; }
  const TFaxSessionData& Data() const { return *record_->aPData; }
  TModemClassData& ClassData() { return *record_->ClassData; }
  const TModemClassData& ClassData() const { return *record_->ClassData; }
  TFaxPrepareStep Prepare() const { return prepare_; }
  TFaxStateMachine StateMachine() const { return machine_; }

  // A session still running is cancelled and taken off its port, and the
  // window goes. Each destructor calls it before it frees its record.
  void ReleaseSession();

  // Set while a transmission started and has not finished (sending).
  bool busy_ = false;

 private:
  void ApplyFaxPortSettings(TFxCustomComPort* port);
  // A session still running is cancelled and taken off its port; the record
  // keeps no dispatcher.
  void StopSession();

  TFxComponentOwner* const owner_;
  TFaxMode mode_ = fmReceive;
  std::unique_ptr<TFaxRecord> record_;
  platform::HWND window_ = 0;
  TFaxPrepareStep prepare_ = nullptr;
  TFaxStateMachine machine_ = nullptr;
  TFxCustomComPort* comPort_ = nullptr;
  TFxAbstractFaxStatus* statusDisplay_ = nullptr;
  TFxFaxLog* faxLog_ = nullptr;
  std::string faxFile_;
  TFaxClassSet supportedClasses_;
  bool fakeProperty_ = false;

  TFaxStatusEvent onFaxStatus_;
  TFaxLogEvent onFaxLog_;
  TFaxErrorEvent onFaxError_;
  TFaxFinishEvent onFaxFinish_;
};

// The common properties published.
class TFxAbstractFax : public TFxCustomAbstractFax {
 protected:
  using TFxCustomAbstractFax::TFxCustomAbstractFax;
};

// ---------------------------------------------------------------------------

class TFxCustomSendFax : public TFxAbstractFax {
 public:
  explicit TFxCustomSendFax(TFxComponentOwner* owner = nullptr);
  ~TFxCustomSendFax() override;

  // ---- Properties -----------------------------------------------------------
  // The page header line drawn with EnhHeaderFont instead of the built-in font.
  bool EnhTextEnabled() const;
  void SetEnhTextEnabled(bool on);
  TFxFont EnhHeaderFont() const;
  void SetEnhHeaderFont(const TFxFont& font);
  TFxFont EnhFont() const { return enhFont_; }
  void SetEnhFont(const TFxFont& font) { enhFont_ = font; }
  // The files to send, one fax each unless they are joined (StartTransmit).
  const std::vector<std::string>& FaxFileList() const { return faxFileList_; }
  void SetFaxFileList(const std::vector<std::string>& files) { faxFileList_ = files; }
  bool BlindDial() const;
  void SetBlindDial(bool on);
  bool DetectBusy() const;
  void SetDetectBusy(bool on);
  bool ToneDial() const;
  void SetToneDial(bool on);
  // At most 40 characters; a prefix with a control character is refused
  // (it becomes empty).
  std::string DialPrefix() const;
  void SetDialPrefix(const std::string& prefix);
  // Seconds to wait for the connection.
  uint16_t DialWait() const;
  void SetDialWait(uint16_t secs);
  uint16_t DialAttempts() const;
  void SetDialAttempts(uint16_t attempts);
  // Seconds between dial attempts.
  uint16_t DialRetryWait() const;
  void SetDialRetryWait(uint16_t secs);
  uint16_t MaxSendCount() const;
  void SetMaxSendCount(uint16_t count);
  uint16_t BufferMinimum() const;
  void SetBufferMinimum(uint16_t bytes);
  std::string HeaderLine() const;
  void SetHeaderLine(const std::string& line);
  const std::string& CoverFile() const { return coverFile_; }
  void SetCoverFile(const std::string& name) { coverFile_ = name.substr(0, 255); }
  const std::string& PhoneNumber() const { return phoneNumber_; }
  void SetPhoneNumber(const std::string& number) { phoneNumber_ = number.substr(0, 255); }
  bool SafeMode() const;
  void SetSafeMode(bool on);
  // Attempts made plus 1.
  int32_t DialAttempt() const;
  std::string HeaderSender() const;
  void SetHeaderSender(const std::string& text);
  std::string HeaderRecipient() const;
  void SetHeaderRecipient(const std::string& text);
  std::string HeaderTitle() const;
  void SetHeaderTitle(const std::string& text);
  // Class 1: announce further pages with MPS (else EOM).
  bool SendMPS() const;
  void SetSendMPS(bool on);
  void SetOnFaxNext(TFaxNextEvent e) { onFaxNext_ = std::move(e); }

  // ---- Operations -------------------------------------------------------------
  // Starts sending unless a transmission runs. Two or more files without an
  // OnFaxNext handler go out as one fax, joined into a temporary file that
  // is deleted at the finish; otherwise OnFaxNext (or the first file) gives
  // each fax. Raises CheckPort's and the join's errors.
  void StartTransmit();
  // Joins FaxFileList into `target`: the first file whole, the pages of the
  // others after it, the page counts summed into the first file's header.
  // A file that is no OVX file raises -8001; on any failure the target is
  // deleted.
  void JoinFaxFiles(const std::string& target);
  // The temporary joined file of the running transmission; empty when none.
  const std::string& JoinedFile() const { return joinedFile_; }

  // FaxFile is the first file of FaxFileList; setting it makes it the only one.
  void SetFaxFile(const std::string& name) override;

 protected:
  std::string GetFaxFile() const override;
  void DoFaxFinish(int32_t errorCode) override;
  virtual void DoFaxNext(std::string& phoneNumber, std::string& faxFile, std::string& coverFile);
  platform::LRESULT FaxMessage(platform::UINT msg, platform::WPARAM wParam, platform::LPARAM lParam) override;

 private:
  TSendFaxRecord& SendRecord() { return static_cast<TSendFaxRecord&>(Record()); }
  const TSendFaxRecord& SendRecord() const { return static_cast<const TSendFaxRecord&>(Record()); }
  void DeleteJoinedFile();

  std::vector<std::string> faxFileList_;
  std::string coverFile_;
  std::string phoneNumber_;
  TFxFont enhFont_;
  bool sentOnce_ = false;
  std::string joinedFile_;  // the temporary join, in its own private folder
  TFaxNextEvent onFaxNext_;
};

class TFxSendFax : public TFxCustomSendFax {
 public:
  using TFxCustomSendFax::TFxCustomSendFax;
};

// ---------------------------------------------------------------------------

class TFxCustomReceiveFax : public TFxAbstractFax {
 public:
  // How incoming files are named without an OnFaxName handler.
  enum : uint8_t { fnCount = 1, fnMonthDay = 2 };
  inline static const std::string kNoName = "noname.ovx";

  explicit TFxCustomReceiveFax(TFxComponentOwner* owner = nullptr);
  ~TFxCustomReceiveFax() override;

  // ---- Properties -----------------------------------------------------------
  uint16_t AnswerOnRing() const;
  void SetAnswerOnRing(uint16_t rings);
  // Answer fax and data calls (the "AT+FAA=" answer mode).
  bool FaxAndData() const;
  void SetFaxAndData(bool on);
  bool OneFax() const;
  void SetOneFax(bool on);
  bool ConstantStatus() const;
  void SetConstantStatus(bool on);
  // The folder of incoming files; a separator is added unless empty.
  std::string DestinationDir() const;
  void SetDestinationDir(const std::string& dir);
  // 1 FAXnnnn names, 2 MMDDnnnn names, other values the name "noname.ovx"
  // in DestinationDir.
  uint8_t FaxNameMode() const { return faxNameMode_; }
  void SetFaxNameMode(uint8_t mode) { faxNameMode_ = mode; }
  void SetOnFaxAccept(TFaxAcceptEvent e) { onFaxAccept_ = std::move(e); }
  void SetOnFaxName(TFaxNameEvent e) { onFaxName_ = std::move(e); }

  // ---- Operations -------------------------------------------------------------
  // Starts receive mode unless a session runs. Raises CheckPort's errors.
  void StartReceive();

 protected:
  virtual void DoFaxAccept(bool& accept);
  virtual void DoFaxName(std::string& name);
  platform::LRESULT FaxMessage(platform::UINT msg, platform::WPARAM wParam, platform::LPARAM lParam) override;

 private:
  TReceiveFaxRecord& ReceiveRecord() { return static_cast<TReceiveFaxRecord&>(Record()); }
  const TReceiveFaxRecord& ReceiveRecord() const { return static_cast<const TReceiveFaxRecord&>(Record()); }

  uint8_t faxNameMode_ = fnCount;
  TFaxAcceptEvent onFaxAccept_;
  TFaxNameEvent onFaxName_;
};

class TFxReceiveFax : public TFxCustomReceiveFax {
 public:
  using TFxCustomReceiveFax::TFxCustomReceiveFax;
};

}  // namespace ov::faxengine
