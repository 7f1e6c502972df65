// The "Device Selection" dialog over a COM map of pseudo-terminals: no TAPI
// lines, the available ports as "Direct to COM" entries, the list made on
// the first show only, the preselection and what OK and Cancel yield.
#include "faxengine/ui/device_selection_form.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QComboBox>
#include <QPushButton>
#include <QTimer>
#include <functional>
#include <memory>

#include "platform/com_ports.h"
#include "tests/support/com_map.h"
#include "tests/support/pty_pair.h"
#include "tests/support/temp_dir.h"

namespace ov::faxengine::ui {
namespace {

class DeviceSelectionForm : public test::TempEnvTest {
 protected:
  void SetUp() override {
    TempEnvTest::SetUp();
    static int argc = 1;
    static char name[] = "faxengine_ui_tests";
    static char* argv[] = {name, nullptr};
    if (!QApplication::instance()) app_ = std::make_unique<QApplication>(argc, argv);
    test::MapComPortsAway(tmp_.path());
    platform::MapComPort(3, com3_.SlavePath());
    platform::MapComPort(12, com12_.SlavePath());
  }
  // Shows `form` modally while `act` works the dialog once it is up (its
  // list is made while it is being shown, serving events); the modal result.
  static int ShowAndDo(TDeviceSelectionForm& form, const std::function<void(TDeviceSelectionForm&)>& act) {
    QTimer poll;
    poll.setInterval(5);
    QObject::connect(&poll, &QTimer::timeout, [&] {
      if (QApplication::activeModalWidget() != &form) return;
      poll.stop();
      act(form);
    });
    poll.start();
    return form.exec();
  }
  static QStringList Entries(const TDeviceSelectionForm& form) {
    QStringList list;
    for (int i = 0; i < form.dsfComboBox->count(); ++i) list << form.dsfComboBox->itemText(i);
    return list;
  }
  std::unique_ptr<QApplication> app_;
  test::PtyPair com3_, com12_;
};

TEST_F(DeviceSelectionForm, ListsNoLinesAndTheMappedPortsOnceAndYieldsTheChosenPort) {
  TDeviceSelectionForm form;
  EXPECT_EQ(form.windowTitle(), "Device Selection");
  EXPECT_TRUE(form.dsfOkBitBtn->isDefault());
  EXPECT_EQ(form.dsfCancelBitBtn->text(), "Cancel");
  EXPECT_EQ(form.SelectedKind(), TDeviceSelectionForm::kKindTapiLine);
  form.ShowTapiDevices = true;
  form.ShowPorts = true;
  form.SetSelectedName("No Such Line");
  EXPECT_EQ(form.dsfComboBox->count(), 0) << "filled when first shown";

  const QStringList expected{"Direct to COM3", "Direct to COM12"};
  EXPECT_EQ(ShowAndDo(form,
                      [&](TDeviceSelectionForm& f) {
                        EXPECT_EQ(Entries(f), expected);
                        EXPECT_EQ(f.dsfComboBox->currentIndex(), 0) << "an unknown name: the first entry";
                        f.dsfComboBox->setCurrentIndex(1);
                        f.dsfOkBitBtn->click();
                      }),
            TDeviceSelectionForm::kOk);
  EXPECT_EQ(form.SelectedKind(), TDeviceSelectionForm::kKindComPort);
  EXPECT_EQ(form.SelectedComNumber(), 12);
  EXPECT_EQ(form.SelectedName(), "Direct to COM12");

  // A second show keeps the first list, though a port has gone meanwhile,
  // and preselects the port chosen.
  platform::MapComPort(3, tmp_ / "gone");
  EXPECT_EQ(ShowAndDo(form,
                      [&](TDeviceSelectionForm& f) {
                        EXPECT_EQ(Entries(f), expected);
                        EXPECT_EQ(f.dsfComboBox->currentText(), "Direct to COM12");
                        f.dsfCancelBitBtn->click();
                      }),
            TDeviceSelectionForm::kCancel);
}

TEST_F(DeviceSelectionForm, PreselectsByPortThenByNameAndCancelsByEscape) {
  TDeviceSelectionForm byPort;
  byPort.ShowPorts = true;
  byPort.SetSelectedKind(TDeviceSelectionForm::kKindComPort);
  byPort.SetSelectedComNumber(12);
  EXPECT_EQ(ShowAndDo(byPort,
                      [](TDeviceSelectionForm& f) {
                        EXPECT_EQ(f.dsfComboBox->currentText(), "Direct to COM12");
                        f.reject();  // Escape or the window's close
                      }),
            TDeviceSelectionForm::kCancel);

  TDeviceSelectionForm byName;
  byName.ShowPorts = true;
  byName.SetSelectedName("Direct to COM12");
  EXPECT_EQ(ShowAndDo(byName,
                      [](TDeviceSelectionForm& f) {
                        EXPECT_EQ(f.dsfComboBox->currentText(), "Direct to COM12");
                        f.dsfOkBitBtn->click();
                      }),
            TDeviceSelectionForm::kOk);
  EXPECT_EQ(byName.SelectedComNumber(), 12);

  TDeviceSelectionForm linesOnly;
  linesOnly.ShowTapiDevices = true;
  EXPECT_EQ(ShowAndDo(linesOnly,
                      [](TDeviceSelectionForm& f) {
                        EXPECT_EQ(f.dsfComboBox->count(), 0) << "no TAPI line on this platform";
                        f.dsfOkBitBtn->click();
                      }),
            TDeviceSelectionForm::kOk);
  EXPECT_EQ(linesOnly.SelectedKind(), TDeviceSelectionForm::kKindTapiLine);
  EXPECT_EQ(linesOnly.SelectedComNumber(), 0);
  EXPECT_EQ(linesOnly.SelectedName(), "");
}

}  // namespace
}  // namespace ov::faxengine::ui
