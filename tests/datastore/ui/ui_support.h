// Shared by the tests of the data store's windows: message boxes that keep
// their texts and answer from a queue, and a fixture with a QApplication.
#pragma once

#include <gtest/gtest.h>

#include <QApplication>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "foundation/settings/operator_windows.h"
#include "tests/datastore/datastore_support.h"

namespace ov::datastore::ui {

// Message boxes that keep their texts and answer from a queue (OK when empty).
class AnsweringBoxes : public foundation::TOperatorWindows {
 public:
  int ShowMessageBox(const foundation::MessageBoxRequest& request) override {
    texts.push_back(request.Text);
    if (answers.empty()) return foundation::mrOk;
    const int a = answers.front();
    answers.pop_front();
    return a;
  }
  std::unique_ptr<foundation::TProgressView> NewProgressView(QWidget*) override { return nullptr; }
  std::unique_ptr<foundation::TGroupDialog> NewGroupDialog(QWidget*) override { return nullptr; }
  std::vector<std::string> texts;
  std::deque<int> answers;
};

class DataStoreWindowTest : public test::DataStoreTest {
 protected:
  void SetUp() override {
    DataStoreTest::SetUp();
    static int argc = 1;
    static char name[] = "datastore_ui_tests";
    static char* argv[] = {name, nullptr};
    if (!QApplication::instance()) app_ = std::make_unique<QApplication>(argc, argv);
    foundation::SetOperatorWindows(&boxes_);
  }
  void TearDown() override {
    foundation::SetOperatorWindows(nullptr);
    app_.reset();
    DataStoreTest::TearDown();
  }
  std::unique_ptr<QApplication> app_;
  AnsweringBoxes boxes_;
};

}  // namespace ov::datastore::ui
