// The "Select Port" dialog over a COM map of pseudo-terminals.
#include "faxengine/ui/com_select_form.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QComboBox>
#include <QPushButton>
#include <QTimer>

#include "faxengine/serial/port_availability.h"
#include "platform/com_ports.h"
#include "platform/serial.h"
#include "tests/support/com_map.h"
#include "tests/support/pty_io.h"
#include "tests/support/pty_pair.h"
#include "tests/support/temp_dir.h"

namespace ov::faxengine::ui {
namespace {

class ComSelectForm : public test::TempEnvTest {
 protected:
  void SetUp() override {
    TempEnvTest::SetUp();
    // QApplication keeps references to argc and argv for its whole life, so they are static rather
    // than locals of SetUp.
    static int argc = 1;
    static char name[] = "faxengine_ui_tests";
    static char* argv[] = {name, nullptr};
    if (!QApplication::instance()) app_ = std::make_unique<QApplication>(argc, argv);
    test::MapComPortsAway(tmp_.path());
  }
  void TearDown() override {
    // InstallComSelectForm leaves a selector behind that opens a dialog. Clearing it keeps a later
    // SelectComPort in this process from waiting on a window.
    SetPortSelector({});
    TempEnvTest::TearDown();
  }
  // Runs ShowComSelectForm while `act` presses a button of the open dialog.
  int ShowAndPress(const std::function<void(TComSelectForm*)>& act) {
    // The timer is queued before SelectComPort blocks and fires inside the dialog's own event
    // loop. Capturing by reference is sound because this function is still on the stack at that
    // moment.
    QTimer::singleShot(0, [&] {
      auto* form = dynamic_cast<TComSelectForm*>(QApplication::activeModalWidget());
      // ASSERT returns from the lambda only, not from ShowAndPress, and it keeps act from being
      // called with a null form.
      ASSERT_NE(form, nullptr);
      act(form);
    });
    return SelectComPort();
  }
  std::unique_ptr<QApplication> app_;
};

TEST_F(ComSelectForm, ListsTheAvailablePortsAndYieldsTheChosenNumber) {
  test::PtyPair held, free;
  platform::MapComPort(3, held.SlavePath());
  platform::MapComPort(11, free.SlavePath());
  platform::SerialDevice otherProgram;
  platform::SerialError err;
  ASSERT_TRUE(otherProgram.Open(held.SlavePath(), &err));

  // The ports must be mapped and held before this line, since the list is already filled when the
  // constructor returns.
  TComSelectForm form;
  EXPECT_EQ(form.windowTitle(), "Select Port");
  ASSERT_EQ(form.PortsComboBox->count(), 2);
  EXPECT_EQ(form.PortsComboBox->itemText(0), "COM3") << "held by another program, still listed";
  EXPECT_EQ(form.PortsComboBox->itemText(1), "COM11");
  EXPECT_EQ(form.PortsComboBox->currentIndex(), 0);
  EXPECT_EQ(form.SelectedComNumber(), 3);
  form.PortsComboBox->setCurrentIndex(1);
  EXPECT_EQ(form.SelectedComNumber(), 11);
  EXPECT_TRUE(form.OkBtn->isDefault());
  EXPECT_EQ(form.AbortBtn->text(), "Cancel");

  InstallComSelectForm();
  // Index 1 is COM11, so the number returned must come from the entry's port and not from its
  // position in the list.
  EXPECT_EQ(ShowAndPress([](TComSelectForm* f) {
              f->PortsComboBox->setCurrentIndex(1);
              f->OkBtn->click();
            }),
            11);
  EXPECT_EQ(ShowAndPress([](TComSelectForm* f) { f->AbortBtn->click(); }), 0) << "Cancel chooses nothing";
}

TEST_F(ComSelectForm, WithNoUsablePortOkChoosesNothing) {
  TComSelectForm form;
  EXPECT_EQ(form.PortsComboBox->count(), 0);
  InstallComSelectForm();
  // OK on an empty list gives the same 0 as Cancel, so a caller need not tell the two apart.
  EXPECT_EQ(ShowAndPress([](TComSelectForm* f) { f->OkBtn->click(); }), 0);
}

}  // namespace
}  // namespace ov::faxengine::ui
