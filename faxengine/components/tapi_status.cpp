// The TAPI status link (see tapi_status.h).

#include "faxengine/components/tapi_status.h"

#include "faxengine/components/tapi_device.h"

namespace ov::faxengine {

TFxAbstractTapiStatus::TFxAbstractTapiStatus(TFxComponentOwner* owner) : owner_(owner) { JoinOwner(owner_, this); }

TFxAbstractTapiStatus::~TFxAbstractTapiStatus() {
  // A device linked by hand may belong to another owner.
  if (tapiDevice_) tapiDevice_->ComponentRemoved(this);
  LeaveOwner(owner_, this);
}

// Departures of other components are ignored. Keeping the pointer to a departed device would make
// the destructor call into a destroyed object.
void TFxAbstractTapiStatus::ComponentRemoved(TFxComponentOwner* component) {
  if (tapiDevice_ && component == tapiDevice_) tapiDevice_ = nullptr;
}

void TFxAbstractTapiStatus::AttachStatusForm() {
  MakeStatusForm();
  // Without a form the properties keep the values they had.
  if (!form_) return;
  // The form's values replace whatever the properties held. The fields are written directly, since
  // the setters would send each value back to the form.
  position_ = form_->Position();
  ctl3D_ = form_->Ctl3D();
  visible_ = form_->Visible();
  caption_ = form_->Caption();
}

void TFxAbstractTapiStatus::DetachStatusForm() {
  FreeStatusForm();
  // Cleared only after FreeStatusForm, which can still reach the form through StatusForm. From
  // here on the setters just store their values.
  form_ = nullptr;
}

void TFxAbstractTapiStatus::SetPosition(TPosition position) {
  position_ = position;
  if (form_) form_->SetPosition(position);
}

void TFxAbstractTapiStatus::SetCtl3D(bool ctl3D) {
  ctl3D_ = ctl3D;
  if (form_) form_->SetCtl3D(ctl3D);
}

void TFxAbstractTapiStatus::SetVisible(bool visible) {
  visible_ = visible;
  if (form_) form_->SetVisible(visible);
}

void TFxAbstractTapiStatus::SetCaption(const std::string& caption) {
  caption_ = caption;
  if (form_) form_->SetCaption(caption);
}

}  // namespace ov::faxengine
