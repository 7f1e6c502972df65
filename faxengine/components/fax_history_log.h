// The fax history log: one history entry per logged fax event, appended to a
// text file ("FXENGFAX.HIS" by default).
//
// A fax component (fax_components.h) links the first unlinked log among its
// owner's components and calls UpdateLog for every log code its session
// reports, on the component's own thread. The entry is made from what the
// linked component shows at that moment (file names, number, remote ID,
// hang-up code, result). Lines end in CR LF; an entry that the log closes
// with a further CR LF is followed by an empty line.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "faxengine/components/com_port.h"
#include "faxengine/components/owner_notices.h"
#include "faxengine/protocol/fax_session.h"
#include "faxengine/base/fx_base_component.h"
#include "platform/format.h"

namespace ov::faxengine {

class TFxCustomAbstractFax;

inline constexpr const char* kDefaultFaxHistoryName = "FXENGFAX.HIS";

// What a history entry says about the fax it logs.
struct TFaxHistoryFacts {
  bool sending = false;                // a send component, else a receive component
  std::vector<std::string> faxFiles;  // sending: the files of FaxFileList
  std::string phoneNumber;             // sending
  std::string faxFile;                 // receiving: the incoming file
  std::string remoteID;
  int32_t hangupCode = 0;
  int32_t faxError = 0;
};

// The text appended for `code` (every line with its CR LF), `dateTime` being
// the time of the entry as text; empty for lfaxNone, lfaxUserCancel and codes
// of the other direction.
std::string FaxHistoryText(const TFaxHistoryFacts& facts, TFaxLogCode code, const std::string& dateTime);

class TFxFaxLog : public TFxBaseComponent, public TFxComponentOwner, public TFxComponentNotices {
 public:
  // FaxHistoryName "FXENGFAX.HIS"; the log joins `owner`'s components and a
  // fax component of the owner without a log links it.
  explicit TFxFaxLog(TFxComponentOwner* owner = nullptr);
  ~TFxFaxLog() override;

  TFxComponentOwner* Owner() const { return owner_; }

  // The history file; empty: nothing is logged. At most 255 characters.
  const std::string& FaxHistoryName() const { return faxHistoryName_; }
  void SetFaxHistoryName(const std::string& name) { faxHistoryName_ = name.substr(0, 255); }
  // The linked fax component. Setting it does not link the log in the
  // component (its FaxLog property does both).
  TFxCustomAbstractFax* Fax() const { return fax_; }
  void SetFax(TFxCustomAbstractFax* fax) { fax_ = fax; }
  // Owner notices (owner_notices.h): the linked fax component is dropped
  // when it leaves.
  void ComponentRemoved(TFxComponentOwner* component) override;

  // Appends the entry of `code` for the linked component to the history
  // file, creating the file when it does not exist. Nothing without a file
  // name or a linked component. Opening or writing the file raises
  // EInOutError with the system's error number; a failed close is ignored.
  virtual void UpdateLog(TFaxLogCode code);

  // The time of an entry; Now by default. For tests.
  void SetClock(std::function<platform::TDateTime()> clock) { clock_ = std::move(clock); }

 private:
  TFxComponentOwner* const owner_;
  std::string faxHistoryName_ = kDefaultFaxHistoryName;
  TFxCustomAbstractFax* fax_ = nullptr;
  std::function<platform::TDateTime()> clock_;
};

}  // namespace ov::faxengine
