// Shared by the data store tests: a temporary settings store and data
// folder (General "Data Path"), the components' engine set up as the data
// module sets it, a hub window that keeps the lines posted to it, and the
// output of a helper program.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "datastore/access/data_engine.h"
#include "datastore/access/db_server_login.h"
#include "datastore/server/db_server_handler.h"
#include "dbengine/components/engine/session.h"
#include "dbengine/components/engine/engine_component.h"
#include "dbengine/components/engine/engine_instance.h"
#include "foundation/settings/global_state.h"
#include "foundation/utils/hub_posting.h"
#include "platform/messages.h"
#include "tests/foundation/settings_store.h"
#include "tests/support/temp_dir.h"

namespace ov::test {

// What a command prints on its standard output; fails the test when it
// does not end with 0.
inline std::string CommandOutput(const std::string& command) {
  std::string output;
  if (FILE* p = ::popen(command.c_str(), "r")) {
    char buffer[4096];
    size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, p)) > 0) output.append(buffer, n);
    EXPECT_EQ(::pclose(p), 0) << command;
  }
  return output;
}

// A loopback port on which nobody listens (as far as a test can tell).
inline uint16_t FreePort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  socklen_t n = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n);
  ::close(fd);
  return ntohs(a.sin_port);
}

// A remote session on `port` as `user`, encrypted as the fax server's
// clients are; raises what the log-on raises.
inline std::unique_ptr<dbengine::TOVDBSession> RemoteLogOn(int32_t port, const std::string& user,
                                                           const std::string& password) {
  auto s = std::make_unique<dbengine::TOVDBSession>();
  s->SetAutoSessionName(true);
  s->SetSessionType(dbengine::stRemote);
  s->SetRemotePort(static_cast<uint16_t>(port));
  s->SetRemoteEncryption(true);
  s->SetRemoteEncryptionPassword(datastore::DBServerEncryptionPassword(""));
  s->SetRemoteTimeout(20);
  s->SetRemoteUser(user);
  s->SetRemotePassword(password);
  s->SetActive(true);
  return s;
}

// The database server kept in `stateFolder`, run from `programFolder`, on
// two free ports and with waits short enough for a test.
inline void UseTestDBServer(const std::string& stateFolder, const std::string& programFolder) {
  datastore::SetDBServerStateFolder(stateFolder);
  datastore::SetDBServerProgramFolder(programFolder);
  PutInt("General", "Use Database Server", 1);
  PutInt("General", "Main Port", FreePort());
  PutInt("General", "Admin Port", FreePort());
  auto& t = datastore::DBServerTimings();
  t = {};
  t.StopWaitMs = 0;
  t.KillGraceMs = 3000;
  t.PollMs = 5;
  t.ReadyTimeoutMs = 20000;
  t.RequestTimeoutSeconds = 20;
}

// Keeps the log and error lines posted to it, as "<source>: <text>".
class LineHub {
 public:
  LineHub() {
    window_ = platform::CreateMessageWindow(
        [this](platform::HWND, platform::UINT msg, platform::WPARAM, platform::LPARAM lParam) -> platform::LRESULT {
          if (msg == foundation::WM_ERROR_LOG) {
            auto block = platform::TakeBlock<foundation::TErrorLogBlock>(lParam);
            lines_.push_back(block->Source.str() + ": " + block->Message.str());
          } else if (msg == foundation::WM_LOG_LINE) {
            auto block = platform::TakeBlock<foundation::TLogLineBlock>(lParam);
            lines_.push_back(block->Source.str() + ": " + block->Text.str());
          }
          return 0;
        });
    foundation::SetHubWindow(window_);
  }
  ~LineHub() {
    foundation::SetHubWindow(0);
    Pump();
    platform::DestroyMessageWindow(window_);
  }
  LineHub(const LineHub&) = delete;
  LineHub& operator=(const LineHub&) = delete;
  const std::vector<std::string>& Lines() {
    Pump();
    return lines_;
  }

 private:
  static void Pump() {
    platform::MSG m;
    while (platform::PeekMessage(m)) platform::DispatchMessage(m);
  }
  platform::HWND window_ = 0;
  std::vector<std::string> lines_;
};

// The BLOB whose data starts with `marker` made unreadable in the table's
// BLOB file: its first block claims more bytes than a block holds, which a
// read refuses (8963). False when the marker is not in the file.
inline bool MakeBlobUnreadable(const std::string& blobFile, const std::string& marker) {
  std::string bytes = ReadFile(blobFile);
  const size_t at = bytes.find(marker);
  constexpr size_t kBlockHeader = 18, kUsedBytes = 8;
  if (at == std::string::npos || at < kBlockHeader) return false;
  bytes[at - kBlockHeader + kUsedBytes] = '\xff';
  bytes[at - kBlockHeader + kUsedBytes + 1] = '\xff';
  WriteFile(blobFile, bytes);
  return true;
}

class DataStoreTest : public TempEnvTest {
 protected:
  void SetUp() override {
    TempEnvTest::SetUp();
    data_ = tmp_ / "Data";
    std::filesystem::create_directories(data_);
    Put("General", "Data Path", data_);
    foundation::DBServerState = 0;
    dbengine::GetEngine()->SetActive(false);
    datastore::ApplyDataEngineSettings(*dbengine::GetEngine());
    dbengine::GetEngine()->SetActive(true);
  }
  void TearDown() override {
    if (dbengine::GetEngineInstance()) dbengine::GetEngineInstance()->SetActive(false);
    dbengine::ReleaseEngine();
    foundation::DBServerState = 0;
    TempEnvTest::TearDown();
  }
  std::string data_;
  LineHub hub_;
};

}  // namespace ov::test
