// The fax status window link: the properties it takes from its form and
// passes on, and its link with a fax component.
#include "faxengine/components/fax_status_link.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "faxengine/components/fax_components.h"

namespace ov::faxengine {
namespace {

// A form that records what is set on it.
class RecordingForm : public TFxStatusForm {
 public:
  TPosition Position() const override { return position; }
  // Each setter stores the value and logs the call, so a test can tell a value set again from one
  // never set. Only the caption is logged with its text.
  void SetPosition(TPosition p) override { position = p, calls.push_back("Position"); }
  bool Ctl3D() const override { return ctl3D; }
  void SetCtl3D(bool v) override { ctl3D = v, calls.push_back("Ctl3D"); }
  bool Visible() const override { return visible; }
  void SetVisible(bool v) override { visible = v, calls.push_back("Visible"); }
  std::string Caption() const override { return caption; }
  void SetCaption(const std::string& c) override { caption = c, calls.push_back("Caption=" + c); }

  // The start values a window must take over when it attaches the form, apart from the caption,
  // which it replaces.
  TPosition position = poScreenCenter;
  bool ctl3D = true;
  bool visible = false;
  std::string caption = "Form1";
  std::vector<std::string> calls;
};

// The smallest concrete status window.
class TestStatus : public TFxAbstractFaxStatus {
 public:
  explicit TestStatus(TFxComponentOwner* owner, std::vector<std::string>* destroyed = nullptr)
      : TFxAbstractFaxStatus(owner), destroyed_(destroyed) {
    // Called here and not by the base constructor, because CreateDisplay is virtual and its
    // override can only be reached once construction has got to this class.
    AttachDisplay();
  }
  // For the same reason the form must go here, while the DestroyDisplay override and form_ still
  // exist.
  ~TestStatus() override { DetachDisplay(); }
  void UpdateDisplay(bool first, bool last) override { updates.push_back({first, last}); }
  RecordingForm* Form() { return form_.get(); }
  std::vector<std::pair<bool, bool>> updates;

 protected:
  void CreateDisplay() override {
    form_ = std::make_unique<RecordingForm>();
    // The base gets a plain pointer; form_ stays the owner and must live until DestroyDisplay.
    SetDisplay(form_.get());
  }
  void DestroyDisplay() override {
    if (destroyed_) destroyed_->push_back("display");
    form_.reset();
  }

 private:
  std::unique_ptr<RecordingForm> form_;
  // Not owned and may be null. The list must outlive the window, whose destructor writes to it.
  std::vector<std::string>* destroyed_;
};

TEST(FaxStatusLink, TheFormsPropertiesAreTakenThenTheCaptionIsSet) {
  TestStatus s(nullptr);
  EXPECT_EQ(s.Position(), poScreenCenter);
  EXPECT_TRUE(s.Ctl3D());
  EXPECT_FALSE(s.Visible());
  EXPECT_EQ(s.Caption(), "Fax Status");
  EXPECT_EQ(s.Form()->caption, "Fax Status");
  // A single call proves that position, 3D look and visibility were only read from the form and
  // not written back to it.
  EXPECT_EQ(s.Form()->calls, std::vector<std::string>{"Caption=Fax Status"});
  EXPECT_EQ(s.Display(), s.Form());
}

TEST(FaxStatusLink, OnlyChangedValuesReachTheForm) {
  TestStatus s(nullptr);
  RecordingForm& form = *s.Form();
  // Drops the caption call made during construction, so that the list holds only what the setters
  // below cause.
  form.calls.clear();
  s.SetCaption("Fax Status");  // the same text
  s.SetPosition(poScreenCenter);
  s.SetCtl3D(true);
  s.SetVisible(false);
  EXPECT_TRUE(form.calls.empty());

  s.SetCaption("Line 1");
  s.SetPosition(poDesktopCenter);
  s.SetCtl3D(false);
  s.SetVisible(true);
  // Each changed value reaches the form once, in the order in which the setters were called.
  EXPECT_EQ(form.calls, (std::vector<std::string>{"Caption=Line 1", "Position", "Ctl3D", "Visible"}));
  EXPECT_EQ(form.position, poDesktopCenter);
  EXPECT_TRUE(form.visible);
  EXPECT_EQ(s.Caption(), "Line 1");
}

TEST(FaxStatusLink, TheFormIsDestroyedWithTheWindow) {
  // Declared outside the block so that it can still be read after the window is gone.
  std::vector<std::string> destroyed;
  { TestStatus s(nullptr, &destroyed); }
  // Exactly one entry: the form is destroyed, and not a second time by another step of the
  // destruction.
  EXPECT_EQ(destroyed, std::vector<std::string>{"display"});
}

TEST(FaxStatusLink, AFaxComponentLinksTheFirstUnlinkedWindowOfItsOwner) {
  TFxComponentOwner owner;
  TestStatus first(&owner);
  TFxSendFax send(&owner);
  EXPECT_EQ(send.StatusDisplay(), &first);
  EXPECT_EQ(first.Fax(), &send);

  TFxReceiveFax receive(&owner);
  EXPECT_EQ(receive.StatusDisplay(), nullptr) << "the only window is linked already";
  // The receive component found no free window when it was made, so this later arrival is what
  // completes its link.
  TestStatus second(&owner);
  EXPECT_EQ(receive.StatusDisplay(), &second) << "a window that joins later is linked";
  EXPECT_EQ(second.Fax(), &receive);
  EXPECT_EQ(send.StatusDisplay(), &first) << "a linked component keeps its window";
}

TEST(FaxStatusLink, TheLinkGoesWithEitherSide) {
  TFxComponentOwner owner;
  auto status = std::make_unique<TestStatus>(&owner);
  auto send = std::make_unique<TFxSendFax>(&owner);
  ASSERT_EQ(send->StatusDisplay(), status.get());
  send.reset();
  EXPECT_EQ(status->Fax(), nullptr);

  // The window was released by the send component above and is therefore free for the next one
  // made under the owner.
  TFxReceiveFax receive(&owner);
  ASSERT_EQ(receive.StatusDisplay(), status.get());
  status.reset();
  EXPECT_EQ(receive.StatusDisplay(), nullptr);
}

}  // namespace
}  // namespace ov::faxengine
