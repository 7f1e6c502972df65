// The fax server program.
//
// One server runs per user: the instance lock comes first, so a second
// start relays its command (QUIT, STOP or SHOW) to the running server and
// ends with 0 before it reads or writes any setting. The first builds the
// global state, which loads the settings, and runs a QtCore event loop that
// drains the main thread's message queue, takes relayed commands and turns
// SIGTERM and SIGINT into the orderly quit. There is no window yet: the hub,
// the splash window and the main window are stand-ins that write their
// lines to standard error.
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QSocketNotifier>
#include <QTimer>
#include <clocale>
#include <string>
#include <vector>

#include "apps/ovserver3/stand_ins.h"
#include "foundation/settings/global_state.h"
#include "foundation/settings/modem_settings.h"
#include "foundation/state/data_folder.h"
#include "foundation/state/program_entry.h"
#include "foundation/utils/device_facts.h"
#include "foundation/utils/hub_posting.h"
#include "foundation/utils/splash_log.h"
#include "platform/messages.h"
#include "platform/paths.h"
#include "platform/single_instance.h"

namespace {

using namespace ov;
using namespace ov::foundation;
using ov::ovserver3::LogLine;

constexpr platform::UINT WM_FINISH_QUIT = platform::WM_APP + 1;

// The main window's answers to the relayed commands, until it exists.
platform::LRESULT MainWindowProc(platform::HWND hwnd, platform::UINT message, platform::WPARAM, platform::LPARAM) {
  switch (message) {
    case WM_EXTERNAL_QUIT:
      PostLogLine(GetHubWindow(), "Main Thread", "External Quit Message Received", false);
      // After the hub has written the line.
      platform::PostMessage(hwnd, WM_FINISH_QUIT, 0, 0);
      return 0;
    case WM_FINISH_QUIT:
      QCoreApplication::quit();
      return 0;
    case WM_EXTERNAL_STOP:
      PostLogLine(GetHubWindow(), "Main Thread", "Stop requested: there is no modem manager, nothing to stop", false);
      return 0;
    case WM_EXTERNAL_SHOW:
      PostLogLine(GetHubWindow(), "Main Thread", "Show requested: the server has no window yet", false);
      return 0;
    default:
      return 0;
  }
}

int RelayToRunningServer(const std::string& runtime, const std::vector<std::string>& params) {
  const std::string command = RelayCommandOf(params);
  if (platform::SendRelayCommand(platform::RelaySocketFile(runtime), command))
    LogLine("The fax server is running already: " + command + " relayed to it");
  else
    LogLine("The fax server is running already but did not answer; nothing relayed");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> params(argv + 1, argv + argc);
  // Before any thread exists, so that every thread inherits the mask.
  sigset_t quitSignals;
  sigemptyset(&quitSignals);
  sigaddset(&quitSignals, SIGTERM);
  sigaddset(&quitSignals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &quitSignals, nullptr);
  std::setlocale(LC_ALL, "");

  const std::string runtime = platform::RuntimeDir();
  if (runtime.empty()) {
    LogLine("No private runtime folder: the fax server cannot make sure it runs only once");
    return 1;
  }
  platform::InstanceLock lock;
  switch (lock.Acquire(platform::InstanceLockFile(runtime))) {
    case platform::InstanceLock::Result::Acquired: break;
    case platform::InstanceLock::Result::HeldByAnother: return RelayToRunningServer(runtime, params);
    case platform::InstanceLock::Result::Failed:
      LogLine("The instance lock " + platform::InstanceLockFile(runtime) + " cannot be taken");
      return 1;
  }
  StartedAtLogon = HasStartupSwitch(params);

  QCoreApplication app(argc, argv);
  QCoreApplication::setApplicationName(kApplicationTitle);
  platform::EnsureMessageQueue();

  ovserver3::TStandInServices services;
  ovserver3::TStandInTables tables;
  SetGlobalStateServices(&services);
  SetDataFolderTables(&tables);
  InitGlobalState();

  std::string installer;
  if (PendingUpdateInstaller(TUpdateCheck{}, GetFileVersionText(platform::ExecutablePath()), installer))
    LogLine("An update installer is due but cannot be run: " + installer);

  // What the main window's creation will do: the hub, the data folder.
  const platform::HWND hub = ovserver3::CreateHubStandIn();
  SetHubWindow(hub);
  if (const std::string data = GetDataPath(); !data.empty()) {
    SplashLog("Creating Database (if not exists)...");
    PrepareDataFolder(data);
  } else {
    PostLogLine(hub, "Main Thread", "No data path is set yet: the data folder is not prepared", false);
  }
  // The main window frees the splash window at the end of its creation.
  SetSplashSink({});
  const platform::HWND mainWindow = platform::CreateMessageWindow(MainWindowProc);

  QSocketNotifier queue(platform::MessageQueueEventFd(), QSocketNotifier::Read);
  QObject::connect(&queue, &QSocketNotifier::activated, [] {
    int code = 0;
    if (!platform::ProcessPendingMessages(&code)) QCoreApplication::quit();
  });

  const int signalFd = signalfd(-1, &quitSignals, SFD_NONBLOCK | SFD_CLOEXEC);
  QSocketNotifier signalNotifier(signalFd, QSocketNotifier::Read);
  QObject::connect(&signalNotifier, &QSocketNotifier::activated, [signalFd, mainWindow] {
    signalfd_siginfo info{};
    while (read(signalFd, &info, sizeof(info)) == sizeof(info))
      platform::PostMessage(mainWindow, WM_EXTERNAL_QUIT, 0, 0);
  });

  platform::RelayListener relay;
  if (!relay.Listen(platform::RelaySocketFile(runtime)))
    PostLogLine(hub, "Main Thread", "The relay socket cannot be opened: second starts cannot reach this server", false);
  auto pollRelay = [&relay, mainWindow, hub] {
    relay.Poll(
        [mainWindow, hub](const std::string& command) {
          if (const platform::UINT message = RelayMessageOf(command); message != 0)
            platform::PostMessage(mainWindow, message, 0, 0);
          else
            PostLogLine(hub, "Main Thread", "An unknown relayed command was dropped", false);
        },
        [hub](uid_t uid) {
          PostLogLine(hub, "Main Thread", "A relay connection of user " + std::to_string(uid) + " was refused", false);
        });
  };
  QSocketNotifier relayNotifier(relay.Fd(), QSocketNotifier::Read);
  relayNotifier.setEnabled(relay.Fd() >= 0);
  QObject::connect(&relayNotifier, &QSocketNotifier::activated, pollRelay);
  QTimer relayTimer;
  QObject::connect(&relayTimer, &QTimer::timeout, pollRelay);
  relayTimer.start(1000);

  PostLogLine(hub, "Main Thread",
              std::string(kApplicationTitle) + " running, process " + std::to_string(getpid()) +
                  "; no main window, modems or network clients yet",
              false);
  QCoreApplication::exec();

  ShutdownInProgress = true;
  relayNotifier.setEnabled(false);
  platform::DestroyMessageWindow(mainWindow);
  FinishGlobalState();
  platform::ProcessPendingMessages();
  SetHubWindow(0);
  platform::DestroyMessageWindow(hub);
  SetGlobalStateServices(nullptr);
  SetDataFolderTables(nullptr);
  LogLine("The fax server has ended");
  return 0;
}
