/*
 * Checks how child processes are started, waited for, ended and listed, using real programs such
 * as sleep, echo and sh. StartProcess returns a pid that counts as this process's own until it is
 * reaped, and waiting or ending works only on such a pid. RunProcess covers the whole course in
 * one call: it starts the program, collects its output and applies a time-out.
 */
#include "platform/process.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/paths.h"

namespace ov::platform {
namespace {
using namespace std::chrono_literals;

TEST(ProcessTest, ArgumentsReachTheProgramVerbatimWithoutAShell) {
  auto r = RunProcess({"echo", "$(id -u); rm -rf x", "a b", "*"}, 10000ms);
  ASSERT_TRUE(r.started);
  EXPECT_FALSE(r.timedOut);
  EXPECT_EQ(r.exitCode, 0);
  // echo joins its arguments with single spaces and adds a newline; a shell would have replaced
  // $(id -u) and split the line at the semicolon.
  EXPECT_EQ(r.output, "$(id -u); rm -rf x a b *\n");
}

TEST(ProcessTest, ExitCodesAndSignalsAreReported) {
  EXPECT_EQ(RunProcess({"false"}, 10000ms).exitCode, 1);
  pid_t pid = StartProcess({"sleep", "30"});
  EXPECT_TRUE(IsOwnProcess(pid));
  EXPECT_FALSE(WaitProcess(pid, 50ms).has_value());  // still running at the time-out
  // A true result means the child is both ended and reaped, which the two checks below rely on.
  EXPECT_TRUE(EndProcess(pid, 5000ms));
  EXPECT_FALSE(IsOwnProcess(pid));
  EXPECT_FALSE(WaitProcess(pid, 0ms).has_value());  // reaped: no longer ours
}

TEST(ProcessTest, AMissingProgramIsAnErrorNotAStartedProcess) {
  EXPECT_THROW(StartProcess({"/nonexistent/program"}), std::system_error);
  EXPECT_THROW(StartProcess({}), std::system_error);
  // RunProcess reports a failed start through the started flag, where StartProcess throws.
  EXPECT_FALSE(RunProcess({"/nonexistent/program"}, 1000ms).started);
}

TEST(ProcessTest, StandardErrorIsCollectedApartFromTheOutput) {
  // More than a pipe holds on each stream, so a reader that drains only one
  // of them at a time stalls the child.
  const auto r = RunProcessCollectingErrors(
      {"sh", "-c", "head -c 200000 /dev/zero | tr '\\0' e >&2; head -c 100000 /dev/zero | tr '\\0' o; exit 3"},
      10000ms);
  ASSERT_TRUE(r.started);
  EXPECT_FALSE(r.timedOut);
  EXPECT_EQ(r.exitCode, 3);
  EXPECT_EQ(r.output, std::string(100000, 'o'));
  EXPECT_EQ(r.errors, std::string(200000, 'e'));
  EXPECT_TRUE(RunProcess({"echo", "x"}, 10000ms).errors.empty());
}

TEST(ProcessTest, RunProcessEndsAProgramThatOutlivesItsTimeOut) {
  auto r = RunProcess({"sleep", "30"}, 100ms);
  EXPECT_TRUE(r.started);
  EXPECT_TRUE(r.timedOut);
}

TEST(ProcessTest, OnlyProcessesStartedHereCanBeEnded) {
  pid_t stranger = ::fork();  // not started through StartProcess
  // The child sleeps in pause until the parent kills it at the end of the test.
  if (stranger == 0) {
    ::pause();
    ::_exit(0);
  }
  ASSERT_GT(stranger, 0);
  EXPECT_FALSE(IsOwnProcess(stranger));
  EXPECT_FALSE(EndProcess(stranger, 100ms));
  EXPECT_FALSE(WaitProcess(stranger, 0ms).has_value());
  // Signal 0 delivers nothing; the call only tells whether the pid can be signalled.
  EXPECT_EQ(::kill(stranger, 0), 0) << "the stranger must still run";
  // The test program did not start itself through StartProcess either, so it must be refused as
  // well.
  EXPECT_FALSE(EndProcess(::getpid(), 100ms));
  ::kill(stranger, SIGKILL);
  ::waitpid(stranger, nullptr, 0);
}

TEST(ProcessTest, ListProcessesShowsThisProcessAndItsChild) {
  pid_t child = StartProcess({"sleep", "30"});
  auto list = ListProcesses();
  // Gives list.end() for an absent pid, so each result is asserted before it is dereferenced.
  auto find = [&](pid_t pid) { return std::find_if(list.begin(), list.end(), [&](const ProcessInfo& p) { return p.pid == pid; }); };
  auto self = find(::getpid());
  ASSERT_NE(self, list.end());
  EXPECT_EQ(self->executable, ExecutablePath());
  EXPECT_EQ(self->uid, ::getuid());
  auto kid = find(child);
  ASSERT_NE(kid, list.end());
  EXPECT_EQ(kid->parentPid, ::getpid());
  EXPECT_EQ(kid->name, "sleep");
  EXPECT_TRUE(std::is_sorted(list.begin(), list.end(), [](const ProcessInfo& a, const ProcessInfo& b) { return a.pid < b.pid; }));
  EndProcess(child, 5000ms);
  // The child has been reaped by now, so its pid leads to no executable.
  EXPECT_EQ(ProcessExecutable(child), "");
}

}  // namespace
}  // namespace ov::platform
