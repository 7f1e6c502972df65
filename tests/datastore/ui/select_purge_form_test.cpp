// The purge selection dialog: the boxes as each opener presets them, the
// type and days it hands back, and Ok only while a type is chosen.
#include "datastore/ui/select_purge_form.h"

#include <gtest/gtest.h>

#include <QCheckBox>
#include <QLabel>
#include <QPushButton>
#include <QRadioButton>
#include <QSpinBox>

#include "tests/datastore/ui/form_test_support.h"

namespace ov::datastore::ui {
namespace {

using SelectPurgeFormTest = test::FormTest;

// Both tests preset a form as an opener would and then compare its widgets with the values that
// FaxType and Days return. The boxes decide the type: 0 for incoming alone, 1 for outgoing alone,
// 2 for both. The days start at 30 whoever opens the form.
TEST_F(SelectPurgeFormTest, EachOpenerPresetsTheBoxesAndTheType) {
  struct Case {
    const char* opener;
    TPurgeFaxType from;
    // An opener for one direction leaves the other box both unchecked and disabled, so the
    // operator cannot add it.
    bool in, inEnabled, out, outEnabled;
    int type;
  };
  const Case cases[] = {
      {"incoming purge button", ptIncoming, true, true, false, false, 0},
      {"outgoing purge button", ptOutgoing, false, false, true, true, 1},
      {"menu", ptBoth, true, true, true, true, 2},
  };
  for (const Case& c : cases) {
    TFmSelectPurge form;
    form.Preset(c.from);
    EXPECT_EQ(form.windowTitle(), "Purge Fax Records");
    EXPECT_EQ(form.cbIn->isChecked(), c.in) << c.opener;
    EXPECT_EQ(form.cbIn->isEnabled(), c.inEnabled) << c.opener;
    EXPECT_EQ(form.cbOut->isChecked(), c.out) << c.opener;
    EXPECT_EQ(form.cbOut->isEnabled(), c.outEnabled) << c.opener;
    EXPECT_EQ(form.FaxType(), c.type) << c.opener;
    EXPECT_EQ(form.Days(), 30) << c.opener;
    EXPECT_EQ(form.seDays->value(), 30);
    EXPECT_TRUE(form.btnOk->isEnabled());
  }
}

TEST_F(SelectPurgeFormTest, TheOperatorsChoices) {
  TFmSelectPurge form;
  form.Preset(ptBoth);
  form.cbOut->setChecked(false);
  EXPECT_EQ(form.FaxType(), 0);
  // With neither box checked no type fits, and FaxType stays at the last one, 0. The disabled Ok
  // button is what tells this state from a real choice of incoming.
  form.cbIn->setChecked(false);
  EXPECT_FALSE(form.btnOk->isEnabled()) << "no type chosen";
  EXPECT_EQ(form.FaxType(), 0) << "keeps its value";
  form.cbOut->setChecked(true);
  EXPECT_TRUE(form.btnOk->isEnabled());
  EXPECT_EQ(form.FaxType(), 1);

  form.seDays->setValue(90);
  EXPECT_EQ(form.Days(), 90);
  // The spin box pulls a value into its range instead of refusing it: 5000 becomes 1000, and 0
  // becomes 1.
  form.seDays->setValue(5000);
  EXPECT_EQ(form.Days(), 1000) << "at most 1000";
  form.seDays->setValue(0);
  EXPECT_EQ(form.Days(), 1) << "at least 1";
  EXPECT_TRUE(form.rbPurgeByDate->isChecked());
  EXPECT_TRUE(form.seDays->isEnabled());
  EXPECT_TRUE(form.lblDays->isEnabled());
}

}  // namespace
}  // namespace ov::datastore::ui
