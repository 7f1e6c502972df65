// The fax status window link: the properties of the status form and the link
// to the fax component whose progress it shows.
//
// The properties always hold what was last given to the form, so a setter
// that gets the stored value leaves the form untouched.

#include "faxengine/components/fax_status_link.h"

#include "faxengine/components/fax_components.h"

namespace ov::faxengine {

TFxAbstractFaxStatus::TFxAbstractFaxStatus(TFxComponentOwner* owner) : owner_(owner) { JoinOwner(owner_, this); }

TFxAbstractFaxStatus::~TFxAbstractFaxStatus() {
  // A fax component linked by hand may belong to another owner.
  if (fax_) fax_->ComponentRemoved(this);
  LeaveOwner(owner_, this);
}

void TFxAbstractFaxStatus::ComponentRemoved(TFxComponentOwner* component) {
  if (fax_ && component == fax_) fax_ = nullptr;
}

void TFxAbstractFaxStatus::AttachDisplay() {
  CreateDisplay();
  if (display_) {
    position_ = display_->Position();
    ctl3D_ = display_->Ctl3D();
    visible_ = display_->Visible();
    caption_ = display_->Caption();
  }
  SetCaption(kFaxStatusCaption);
}

void TFxAbstractFaxStatus::DetachDisplay() {
  DestroyDisplay();
  display_ = nullptr;
}

void TFxAbstractFaxStatus::SetPosition(TPosition position) {
  if (position == position_) return;
  position_ = position;
  if (display_) display_->SetPosition(position);
}

void TFxAbstractFaxStatus::SetCtl3D(bool ctl3D) {
  if (ctl3D == ctl3D_) return;
  ctl3D_ = ctl3D;
  if (display_) display_->SetCtl3D(ctl3D);
}

void TFxAbstractFaxStatus::SetVisible(bool visible) {
  if (visible == visible_) return;
  visible_ = visible;
  if (display_) display_->SetVisible(visible);
}

void TFxAbstractFaxStatus::SetCaption(const std::string& caption) {
  if (caption == caption_) return;
  caption_ = caption;
  if (display_) display_->SetCaption(caption);
}

}  // namespace ov::faxengine
