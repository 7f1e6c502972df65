/*
 * Exercises the pieces that let one server run per user and take commands from later starts.
 * InstanceFolder picks the settings folder, and the names of the lock file and the relay socket
 * are derived from it. The lock decides who is the running instance; that one listens on the
 * socket, while others send a short command ending in a newline. The listener makes progress in
 * the tests through repeated Poll calls, which hand over commands or the user id of a refused
 * sender. Some tests need root to act as a second user.
 */
#include "platform/single_instance.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <thread>

#include "tests/support/temp_dir.h"

namespace ov::platform {
namespace {

using test::ScopedEnv;

// Uses lstat, so a symbolic link is reported as itself and not as its target. The result holds the
// file type too, which is why callers mask it; 0 means the path could not be read.
mode_t ModeOf(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 ? st.st_mode : 0;
}

TEST(InstanceFolderTest, TheSettingsFolderWhateverTheRuntimeFolder) {
  test::TempDir tmp;
  const std::string cfg = tmp / "cfg";
  // The folder does not exist yet; the first InstanceFolder call creates it, and the mode check
  // below depends on that.
  ScopedEnv config("OV_CONFIG_DIR", cfg.c_str());
  ScopedEnv xdg("XDG_RUNTIME_DIR", tmp.path().c_str());
  EXPECT_EQ(InstanceFolder(), cfg);
  EXPECT_EQ(ModeOf(cfg) & 07777, 0700u) << "made private when missing";
  EXPECT_EQ(InstanceLockFile(InstanceFolder()), cfg + "/orvane-fax-server.lock");
  EXPECT_EQ(RelaySocketFile(InstanceFolder()), cfg + "/orvane-fax-server.sock");
  {
    ScopedEnv other("XDG_RUNTIME_DIR", nullptr);  // another login of the same user
    EXPECT_EQ(InstanceFolder(), cfg);
  }
  {
    // Without the explicit setting the folder comes from XDG_CONFIG_HOME, with the program's own
    // name added below it.
    ScopedEnv own("OV_CONFIG_DIR", nullptr);
    ScopedEnv home("XDG_CONFIG_HOME", (tmp / "home").c_str());
    EXPECT_EQ(InstanceFolder(), tmp / "home/orvane-fax-server");
  }
  // The mode of a folder that exists is the user's.
  ASSERT_EQ(::chmod(cfg.c_str(), 0750), 0);
  // Asking again must not tighten the folder back to 0700, which is applied only on creation.
  EXPECT_EQ(InstanceFolder(), cfg);
  EXPECT_EQ(ModeOf(cfg) & 07777, 0750u);
}

// An empty string is the answer when no folder can be used: the path is a regular file, it lies
// below one, or the folder belongs to another user. Permissions do not help in the last case,
// since ownership is what counts.
TEST(InstanceFolderTest, NoneWhereNoFolderOfOursCanBe) {
  test::TempDir tmp;
  const std::string file = tmp / "file";
  test::WriteFile(file, "x");
  ScopedEnv config("OV_CONFIG_DIR", file.c_str());
  EXPECT_EQ(InstanceFolder(), "");
  ScopedEnv under("OV_CONFIG_DIR", (file + "/cfg").c_str());
  EXPECT_EQ(InstanceFolder(), "");
  // Only root may give a folder away with chown, so this part is left out for ordinary users.
  if (::geteuid() == 0) {  // a folder of another user
    const std::string theirs = tmp / "theirs";
    ASSERT_EQ(::mkdir(theirs.c_str(), 0777), 0);
    ASSERT_EQ(::chown(theirs.c_str(), 65534, 65534), 0);
    ScopedEnv other("OV_CONFIG_DIR", theirs.c_str());
    EXPECT_EQ(InstanceFolder(), "");
  }
}

TEST(InstanceLockTest, OneHolderAtATime) {
  test::TempDir tmp;
  const std::string file = InstanceLockFile(tmp.path());
  // Held by pointer so that reset() can destroy it in the middle of the test, which has to release
  // the lock.
  auto first = std::make_unique<InstanceLock>();
  ASSERT_EQ(first->Acquire(file), InstanceLock::Result::Acquired);
  EXPECT_TRUE(first->Held());
  EXPECT_EQ(ModeOf(file) & 0777, 0600u);
  InstanceLock second;
  // Both locks are in one process. A classic fcntl record lock belongs to the process and would
  // let the second one through.
  EXPECT_EQ(second.Acquire(file), InstanceLock::Result::HeldByAnother);
  EXPECT_FALSE(second.Held());
  first.reset();
  EXPECT_EQ(second.Acquire(file), InstanceLock::Result::Acquired);
  InstanceLock third;
  // A lock file that cannot be created is Failed, not HeldByAnother, so a caller does not mistake
  // a broken path for a running server.
  EXPECT_EQ(third.Acquire(tmp / "missing/folder/x.lock"), InstanceLock::Result::Failed);
}

TEST(Relay, WhatTheBytesOfAConnectionHold) {
  // A command is at most 15 characters before its newline. Sixteen without a newline are already
  // Invalid, because no further byte could make them fit, while a shorter text is Incomplete and
  // may still grow. Bytes after the first newline are ignored; control characters and bytes
  // outside ASCII make the whole text Invalid.
  struct Case {
    std::string bytes;
    RelayRead read;
    const char* command;
  } cases[] = {
      {"QUIT\n", RelayRead::Complete, "QUIT"},
      {"SHOW\nmore", RelayRead::Complete, "SHOW"},
      {"\n", RelayRead::Complete, ""},
      {"QUI", RelayRead::Incomplete, ""},
      {"", RelayRead::Incomplete, ""},
      {std::string(15, 'A') + "\n", RelayRead::Complete, "AAAAAAAAAAAAAAA"},
      {std::string(16, 'A') + "\n", RelayRead::Invalid, ""},
      {std::string(16, 'A'), RelayRead::Invalid, ""},
      {"QU\rIT\n", RelayRead::Invalid, ""},
      {std::string("QU\0IT\n", 6), RelayRead::Invalid, ""},
      {"\xffQUIT\n", RelayRead::Invalid, ""},
  };
  for (const auto& c : cases) {
    // Starts with old text to show that the output is cleared when the result is Incomplete or
    // Invalid.
    std::string command = "stale";
    EXPECT_EQ(ReadRelayCommand(c.bytes, command), c.read) << c.bytes;
    EXPECT_EQ(command, c.command) << c.bytes;
  }
}

struct Received {
  std::vector<std::string> commands;
  std::vector<uid_t> refused;
};

// Polls until `done` or about two seconds have passed.
void PollUntil(RelayListener& relay, Received& got, const std::function<bool()>& done) {
  // The condition is tested before each poll, so nothing is polled if it already holds. Running
  // out of tries is not reported; callers check `got` or the connection afterwards.
  for (int i = 0; i < 400 && !done(); ++i) {
    relay.Poll([&](const std::string& c) { got.commands.push_back(c); }, [&](uid_t u) { got.refused.push_back(u); });
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

TEST(Relay, CommandsFromOurOwnUserArrive) {
  test::TempDir tmp;
  const std::string socket = RelaySocketFile(tmp.path());
  EXPECT_FALSE(SendRelayCommand(socket, "QUIT")) << "nobody listens yet";
  RelayListener relay;
  ASSERT_TRUE(relay.Listen(socket));
  EXPECT_GE(relay.Fd(), 0);
  EXPECT_EQ(ModeOf(socket) & 0777, 0600u);
  Received got;
  // All three are sent before the listener polls once. Sending therefore cannot depend on an
  // answer, and the waiting connections must be served in the order they came.
  for (const char* c : {"QUIT", "STOP", "SHOW"}) ASSERT_TRUE(SendRelayCommand(socket, c));
  PollUntil(relay, got, [&] { return got.commands.size() == 3; });
  EXPECT_EQ(got.commands, (std::vector<std::string>{"QUIT", "STOP", "SHOW"}));
  EXPECT_TRUE(got.refused.empty());
}

TEST(Relay, ASocketInADeepFolderIsReachedThroughItsFolder) {
  test::TempDir tmp;
  std::string deep = tmp.path();
  while (deep.size() < 120) deep += "/a-settings-folder-deep-down";
  ASSERT_TRUE(std::filesystem::create_directories(deep));
  const std::string socket = RelaySocketFile(deep);
  // Confirms the premise: the full path does not fit into a socket address, so neither side can
  // simply copy it there.
  ASSERT_GT(socket.size(), sizeof(sockaddr_un{}.sun_path));
  RelayListener relay;
  ASSERT_TRUE(relay.Listen(socket));
  EXPECT_TRUE(std::filesystem::is_socket(socket)) << "bound in the folder itself";
  ASSERT_TRUE(SendRelayCommand(socket, "QUIT"));
  Received got;
  PollUntil(relay, got, [&] { return !got.commands.empty(); });
  EXPECT_EQ(got.commands, std::vector<std::string>{"QUIT"});
}

TEST(Relay, AStaleSocketIsReplacedByTheLockHolder) {
  test::TempDir tmp;
  const std::string socket = RelaySocketFile(tmp.path());
  {
    // A crashed server leaves its socket file behind.
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    // Bound with plain system calls, because closing a descriptor does not remove the socket's
    // file, and that leftover is what the test needs.
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strcpy(a.sun_path, socket.c_str());
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0);
    ::close(fd);
  }
  // The file exists but nobody listens behind it, so the connection is refused and the sender
  // reports failure.
  EXPECT_FALSE(SendRelayCommand(socket, "QUIT"));
  RelayListener relay;
  // Binding to a path that already exists fails, so Listen has to remove the old file first. That
  // is only right for the holder of the instance lock, as another server's live socket would be
  // lost the same way.
  ASSERT_TRUE(relay.Listen(socket));
  ASSERT_TRUE(SendRelayCommand(socket, "SHOW"));
  Received got;
  PollUntil(relay, got, [&] { return !got.commands.empty(); });
  EXPECT_EQ(got.commands, std::vector<std::string>{"SHOW"});
}

TEST(Relay, OverlongAndSilentConnectionsAreDropped) {
  test::TempDir tmp;
  const std::string socket = RelaySocketFile(tmp.path());
  RelayListener relay;
  ASSERT_TRUE(relay.Listen(socket));
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::strcpy(a.sun_path, socket.c_str());
  // Raw connections, since SendRelayCommand sends proper commands only.
  const int longOne = ::socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_EQ(::connect(longOne, reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0);
  // A hundred bytes without a newline; the text is beyond repair from the sixteenth on, so the
  // listener need not wait for more.
  const std::string junk(100, 'Q');
  ASSERT_EQ(::send(longOne, junk.data(), junk.size(), 0), 100);
  const int silent = ::socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_EQ(::connect(silent, reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0);
  Received got;
  // Both are closed by the listener: a read on our side then sees the end.
  auto closedByPeer = [](int fd) {
    char c;
    // A result of 0 means the peer has closed; an open connection with nothing to read gives -1 at
    // once instead of blocking.
    return ::recv(fd, &c, 1, MSG_DONTWAIT) == 0;
  };
  PollUntil(relay, got, [&] { return closedByPeer(longOne); });
  EXPECT_TRUE(closedByPeer(longOne));
  // A silent connection is given some time before it is dropped, so the test lets it pass and then
  // polls again.
  std::this_thread::sleep_for(std::chrono::milliseconds(2100));
  PollUntil(relay, got, [&] { return closedByPeer(silent); });
  EXPECT_TRUE(closedByPeer(silent));
  EXPECT_TRUE(got.commands.empty());
  ::close(longOne);
  ::close(silent);
  // The listener still serves.
  ASSERT_TRUE(SendRelayCommand(socket, "QUIT"));
  PollUntil(relay, got, [&] { return !got.commands.empty(); });
  EXPECT_EQ(got.commands, std::vector<std::string>{"QUIT"});
}

TEST(Relay, ConnectionsOfAnotherUserAreRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  test::TempDir tmp;
  ::chmod(tmp.path().c_str(), 0755);
  const std::string socket = RelaySocketFile(tmp.path());
  RelayListener relay;
  ASSERT_TRUE(relay.Listen(socket));
  // A mistaken mode lets the other user reach the socket; the peer check
  // still turns it away.
  ::chmod(socket.c_str(), 0666);
  const uid_t nobody = 65534;
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The group goes first, because after setuid the process may no longer change it. Exit code 2
    // means the switch failed, 3 that the command could not be sent.
    if (::setgid(nobody) != 0 || ::setuid(nobody) != 0) ::_exit(2);
    ::_exit(SendRelayCommand(socket, "QUIT") ? 0 : 3);
  }
  int status = 0;
  // The child has exited before the first poll, so the listener must learn the user id from the
  // credentials the kernel recorded for the connection, not from a live process.
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  ASSERT_EQ(WEXITSTATUS(status), 0) << "the other user could not even connect";
  Received got;
  PollUntil(relay, got, [&] { return !got.refused.empty(); });
  // Exactly one refusal, carrying the sender's own user id, and no command delivered.
  EXPECT_EQ(got.refused, std::vector<uid_t>{nobody});
  EXPECT_TRUE(got.commands.empty());
}

}  // namespace
}  // namespace ov::platform
