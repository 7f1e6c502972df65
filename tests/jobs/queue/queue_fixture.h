// The queues' fixture: the two global lists made fresh, a temporary
// registry, and a hub window on the test's thread that records the number
// of every message posted to it.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "foundation/settings/global_state.h"
#include "foundation/settings/settings_reader.h"
#include "foundation/utils/hub_posting.h"
#include "platform/messages.h"
#include "platform/registry.h"
#include "tests/support/temp_dir.h"

namespace ov::jobs {

class QueueTest : public test::TempEnvTest {
 protected:
  void SetUp() override {
    TempEnvTest::SetUp();
    foundation::FaxJobList = std::make_unique<foundation::TThreadList<foundation::TFaxJobRecord>>();
    foundation::DialingQueueList = std::make_unique<foundation::TThreadList<foundation::TFaxNumberInProgress>>();
    hub_ = platform::CreateMessageWindow(
        [this](platform::HWND, platform::UINT msg, platform::WPARAM, platform::LPARAM lp) -> platform::LRESULT {
          posts_.push_back(msg);
          if (msg == 34834) texts_.push_back(platform::TakeBlock<foundation::TLogLineBlock>(lp)->Text.str());
          return 0;
        });
    foundation::SetHubWindow(hub_);
  }
  void TearDown() override {
    foundation::SetHubWindow(0);
    platform::DestroyMessageWindow(hub_);
    foundation::FaxJobList.reset();
    foundation::DialingQueueList.reset();
    TempEnvTest::TearDown();
  }
  // The messages the hub got since the last call.
  std::vector<platform::UINT> Posts() {
    platform::MSG m;
    while (platform::PeekMessage(m)) platform::DispatchMessage(m);
    return std::exchange(posts_, {});
  }
  static void SetUseIFax(bool on) {
    platform::Registry reg;
    ASSERT_TRUE(reg.OpenKey(foundation::SettingsKey("General"), true));
    reg.WriteBool("Use iFax", on);
  }

  platform::HWND hub_ = 0;
  std::vector<platform::UINT> posts_;
  std::vector<std::string> texts_;
};

}  // namespace ov::jobs
