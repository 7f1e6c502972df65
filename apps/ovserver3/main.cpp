// The fax server program.
//
// One server runs per settings folder: the instance lock there comes first,
// so a second start relays its command (QUIT, STOP or SHOW) to the running
// server and ends with 0 before it reads or writes any setting. The first
// reads the settings files (a damaged one ends the start before anything is
// written), builds the global state, which loads the settings, and runs a
// QtCore event loop that drains the main thread's message queue, takes
// relayed commands and turns SIGTERM and SIGINT into the orderly quit. There
// is no window yet: the hub, the splash window and the main window are
// stand-ins that write their lines to standard error.
//
// Exit codes: 0 a run that ended in order, or a second start; 1 a start
// that failed, or an error that ended the run; 2 a run that ended in order
// but could not save its settings.
#include <fcntl.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QSocketNotifier>
#include <QTimer>
#include <cerrno>
#include <clocale>
#include <cstring>
#include <exception>
#include <filesystem>
#include <string>
#include <vector>

#include "apps/ovserver3/stand_ins.h"
#include "datastore/maintenance/failover_tables.h"
#include "datastore/module/data_module.h"
#include "datastore/server/client_master_list.h"
#include "datastore/server/client_object_writer.h"
#include "datastore/server/db_server_handler.h"
#include "datastore/server/db_server_users.h"
#include "datastore/tables/data_folder_tables.h"
#include "foundation/settings/global_state.h"
#include "foundation/settings/modem_settings.h"
#include "foundation/settings/using_ifax_table.h"
#include "foundation/state/data_folder.h"
#include "foundation/state/program_entry.h"
#include "foundation/state/run_state.h"
#include "foundation/utils/device_facts.h"
#include "foundation/utils/hub_posting.h"
#include "foundation/utils/splash_log.h"
#include "platform/messages.h"
#include "platform/paths.h"
#include "platform/registry.h"
#include "platform/single_instance.h"

