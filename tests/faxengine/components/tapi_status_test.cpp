// The TAPI status link: the caption it starts with, the properties it takes
// from its form and passes on, and its link with a device.
#include "faxengine/components/tapi_status.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "faxengine/components/tapi_device.h"

namespace ov::faxengine {
namespace {

// A form that keeps what is set on it, in order.
struct KeptForm : TFxStatusForm {
  TPosition Position() const override { return position; }
  bool Ctl3D() const override { return ctl3D; }
  bool Visible() const override { return visible; }
  std::string Caption() const override { return caption; }
  void SetPosition(TPosition p) override { sets.push_back("Position"), position = p; }
  void SetCtl3D(bool v) override { sets.push_back("Ctl3D"), ctl3D = v; }
  void SetVisible(bool v) override { sets.push_back("Visible"), visible = v; }
  // Records the text itself instead of the property's name, so `sets` shows which caption arrived.
  void SetCaption(const std::string& c) override { sets.push_back(c), caption = c; }

  TPosition position = poDefault;
  bool ctl3D = true;
  bool visible = true;
  std::string caption;
  std::vector<std::string> sets;
};

// A call-progress window whose form is made with the caption the link holds
// at that moment, or with a caption of its own.
class CallProgress : public TFxAbstractTapiStatus {
 public:
  CallProgress(TFxComponentOwner* owner, std::string ownCaption = "")
      : TFxAbstractTapiStatus(owner), ownCaption_(std::move(ownCaption)) {
    // Called here and not left to the base constructor, because virtual calls made while the base
    // is being built do not reach this class's MakeStatusForm. `ownCaption_` is also set by now,
    // and making the form reads it.
    AttachStatusForm();
  }
  // Has to happen in this destructor: once it has finished, `form_` is destroyed and a virtual
  // call no longer reaches FreeStatusForm below.
  ~CallProgress() override { DetachStatusForm(); }
  void ShowStatus(bool, bool, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t) override {}
  KeptForm* Form() { return form_.get(); }
  int freed = 0;

 protected:
  void MakeStatusForm() override {
    form_ = std::make_unique<KeptForm>();
    // Written straight to the field and not through SetCaption, so `sets` stays empty and any
    // entry in it comes from the link. An empty `ownCaption_` means the link's caption is used.
    form_->caption = ownCaption_.empty() ? Caption() : ownCaption_;
    SetStatusForm(form_.get());
  }
  void FreeStatusForm() override {
    ++freed;
    form_.reset();
  }

 private:
  std::string ownCaption_;
  std::unique_ptr<KeptForm> form_;
};

TEST(TapiStatusLink, TheCaptionIsCallProgressAndTheFormsPropertiesAreTaken) {
  CallProgress s(nullptr);
  EXPECT_EQ(s.Caption(), "Call Progress") << "set before the form is made";
  EXPECT_EQ(s.Form()->caption, "Call Progress");
  EXPECT_EQ(s.Position(), poDefault);
  EXPECT_TRUE(s.Ctl3D());
  EXPECT_TRUE(s.Visible());
  EXPECT_TRUE(s.Form()->sets.empty()) << "taking the form's values sets nothing on it";
  EXPECT_EQ(s.StatusForm(), s.Form());

  CallProgress own(nullptr, "Line 1");
  EXPECT_EQ(own.Caption(), "Line 1") << "the form's caption is taken";
}

TEST(TapiStatusLink, EveryWriteReachesTheForm) {
  CallProgress s(nullptr);
  s.SetPosition(poScreenCenter);
  s.SetCtl3D(false);
  s.SetVisible(false);
  // This is the caption already held, and it is still expected among the writes, so an equal value
  // must be passed on and not filtered out.
  s.SetCaption("Call Progress");
  KeptForm& f = *s.Form();
  EXPECT_EQ(f.sets, (std::vector<std::string>{"Position", "Ctl3D", "Visible", "Call Progress"}));
  EXPECT_EQ(f.position, poScreenCenter);
  EXPECT_FALSE(f.ctl3D);
  EXPECT_FALSE(f.visible);
  EXPECT_EQ(s.Position(), poScreenCenter);
}

TEST(TapiStatusLink, TheFormGoesWithTheWindowAndTheLinkWithEitherSide) {
  TFxComponentOwner owner;
  auto s = std::make_unique<CallProgress>(&owner);
  {
    TFxTapiDevice device(&owner);
    EXPECT_EQ(device.StatusDisplay(), s.get());
    EXPECT_EQ(s->TapiDevice(), &device);
  }
  EXPECT_EQ(s->TapiDevice(), nullptr) << "the device went";

  // This device has no owner and is linked by hand, so the end of the window must clear the
  // device's pointer without an owner in common.
  TFxTapiDevice device(nullptr);
  device.SetStatusDisplay(s.get());
  EXPECT_EQ(s->TapiDevice(), &device);
  s.reset();
  EXPECT_EQ(device.StatusDisplay(), nullptr) << "the window went";
}

}  // namespace
}  // namespace ov::faxengine
