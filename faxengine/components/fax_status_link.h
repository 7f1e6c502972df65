// The fax status window link: the abstract base of a window that shows the
// progress of a fax session.
//
// A fax component (fax_components.h) links the first unlinked status window
// among its owner's components and calls its UpdateDisplay for every status
// report, on the component's thread. The engine has no window of its own:
// a concrete status window derives from TFxAbstractFaxStatus, makes its form
// in CreateDisplay (handing it over with SetDisplay) and frees it in
// DestroyDisplay, and shows the linked component's run-time properties in
// UpdateDisplay. Because C++ runs no overridden function from a base
// constructor or destructor, the concrete window calls AttachDisplay at the
// end of its constructor and DetachDisplay at the start of its destructor.
#pragma once

#include <string>

#include "faxengine/components/com_port.h"
#include "faxengine/components/owner_notices.h"
#include "faxengine/base/fx_base_component.h"

namespace ov::faxengine {

class TFxCustomAbstractFax;

// Placement of a form.
enum TPosition {
  poDesigned,
  poDefault,
  poDefaultPosOnly,
  poDefaultSizeOnly,
  poScreenCenter,
  poDesktopCenter,
  poMainFormCenter,
  poOwnerFormCenter,
};

// What the link needs of the status form itself.
class TFxStatusForm {
 public:
  virtual ~TFxStatusForm() = default;
  virtual TPosition Position() const = 0;
  virtual void SetPosition(TPosition position) = 0;
  virtual bool Ctl3D() const = 0;
  virtual void SetCtl3D(bool ctl3D) = 0;
  virtual bool Visible() const = 0;
  virtual void SetVisible(bool visible) = 0;
  virtual std::string Caption() const = 0;
  virtual void SetCaption(const std::string& caption) = 0;
};

inline constexpr const char* kFaxStatusCaption = "Fax Status";

class TFxAbstractFaxStatus : public TFxBaseComponent, public TFxComponentOwner, public TFxComponentNotices {
 public:
  // Joins `owner`'s components; a fax component of the owner without a
  // status window links it.
  explicit TFxAbstractFaxStatus(TFxComponentOwner* owner = nullptr);
  ~TFxAbstractFaxStatus() override;

  TFxComponentOwner* Owner() const { return owner_; }

  // Shows the linked component's state; `first` for the first report of a
  // call, `last` for the last.
  virtual void UpdateDisplay(bool first, bool last) = 0;

  // The form, when one was made.
  TFxStatusForm* Display() const { return display_; }

  // The four properties mirror the form's; a changed value is passed on to
  // the form when there is one.
  TPosition Position() const { return position_; }
  void SetPosition(TPosition position);
  bool Ctl3D() const { return ctl3D_; }
  void SetCtl3D(bool ctl3D);
  bool Visible() const { return visible_; }
  void SetVisible(bool visible);
  const std::string& Caption() const { return caption_; }
  void SetCaption(const std::string& caption);

  // The linked fax component. Setting it does not link the window in the
  // component (its StatusDisplay property does both).
  TFxCustomAbstractFax* Fax() const { return fax_; }
  void SetFax(TFxCustomAbstractFax* fax) { fax_ = fax; }
  // Owner notices (owner_notices.h): the linked fax component is dropped
  // when it leaves.
  void ComponentRemoved(TFxComponentOwner* component) override;

 protected:
  // Makes the form and hands it over with SetDisplay.
  virtual void CreateDisplay() = 0;
  // Frees the form made by CreateDisplay.
  virtual void DestroyDisplay() = 0;
  void SetDisplay(TFxStatusForm* display) { display_ = display; }

  // The second half of construction: CreateDisplay, the form's position,
  // look, visibility and caption taken into the properties, then Caption
  // "Fax Status".
  void AttachDisplay();
  // The first half of destruction: DestroyDisplay; the form is gone.
  void DetachDisplay();

 private:
  TFxComponentOwner* const owner_;
  TFxStatusForm* display_ = nullptr;
  TPosition position_ = poDesigned;
  bool ctl3D_ = false;
  bool visible_ = false;
  std::string caption_;
  TFxCustomAbstractFax* fax_ = nullptr;
};

}  // namespace ov::faxengine
