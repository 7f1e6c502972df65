/*
 * Drives the special transmit rules dialog the way a user would, with key events and button
 * clicks, and checks what ends up in its list, in the message boxes and in the registry. A rule
 * pairs a fax number with a speed. It travels from the entry field to a tree row, and on OK to a
 * registry subkey that the sending side looks up. The tests read results back from the widgets'
 * public fields and from registry objects of their own, so a rule must really have been stored to
 * be seen.
 */
#include "jobs/ui/special_xmit_form.h"

#include <gtest/gtest.h>

#include <QComboBox>
#include <QKeyEvent>
#include <QLineEdit>
#include <QPushButton>
#include <QTreeWidget>

#include "foundation/settings/settings_reader.h"
#include "jobs/modem/special_transmit_rules.h"
#include "platform/registry.h"
#include "tests/jobs/ui/ui_fixture.h"

namespace ov::jobs::ui {
namespace {

class SpecialXmitTest : public DialogTest {
 protected:
  static std::string RulesKey() { return foundation::SettingsKey("Special Transmit Rules"); }
  // Each character goes out as its own key press with key code 0, so only the event's text
  // identifies it. sendEvent delivers at once, so the field is up to date when this returns.
  static void Type(QLineEdit* edit, const QString& keys) {
    for (QChar ch : keys) {
      QKeyEvent press(QEvent::KeyPress, 0, Qt::NoModifier, QString(ch));
      QApplication::sendEvent(edit, &press);
    }
  }
  // Flattens the tree to "number=speed" strings in display order, so one comparison covers both
  // columns and the row order.
  static std::vector<std::string> Rows(const TFmSpecialXmit& form) {
    std::vector<std::string> rows;
    for (int i = 0; i < form.Tree->topLevelItemCount(); ++i)
      rows.push_back(form.Tree->topLevelItem(i)->text(0).toStdString() + "=" +
                     form.Tree->topLevelItem(i)->text(1).toStdString());
    return rows;
  }
};

TEST_F(SpecialXmitTest, AddingTypingAndDeleting) {
  TFmSpecialXmit form;
  EXPECT_EQ(form.windowTitle(), "Special Transmit Rules");
  EXPECT_EQ(form.cbSpeed->currentText(), "4800");
  EXPECT_FALSE(form.btnAdd->isEnabled());

  Type(form.ebFaxNumber, "1888-555x1212");
  EXPECT_EQ(form.ebFaxNumber->text(), "18885551212") << "only digits go in";
  // The dash and the "x" are refused, one beep each.
  EXPECT_EQ(form.Beeps, 2);
  EXPECT_TRUE(form.btnAdd->isEnabled());
  form.cbSpeed->setCurrentText("9600");
  form.btnAdd->click();
  EXPECT_EQ(Rows(form), std::vector<std::string>{"18885551212=9600"});
  EXPECT_TRUE(form.ebFaxNumber->text().isEmpty());
  EXPECT_FALSE(form.btnAdd->isEnabled());

  Type(form.ebFaxNumber, "18885551212");
  form.btnAdd->click();
  EXPECT_EQ(boxes_.boxes, std::vector<std::string>{"Orvane Fax Server|18885551212 is already in the list"});
  EXPECT_EQ(Rows(form).size(), 1u);

  form.ebFaxNumber->clear();
  Type(form.ebFaxNumber, "5551234");
  form.btnAdd->click();
  EXPECT_FALSE(form.btnDelete->isEnabled()) << "nothing selected";
  form.Tree->topLevelItem(0)->setSelected(true);
  EXPECT_TRUE(form.btnDelete->isEnabled());
  form.btnDelete->click();
  // The second number was added without touching the speed box, so 9600 shows that adding a rule
  // leaves the chosen speed in place.
  EXPECT_EQ(Rows(form), std::vector<std::string>{"5551234=9600"}) << "the speed chosen last";
}

TEST_F(SpecialXmitTest, OkReplacesTheRulesAndAnEmptyListRemovesThem) {
  {
    platform::Registry reg;
    // A rule is a subkey named after the number, with the speed in its "Baud Rate" value.
    ASSERT_TRUE(reg.OpenKey(RulesKey() + "\\5550000", true));
    reg.WriteString("Baud Rate", "2400");
    ASSERT_TRUE(reg.OpenKey(RulesKey() + "\\5551111", true));  // no rate: the default
  }
  {
    TFmSpecialXmit form;
    EXPECT_EQ(Rows(form), (std::vector<std::string>{"5550000=2400", "5551111=4800"}));
    form.Tree->topLevelItem(0)->setSelected(true);
    form.btnDelete->click();
    Type(form.ebFaxNumber, "18885551212");
    form.cbSpeed->setCurrentText("12000");
    form.btnAdd->click();
    form.btnOk->click();
    EXPECT_EQ(form.result(), QDialog::Accepted);
  }
  {
    platform::Registry reg(platform::KEY_READ);
    ASSERT_TRUE(reg.OpenKeyReadOnly(RulesKey()));
    // 5550000 is gone although the form only dropped its row, so OK replaces the stored set
    // instead of adding to it.
    EXPECT_EQ(reg.GetKeyNames(), (std::vector<std::string>{"18885551212", "5551111"}));
  }
  EXPECT_EQ(SpecialTransmitRate("1-888-555-1212"), 12000) << "the sending side reads what was saved";
  // A number without a rule yields 0, not the default speed.
  EXPECT_EQ(SpecialTransmitRate("5550000"), 0);

  TFmSpecialXmit empty;
  empty.Tree->selectAll();
  empty.btnDelete->click();
  empty.btnOk->click();
  platform::Registry reg(platform::KEY_READ);
  EXPECT_FALSE(reg.KeyExists(RulesKey()));
}

TEST_F(SpecialXmitTest, BlankFieldsStayOpen) {
  TFmSpecialXmit form;
  // Puts a row straight into the tree, bypassing the Add button, so that its speed column is blank
  // when OK is clicked.
  auto* row = new QTreeWidgetItem(form.Tree);
  row->setText(0, "5551234");
  form.btnOk->click();
  EXPECT_EQ(boxes_.boxes, std::vector<std::string>{"Orvane Fax Server|Blank fields are not allowed"});
  EXPECT_NE(form.result(), QDialog::Accepted);
  platform::Registry reg(platform::KEY_READ);
  EXPECT_FALSE(reg.KeyExists(RulesKey())) << "nothing saved";
}

}  // namespace
}  // namespace ov::jobs::ui
