/*
 * Checks the dialog that picks the modems to reinitialize, both directly and through
 * ChooseModemsToReinitialize. Modem count and names come from a temporary registry. Without modems
 * the dialog warns and cancels itself; otherwise the user takes all configured modems or selects
 * some from the list. The tests also pin what opening the dialog writes back to the registry and
 * what it must leave uncreated.
 */
#include "jobs/ui/modem_reinit_form.h"

#include <gtest/gtest.h>

#include <QLabel>
#include <QListWidget>
#include <QPushButton>
#include <QRadioButton>
#include <QTimer>

#include "foundation/settings/settings_reader.h"
#include "platform/registry.h"
#include "tests/jobs/ui/ui_fixture.h"

namespace ov::jobs::ui {
namespace {

class ModemReInitTest : public DialogTest {
 protected:
  // Prepares the registry. A negative count leaves Modems Configured out, and the name "-" creates
  // the modem's key without a Modem Name, which is a different case from an empty name.
  static void Modems(int configured, const std::vector<std::pair<int, std::string>>& names) {
    platform::Registry reg;
    ASSERT_TRUE(reg.OpenKey(foundation::SettingsKey("Modems"), true));
    if (configured >= 0) reg.WriteInteger("Modems Configured", configured);
    for (const auto& [n, name] : names) {
      platform::Registry m;
      ASSERT_TRUE(m.OpenKey(foundation::SettingsKey("Modems\\Modem " + std::to_string(n)), true));
      if (name != "-") m.WriteString("Modem Name", name);
    }
  }
};

TEST_F(ModemReInitTest, NoModemsWarnsAndCancels) {
  struct Case {
    const char* name;
    bool section;
  } cases[] = {{"no Modems section", false}, {"Modems without a count", true}};
  // The order of the rows matters, since both share one registry: the case without a section has
  // to run before the other one creates it.
  for (const Case& c : cases) {
    // Without this, boxes recorded in the first round would spoil the exact match on a single box
    // in the second.
    boxes_.boxes.clear();
    if (c.section) Modems(-1, {});
    TFmModemReInit form;
    EXPECT_EQ(form.exec(), QDialog::Rejected) << c.name;
    EXPECT_EQ(boxes_.boxes, std::vector<std::string>{"Orvane Fax Server|No Modems are configured !"}) << c.name;
    EXPECT_TRUE(form.ChosenModems().empty() || form.result() == QDialog::Rejected);
    // With no modems the helper also returns by itself, so no click has to be arranged for it.
    EXPECT_TRUE(ChooseModemsToReinitialize(nullptr).empty()) << c.name;
  }
  platform::Registry reg;
  ASSERT_TRUE(reg.OpenKey(foundation::SettingsKey("Modems"), false));
  EXPECT_EQ(reg.ReadInteger("Modems Configured"), 0) << "the missing count is written back";
}

TEST_F(ModemReInitTest, ChoosingAllOrSome) {
  Modems(4, {{1, "Fax A"}, {2, ""}, {4, "-"}});  // modem 3 has no key, modem 4 no name
  TFmModemReInit form;
  EXPECT_EQ(form.windowTitle(), "Reinitialize Modems");
  EXPECT_TRUE(form.rbAll->isChecked());
  EXPECT_FALSE(form.Label1->isEnabled());
  EXPECT_FALSE(form.ModemList->isEnabled());
  form.show();
  ASSERT_EQ(form.ModemList->count(), 1) << "no entry for an empty name";
  EXPECT_EQ(form.ModemList->item(0)->text().toStdString(), "Modem 1: Fax A");
  EXPECT_TRUE(form.btnOK->isEnabled());
  // With All chosen, the result comes from the configured count and not from the list: four modems
  // are returned though just one has an entry.
  EXPECT_EQ(form.ChosenModems(), (std::vector<int>{1, 2, 3, 4}));

  form.rbSelected->click();
  EXPECT_TRUE(form.ModemList->isEnabled());
  EXPECT_TRUE(form.Label1->isEnabled());
  EXPECT_FALSE(form.btnOK->isEnabled()) << "nothing selected yet";
  form.ModemList->item(0)->setSelected(true);
  EXPECT_TRUE(form.btnOK->isEnabled());
  EXPECT_EQ(form.ChosenModems(), std::vector<int>{1});
  form.rbAll->click();
  EXPECT_FALSE(form.ModemList->isEnabled());
  EXPECT_TRUE(form.btnOK->isEnabled());

  // Opened for reading, so these checks cannot create the key whose absence they test.
  platform::Registry reg(platform::KEY_READ);
  EXPECT_FALSE(reg.KeyExists(foundation::SettingsKey("Modems\\Modem 3"))) << "a missing modem key is not created";
  ASSERT_TRUE(reg.OpenKeyReadOnly(foundation::SettingsKey("Modems\\Modem 4")));
  EXPECT_TRUE(reg.ValueExists("Modem Name")) << "a missing name is written back, empty";
  EXPECT_TRUE(boxes_.boxes.empty());
}

TEST_F(ModemReInitTest, OkGivesTheChoiceToTheCaller) {
  Modems(2, {{1, "Fax A"}, {2, "Fax B"}});
  std::vector<int> chosen;
  // Has to be queued before the call below, which blocks in the dialog's own event loop. The timer
  // fires inside that loop, finds the form among the top level windows and clicks it through.
  QTimer::singleShot(0, [] {
    for (QWidget* w : QApplication::topLevelWidgets()) {
      if (auto* form = dynamic_cast<TFmModemReInit*>(w)) {
        form->rbSelected->click();
        form->ModemList->item(1)->setSelected(true);
        form->btnOK->click();
      }
    }
  });
  chosen = ChooseModemsToReinitialize(nullptr);
  // List row 1 stands for modem 2, so the caller must get modem numbers and not row positions.
  EXPECT_EQ(chosen, std::vector<int>{2});
}

}  // namespace
}  // namespace ov::jobs::ui
