// The TAPI history log: one text line per log code of a TAPI line device,
// appended to a file ("FXENGTAPI.HIS" by default).
//
// A TAPI line device (tapi_device.h) links the first unlinked log among its
// owner's components, or the one set as its TapiLog, and hands it every log
// code. A line is the date and time in the short date and long time format,
// " : " and the text of the code, ended by CR LF; "call finished" is
// followed by an empty line.
#pragma once

#include <functional>
#include <string>

#include "faxengine/base/fx_base_component.h"
#include "faxengine/components/com_port.h"
#include "faxengine/components/owner_notices.h"
#include "platform/format.h"

namespace ov::faxengine {

class TFxCustomTapiDevice;

enum TTapiLogCode {
  ltapiNone,
  ltapiCallStart,
  ltapiCallFinish,
  ltapiDial,
  ltapiAccept,
  ltapiAnswer,
  ltapiConnect,
  ltapiCancel,
  ltapiDrop,
  ltapiBusy,
  ltapiDialFail,
  ltapiReceivedDigit,
};

inline constexpr const char* kDefaultTapiHistoryName = "FXENGTAPI.HIS";

// The text appended for `code` with its CR LF (empty for ltapiNone);
// `dateTime` is the time of the entry as text, `number` the number dialled.
std::string TapiHistoryText(TTapiLogCode code, const std::string& dateTime, const std::string& number);

class TFxTapiLog : public TFxBaseComponent, public TFxComponentOwner, public TFxComponentNotices {
 public:
  // TapiHistoryName "FXENGTAPI.HIS"; the log joins `owner`'s components and
  // a TAPI device of the owner without a log links it.
  explicit TFxTapiLog(TFxComponentOwner* owner = nullptr);
  ~TFxTapiLog() override;

  TFxComponentOwner* Owner() const { return owner_; }

  // The history file, used as given; empty: nothing is written.
  const std::string& TapiHistoryName() const { return tapiHistoryName_; }
  void SetTapiHistoryName(const std::string& name) { tapiHistoryName_ = name.substr(0, 255); }
  // The linked device. Setting it does not link the log in the device (its
  // TapiLog property does both).
  TFxCustomTapiDevice* TapiDevice() const { return tapiDevice_; }
  void SetTapiDevice(TFxCustomTapiDevice* device) { tapiDevice_ = device; }
  // Owner notices (owner_notices.h): the linked device is dropped when it
  // leaves.
  void ComponentRemoved(TFxComponentOwner* component) override;

  // Appends the line of `code` to the history file, creating the file when
  // it does not exist (also for ltapiNone, which writes nothing). Opening or
  // writing the file raises EInOutError with the system's error number.
  virtual void AddHistoryEntry(TTapiLogCode code);

  // The time of an entry; Now by default. For tests.
  void SetClock(std::function<platform::TDateTime()> clock) { clock_ = std::move(clock); }

 private:
  TFxComponentOwner* const owner_;
  std::string tapiHistoryName_ = kDefaultTapiHistoryName;
  TFxCustomTapiDevice* tapiDevice_ = nullptr;
  std::function<platform::TDateTime()> clock_;
};

}  // namespace ov::faxengine