namespace {

using namespace ov;
using namespace ov::foundation;
using ov::ovserver3::LogLine;

constexpr platform::UINT WM_FINISH_QUIT = platform::WM_APP + 1;
constexpr int kExitFailed = 1;
constexpr int kExitSettingsNotSaved = 2;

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

int RelayToRunningServer(const std::string& folder, const std::vector<std::string>& params) {
  const std::string command = RelayCommandOf(params);
  if (platform::SendRelayCommand(platform::RelaySocketFile(folder), command))
    LogLine("The fax server is running already: " + command + " relayed to it");
  else
    LogLine("The fax server is running already but did not answer; nothing relayed");
  return 0;
}

// Parses both settings files, so that a damaged one stops the start before
// any part of the server reads half of it or writes it back.
void ReadSettingsFiles() {
  for (const platform::RootKey root : {platform::HKEY_CURRENT_USER, platform::HKEY_LOCAL_MACHINE}) {
    platform::Registry reg(platform::KEY_READ);
    reg.SetRootKey(root);
    reg.KeyExists("\\Software");
  }
}

// Why the data folder cannot hold the data, or empty when it is a folder
// that takes new files.
std::string DataFolderProblem(const std::string& folder) {
  std::error_code ec;
  if (!std::filesystem::is_directory(folder, ec)) {
    std::filesystem::create_directories(folder, ec);
    if (ec) return ec.message();
    if (!std::filesystem::is_directory(folder, ec)) return "it is not a folder";
  }
  if (::faccessat(AT_FDCWD, folder.c_str(), W_OK, AT_EACCESS) != 0) return std::strerror(errno);
  return {};
}

// A handler of the event loop whose exception ends the loop: Qt does not
// carry exceptions through it, so the first is kept and thrown again after.
template <class Fn>
auto Guarded(std::exception_ptr& error, Fn fn) {
  return [&error, fn]() mutable {
    try {
      fn();
    } catch (...) {
      if (!error) error = std::current_exception();
      QCoreApplication::exit(kExitFailed);
    }
  };
}

int RunServer(int argc, char** argv) {
  std::vector<std::string> params(argv + 1, argv + argc);
  // Before any thread exists, so that every thread inherits the mask.
  sigset_t quitSignals;
  sigemptyset(&quitSignals);
  sigaddset(&quitSignals, SIGTERM);
  sigaddset(&quitSignals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &quitSignals, nullptr);
  std::setlocale(LC_ALL, "");

  const std::string folder = platform::InstanceFolder();
  if (folder.empty()) {
    LogLine("The settings folder " + platform::RegistryConfigDir() +
            " cannot be made or is not this user's: the fax server cannot make sure it runs only once");
    return kExitFailed;
  }
  platform::InstanceLock lock;
  switch (lock.Acquire(platform::InstanceLockFile(folder))) {
    case platform::InstanceLock::Result::Acquired: break;
    case platform::InstanceLock::Result::HeldByAnother: return RelayToRunningServer(folder, params);
    case platform::InstanceLock::Result::Failed:
      LogLine("The instance lock " + platform::InstanceLockFile(folder) + " cannot be taken: " + std::strerror(errno));
      return kExitFailed;
  }
  StartedAtLogon = HasStartupSwitch(params);
  try {
    ReadSettingsFiles();
  } catch (const platform::RegistryError& e) {
    LogLine(std::string("The fax server cannot start: ") + e.what() + " (the file is left as it is)");
    return kExitFailed;
  }

  QCoreApplication app(argc, argv);
  QCoreApplication::setApplicationName(kApplicationTitle);
  platform::EnsureMessageQueue();

  ovserver3::TStandInServices services;
  datastore::TServerDataFolderTables tables;
  datastore::TAdminDBServerSessions dbSessions;
  SetGlobalStateServices(&services);
  SetDataFolderTables(&tables);
  SetDBServerSessions(&dbSessions);
  InitGlobalState();

  std::string installer;
  if (PendingUpdateInstaller(TUpdateCheck{}, GetFileVersionText(platform::ExecutablePath()), installer))
    LogLine("An update installer is due but cannot be run: " + installer);

  // What the main window's creation will do: the hub, the data folder.
  const platform::HWND hub = ovserver3::CreateHubStandIn();
  SetHubWindow(hub);
  // The mode is published once the data module has set the engine up.
  SetUsingIFaxTable(&tables);
  datastore::TDM dm;
  // The database server: decided, then configured before any table is
  // bound through it (its user for the fax server may not exist yet).
  datastore::DecideDatabaseServerAtStartup();
  {
    std::vector<std::string> status;
    datastore::ConfigureDatabaseServerAtStartup(status);
    for (const std::string& line : status) PostLogLine(hub, "Main Thread", line, false);
  }
  bool dataFolderUsable = false;
  if (const std::string data = GetDataPath(); !data.empty()) {
    // The server runs on without it, as before; the operator must know.
    if (const std::string problem = DataFolderProblem(data); !problem.empty())
      PostLogLine(hub, "Main Thread", "Warning: the data folder " + data + " cannot be made or written: " + problem,
                  false);
    else
      dataFolderUsable = true;
  } else {
    PostLogLine(hub, "Main Thread", "No data path is set yet: the data folder is not prepared", false);
  }
  // The failover tables, always local, after the database server decision;
  // the alert when they hold rows.
  if (dataFolderUsable) {
    std::string failoverError;
    if (!datastore::PrepareFailoverTables(hub, failoverError))
      PostErrorLog(hub, "Main Thread", "ovserver3", "CreateFailoverTables", failoverError);
  }
  // The network clients, as the main window's start-up makes them: the
  // master list once, then the client object files.
  if (!GetDataPath().empty() && GlobalOptions != nullptr) {
    try {
      datastore::TClientMasterListClass::Build();
    } catch (const std::exception& e) {
      PostErrorLog(hub, "Main Thread", "ovserver3", "BuildClientMasterList", e.what());
    }
    datastore::BuildClientObjects(*GlobalOptions);
  }

  // The main window frees the splash window at the end of its creation.
  SetSplashSink({});
  const platform::HWND mainWindow = platform::CreateMessageWindow(MainWindowProc);

  std::exception_ptr loopError;
  QSocketNotifier queue(platform::MessageQueueEventFd(), QSocketNotifier::Read);
  QObject::connect(&queue, &QSocketNotifier::activated, Guarded(loopError, [] {
                     int code = 0;
                     if (!platform::ProcessPendingMessages(&code)) QCoreApplication::quit();
                   }));

  const int signalFd = signalfd(-1, &quitSignals, SFD_NONBLOCK | SFD_CLOEXEC);
  QSocketNotifier signalNotifier(signalFd, QSocketNotifier::Read);
  QObject::connect(&signalNotifier, &QSocketNotifier::activated, Guarded(loopError, [signalFd, mainWindow] {
                     signalfd_siginfo info{};
                     while (read(signalFd, &info, sizeof(info)) == sizeof(info))
                       platform::PostMessage(mainWindow, WM_EXTERNAL_QUIT, 0, 0);
                   }));

  platform::RelayListener relay;
  if (!relay.Listen(platform::RelaySocketFile(folder)))
    PostLogLine(hub, "Main Thread", "The relay socket cannot be opened: second starts cannot reach this server", false);
  auto pollRelay = Guarded(loopError, [&relay, mainWindow, hub] {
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
  });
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
  if (loopError) std::rethrow_exception(loopError);

  ShutdownInProgress = true;
  relayNotifier.setEnabled(false);
  platform::DestroyMessageWindow(mainWindow);
  platform::RegistrySaveFailures saveFailures;
  FinishGlobalState();
  platform::ProcessPendingMessages();
  SetHubWindow(0);
  platform::DestroyMessageWindow(hub);
  SetGlobalStateServices(nullptr);
  SetDataFolderTables(nullptr);
  SetDBServerSessions(nullptr);
  SetUsingIFaxTable(nullptr);
  if (saveFailures.Count() > 0) {
    LogLine("The fax server has ended, but its settings were not saved in " + saveFailures.Folder() + ": " +
            saveFailures.Reason());
    return kExitSettingsNotSaved;
  }
  LogLine("The fax server has ended");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // Every failure ends with its line and a code, never in terminate.
  try {
    return RunServer(argc, argv);
  } catch (const std::exception& e) {
    LogLine(std::string("The fax server ended on an error: ") + e.what());
  } catch (...) {
    LogLine("The fax server ended on an unknown error");
  }
  return kExitFailed;
}
