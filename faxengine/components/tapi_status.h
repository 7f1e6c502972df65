// The TAPI status link: the abstract base of a call-progress window that
// receives the status reports of a TAPI line device.
//
// A TAPI line device (tapi_device.h) links the first unlinked status window
// among its owner's components, or the one set as its StatusDisplay, and
// passes it every status report through ShowStatus. A concrete window makes
// its form in MakeStatusForm (handing it over with SetStatusForm) and frees
// it in FreeStatusForm. Because C++ runs no overridden function from a base
// constructor or destructor, the concrete window calls AttachStatusForm at
// the end of its constructor and DetachStatusForm at the start of its
// destructor.
#pragma once

#include <cstdint>
#include <string>

#include "faxengine/base/fx_base_component.h"
#include "faxengine/components/com_port.h"
#include "faxengine/components/fax_status_link.h"
#include "faxengine/components/owner_notices.h"

namespace ov::faxengine {

class TFxCustomTapiDevice;

inline constexpr const char* kTapiStatusCaption = "Call Progress";

class TFxAbstractTapiStatus : public TFxBaseComponent, public TFxComponentOwner, public TFxComponentNotices {
 public:
  // Caption "Call Progress"; joins `owner`'s components, and a TAPI device
  // of the owner without a status window links it.
  explicit TFxAbstractTapiStatus(TFxComponentOwner* owner = nullptr);
  ~TFxAbstractTapiStatus() override;

  TFxComponentOwner* Owner() const { return owner_; }

  // One status report of the linked device: `first` for the first report of
  // a call, `last` for the last, then the line message and its parameters.
  virtual void ShowStatus(bool first, bool last, uint32_t device, uint32_t message, uint32_t param1, uint32_t param2,
                          uint32_t param3) = 0;

  // The form, when one was made.
  TFxStatusForm* StatusForm() const { return form_; }

  // Each write stores the value and passes it on to the form when there is
  // one.
  TPosition Position() const { return position_; }
  void SetPosition(TPosition position);
  bool Ctl3D() const { return ctl3D_; }
  void SetCtl3D(bool ctl3D);
  bool Visible() const { return visible_; }
  void SetVisible(bool visible);
  const std::string& Caption() const { return caption_; }
  void SetCaption(const std::string& caption);

  // The linked device. Setting it does not link the window in the device
  // (its StatusDisplay property does both).
  TFxCustomTapiDevice* TapiDevice() const { return tapiDevice_; }
  void SetTapiDevice(TFxCustomTapiDevice* device) { tapiDevice_ = device; }
  // Owner notices (owner_notices.h): the linked device is dropped when it
  // leaves.
  void ComponentRemoved(TFxComponentOwner* component) override;

 protected:
  // Makes the form and hands it over with SetStatusForm.
  virtual void MakeStatusForm() = 0;
  // Frees the form made by MakeStatusForm.
  virtual void FreeStatusForm() = 0;
  void SetStatusForm(TFxStatusForm* form) { form_ = form; }

  // The second half of construction: MakeStatusForm, then the form's
  // position, look, visibility and caption taken into the properties.
  void AttachStatusForm();
  // The first half of destruction: FreeStatusForm; the form is gone.
  void DetachStatusForm();

 private:
  TFxComponentOwner* const owner_;
  TFxStatusForm* form_ = nullptr;
  TPosition position_ = poDesigned;
  bool ctl3D_ = false;
  bool visible_ = false;
  std::string caption_ = kTapiStatusCaption;
  TFxCustomTapiDevice* tapiDevice_ = nullptr;
};

}  // namespace ov::faxengine
