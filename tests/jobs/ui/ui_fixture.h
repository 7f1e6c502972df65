// The dialogs' fixture: an application object (offscreen), a temporary
// registry, and message boxes that answer OK and keep their texts.
#pragma once

#include <QApplication>
#include <memory>
#include <string>
#include <vector>

#include "foundation/settings/operator_windows.h"
#include "tests/support/temp_dir.h"

namespace ov::jobs::ui {

// Stands in for the operator's windows: a message box returns mrOk at once instead of waiting for
// a click, and is kept as "caption|text" in the order shown.
class KeptBoxes : public foundation::TOperatorWindows {
 public:
  int ShowMessageBox(const foundation::MessageBoxRequest& request) override {
    boxes.push_back(request.Caption + "|" + request.Text);
    return foundation::mrOk;
  }
  std::unique_ptr<foundation::TProgressView> NewProgressView(QWidget*) override { return nullptr; }
  std::unique_ptr<foundation::TGroupDialog> NewGroupDialog(QWidget*) override { return nullptr; }
  std::vector<std::string> boxes;
};

class DialogTest : public test::TempEnvTest {
 protected:
  void SetUp() override {
    TempEnvTest::SetUp();
    // QApplication keeps references to argc and argv, so they are static and outlive it.
    static int argc = 1;
    static char name[] = "jobs_ui_tests";
    static char* argv[] = {name, nullptr};
    if (!QApplication::instance()) app_ = std::make_unique<QApplication>(argc, argv);
    foundation::SetOperatorWindows(&boxes_);
  }
  void TearDown() override {
    // Unhooks boxes_ before the fixture is destroyed, so the global pointer doesn't dangle. The
    // application goes next, and the temporary environment last.
    foundation::SetOperatorWindows(nullptr);
    app_.reset();
    TempEnvTest::TearDown();
  }
  std::unique_ptr<QApplication> app_;
  KeptBoxes boxes_;
};

}  // namespace ov::jobs::ui
