// Shared by the data store's window tests: message boxes that keep their
// texts and answer from a script, a data store test with a Qt application
// (offscreen) and those boxes installed, and the same with the database
// server program running.
#pragma once

#include <gtest/gtest.h>

#include <QApplication>
#include <deque>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "datastore/server/db_server_handler.h"
#include "foundation/settings/operator_windows.h"
#include "tests/datastore/datastore_support.h"

namespace ov::test {

// Message boxes that keep their texts and answer from a queue (OK when empty).
class AnsweringBoxes : public foundation::TOperatorWindows {
 public:
  int ShowMessageBox(const foundation::MessageBoxRequest& request) override {
    texts.push_back(request.Text);
    icons.push_back(request.Icon);
    if (answers.empty()) return foundation::mrOk;
    const int a = answers.front();
    answers.pop_front();
    return a;
  }
  std::unique_ptr<foundation::TProgressView> NewProgressView(QWidget*) override { return nullptr; }
  std::unique_ptr<foundation::TGroupDialog> NewGroupDialog(QWidget*) override { return nullptr; }
  std::vector<std::string> texts;
  std::vector<foundation::MessageIcon> icons;
  std::deque<int> answers;
};

class FormTest : public DataStoreTest {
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

// A FormTest with the database server program running on free loopback
// ports in a temporary state folder, configured for the fax server, the
// failover folder and one network client ("Front").
class DBServerFormTest : public FormTest {
 protected:
  void SetUp() override {
    FormTest::SetUp();
    UseTestDBServer(tmp_ / "state", std::filesystem::path(OVDBSRVR_PROGRAM).parent_path().string());
    MakeKey(Key("Network Clients\\Front"));
    failover_ = tmp_ / "failover";
    std::filesystem::create_directories(failover_);
    Put("General", "Failover Path", failover_);
    std::string error;
    ASSERT_TRUE(datastore::TDBServerHandlerClass::ConfigureDatabaseServer(error))
        << error << "\n" << datastore::LastDBServerError();
  }
  void TearDown() override {
    datastore::DBServerTimings().KillGraceMs = 500;
    datastore::TDBServerHandlerClass::KillDBServer();
    datastore::SetDBServerStateFolder("");
    datastore::SetDBServerProgramFolder("");
    FormTest::TearDown();
  }
  std::string failover_;
};

}  // namespace ov::test
