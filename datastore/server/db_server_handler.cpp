/*
 * Finds, starts, checks and stops the separate database server process and decides at program
 * start whether it is used. A server is known by its pid file and its /proc entry, so one left
 * from an earlier run is found too. StartDBServer waits for a ready file, TestDBServerConnect
 * builds on it, and DecideDatabaseServerAtStartup on that. The decision has to come before
 * ConfigureDatabaseServerAtStartup, which acts only on the state it sets. File-level variables
 * without a lock hold the folders, the last error and the started pid, so calls belong on one
 * thread.
 */
#include "datastore/server/db_server_handler.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <exception>
#include <filesystem>
#include <fstream>
#include <functional>
#include <initializer_list>
#include <thread>

#include "datastore/access/db_binding.h"
#include "datastore/access/db_server_login.h"
#include "datastore/access/db_server_ports.h"
#include "datastore/server/db_server_procs.h"
#include "datastore/server/db_server_secrets.h"
#include "dbengine/components/engine/engine_component.h"
#include "dbengine/components/engine/engine_instance.h"
#include "foundation/settings/global_state.h"
#include "foundation/settings/modem_settings.h"
#include "foundation/settings/options.h"
#include "foundation/settings/settings_records.h"
#include "foundation/settings/shared_registry.h"
#include "foundation/utils/hub_posting.h"
#include "platform/clock.h"
#include "platform/paths.h"
#include "platform/text.h"

namespace ov::datastore {

namespace {

std::string programFolder;
std::string stateFolder;
// Text of the latest failure; a success does not clear it.
std::string lastError;
pid_t startedPid = 0;  // the process StartDBServer made, until reaped

// Values for foundation::DBServerState: 1 after a successful connect at startup, 2 before it and
// after a failed start or startup configuration.
constexpr uint8_t kStateServer = 1;
constexpr uint8_t kStateLocal = 2;
// At most this many connections, so that no client can use up the
// server's threads.
constexpr uint16_t kDBServerMaxConnections = 1024;

void Log(const std::string& text) {
  foundation::PostLogLine(foundation::GetHubWindow(), "Main Thread", text, false);
}

void ReapStarted() {
  // waitpid gives 0 while the child runs, its pid once it has ended and -1 when it is no longer
  // ours to wait for; the last two both clear startedPid.
  if (startedPid > 0 && ::waitpid(startedPid, nullptr, WNOHANG) != 0) startedPid = 0;
}

// Waits until `done` holds or `ms` have passed on the monotonic clock.
bool WaitFor(uint64_t ms, const std::function<bool()>& done) {
  const uint64_t start = platform::MonotonicMs();
  for (;;) {
    // Tested before the clock, so a limit of 0 still checks once and the last sleep is followed by
    // one more check. The wait can overrun ms by about one poll interval.
    if (done()) return true;
    if (platform::MonotonicMs() - start >= ms) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(DBServerTimings().PollMs));
  }
}

pid_t PidOfPidfile() {
  std::ifstream in(DBServerPidFile());
  long pid = 0;
  // 0 stands for no usable pid: no file, no number in it, or a number out of range.
  if (!(in >> pid) || pid <= 1 || pid > 0x3fffffff) return 0;
  return static_cast<pid_t>(pid);
}

// Whether `pid` is a process of our user running the program file.
bool IsOurServer(pid_t pid) {
  const std::string proc = "/proc/" + std::to_string(pid);
  struct stat st{};
  if (::stat(proc.c_str(), &st) != 0 || st.st_uid != ::getuid()) return false;
  std::error_code ec;
  // The kernel gives this link as a resolved path, so the program path is made canonical too;
  // otherwise a symbolic link in it would make the two differ.
  const auto exe = std::filesystem::read_symlink(proc + "/exe", ec);
  if (ec) return false;
  const auto program = std::filesystem::canonical(DBServerProgramPath(), ec);
  return !ec && exe == program;
}

// A pidfd refers to one process and never to a later one with the same number. The calls go
// through syscall, so they need no C library wrapper.
int PidfdOpen(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }
bool PidfdSignal(int fd, int signal) { return ::syscall(SYS_pidfd_send_signal, fd, signal, nullptr, 0) == 0; }
// A pidfd becomes readable when its process ends; a timeout of 0 makes this a test that does not
// wait.
bool Ended(int pidfd) {
  pollfd p{pidfd, POLLIN, 0};
  return ::poll(&p, 1, 0) > 0;
}

// SIGTERM to the checked process, SIGKILL after the grace period.
void EndServerProcess() {
  const pid_t pid = PidOfPidfile();
  if (pid == 0) return;
  const int fd = PidfdOpen(pid);
  if (fd < 0) return;
  // Checked after the descriptor holds the process, so the pid cannot be
  // taken by another one in between.
  if (IsOurServer(pid) && PidfdSignal(fd, SIGTERM)) {
    const auto& t = DBServerTimings();
    // Waits for SIGTERM to work and, only if it has not, sends SIGKILL and waits once more. Both
    // waits use KillGraceMs, so together they take about twice that at most.
    if (!WaitFor(t.KillGraceMs, [fd] { return Ended(fd); }) && PidfdSignal(fd, SIGKILL))
      WaitFor(t.KillGraceMs, [fd] { return Ended(fd); });
    // The file goes only if the process has ended and the file still names it; a server started
    // meanwhile keeps its own.
    if (Ended(fd) && PidOfPidfile() == pid) ::unlink(DBServerPidFile().c_str());
  }
  ::close(fd);
  if (startedPid == pid) ::waitpid(pid, nullptr, WNOHANG);
  ReapStarted();
}

void StartFailed(const std::string& systemText) {
  foundation::DBServerState = kStateLocal;
  lastError = "StartDBServer - ShellExecute Error: " + systemText;
  Log("DB Server could not be started.  Error: " + systemText);
}

// The detached start: a session of its own, standard input from
// /dev/null, output into the log; every other descriptor closed.
pid_t Spawn(const std::vector<std::string>& args, const std::string& logFile) {
  // Built before the fork, because the child of a program with several threads may use only
  // async-signal-safe calls until exec, and allocating memory is not one.
  std::vector<char*> argv;
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  const pid_t pid = ::fork();
  // The parent leaves here, with the pid or with -1 when fork failed; what follows runs only in
  // the child.
  if (pid != 0) return pid;
  ::setsid();
  const int in = ::open("/dev/null", O_RDONLY);
  const int out = ::open(logFile.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW, 0600);
  // _exit, not exit: the child must not run the parent's exit handlers or flush its copied
  // buffers.
  if (in < 0 || out < 0) ::_exit(127);
  ::dup2(in, 0);
  ::dup2(out, 1);
  ::dup2(out, 2);
  ::syscall(SYS_close_range, 3U, ~0U, 0U);
  // exec keeps the signal mask, so a signal blocked in the calling thread, such as SIGTERM, would
  // stay blocked in the server.
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  ::execv(argv[0], argv.data());
  ::_exit(127);
}

}  // namespace

TDBServerTimings& DBServerTimings() {
  static TDBServerTimings timings;
  return timings;
}

void SetDBServerProgramFolder(const std::string& folder) { programFolder = folder; }

std::string DBServerProgramPath() {
  std::string folder = programFolder;
  if (folder.empty()) folder = std::filesystem::path(platform::ExecutablePath()).parent_path().string();
  return folder + "/" + kDBServerProgramName;
}

void SetDBServerStateFolder(const std::string& folder) { stateFolder = folder; }

std::string DBServerStateFolder() {
  return stateFolder.empty() ? platform::LocalAppDataDir() + "/Orvane Fax Server/ovdbsrvr" : stateFolder;
}
std::string DBServerPidFile() { return DBServerStateFolder() + "/ovdbsrvr.pid"; }
std::string DBServerLogFile() { return DBServerStateFolder() + "/ovdbsrvr.log"; }
std::string DBServerSecretsFolder() { return DBServerStateFolder() + "/secrets"; }
std::string DBServerReadyFile() { return DBServerStateFolder() + "/ovdbsrvr.ready"; }

const std::string& LastDBServerError() { return lastError; }

// The secrets go in as file names, since a process's arguments can be read through /proc. The
// engine has to exist by now, because GetEngine() is dereferenced for the table file extensions.
std::vector<std::string> DBServerArguments() {
  const std::string secrets = DBServerSecretsFolder();
  std::vector<std::string> args = {DBServerProgramPath(),
          "--state-dir",
          DBServerStateFolder(),
          "--main-port",
          std::to_string(GetDBServerMainPort()),
          "--admin-port",
          std::to_string(GetDBServerAdminPort()),
          "--encryption-password-file",
          secrets + "/encryption.secret",
          "--config-password-file",
          secrets + "/config.secret",
          "--admin-password-file",
          secrets + "/admin.secret",
          "--ready-file",
          DBServerReadyFile()};
  // The table files by the names the data module gives them.
  const dbengine::TOVDBEngineSettings& files = dbengine::GetEngine()->Instance().TableSettings();
  for (const auto& [option, value] : std::initializer_list<std::pair<const char*, const std::string*>>{
           {"--table-data-extension", &files.TableDataExtension},
           {"--table-index-extension", &files.TableIndexExtension},
           {"--table-blob-extension", &files.TableBlobExtension},
           {"--table-data-backup-extension", &files.TableDataBackupExtension},
           {"--table-index-backup-extension", &files.TableIndexBackupExtension},
           {"--table-blob-backup-extension", &files.TableBlobBackupExtension},
           {"--table-data-upgrade-extension", &files.TableDataUpgradeExtension},
           {"--table-index-upgrade-extension", &files.TableIndexUpgradeExtension},
           {"--table-blob-upgrade-extension", &files.TableBlobUpgradeExtension},
           {"--table-data-temp-extension", &files.TableDataTempExtension},
           {"--table-index-temp-extension", &files.TableIndexTempExtension},
           {"--table-blob-temp-extension", &files.TableBlobTempExtension}}) {
    args.push_back(option);
    args.push_back(*value);
  }
  return args;
}

bool TDBServerHandlerClass::UseDatabaseServer() { return foundation::UseDatabaseServer(); }

bool TDBServerHandlerClass::DBServerExeExists() {
  struct stat st{};
  const std::string path = DBServerProgramPath();
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

bool TDBServerHandlerClass::IsDBServerRunning() {
  // Collects an ended child first, as an uncollected one still has its /proc entry.
  ReapStarted();
  const pid_t pid = PidOfPidfile();
  return pid != 0 && IsOurServer(pid);
}

bool TDBServerHandlerClass::StartDBServer() {
  const std::string path = DBServerProgramPath();
  if (!DBServerExeExists()) {
    Log("StartDBServer Failed the App does not exist");
    lastError = "The DBServer: " + path + " could not be found";
    return false;
  }
  const std::string state = DBServerStateFolder();
  try {
    // Only the parents are made with default rights; the last level is made by mkdir with 0700,
    // for the owner alone, and a folder that already exists is accepted.
    std::filesystem::create_directories(std::filesystem::path(state).parent_path());
    if (::mkdir(state.c_str(), 0700) != 0 && errno != EEXIST)
      throw std::system_error(errno, std::generic_category(), "cannot make " + state);
    EnsureDBServerSecrets();
    WriteDBServerSecretFiles(DBServerSecretsFolder());
  } catch (const std::exception& e) {
    StartFailed(e.what());
    return false;
  }
  // An earlier run's ready file is removed before the start, as it would end the wait below at
  // once.
  const std::string ready = DBServerReadyFile();
  ::unlink(ready.c_str());
  const pid_t pid = Spawn(DBServerArguments(), DBServerLogFile());
  if (pid < 0) {
    StartFailed(std::strerror(errno));
    return false;
  }
  startedPid = pid;
  // Ends on the first of three events: the ready file appears, the child ends, or ReadyTimeoutMs
  // passes. ReapStarted is what turns an ended child into startedPid 0.
  WaitFor(DBServerTimings().ReadyTimeoutMs, [&] {
    ReapStarted();
    return startedPid == 0 || ::access(ready.c_str(), F_OK) == 0;
  });
  // The file alone is not enough: the server may have written it and then ended.
  const bool running = ::access(ready.c_str(), F_OK) == 0 && IsDBServerRunning();
  Log(running ? "The DB Server was started" : "The DB Server was not started");
  return running;
}

bool TDBServerHandlerClass::TestDBServerConnect() {
  if (!IsDBServerRunning() && !StartDBServer()) {
    Log("The DBServer could not be started");
    return false;
  }
  try {
    OpenAdminSession(true);
    Log("ConnectToDBServer was successful");
    return true;
  } catch (const std::exception& e) {
    lastError = e.what();
    Log(std::string("ConnectToDBServer Failed with: ") + e.what());
    return false;
  }
}

void TDBServerHandlerClass::KillDBServer() {
  StopDBServer();
  // The condition never holds, so this is a plain pause of StopWaitMs between StopDBServer and the
  // signals.
  WaitFor(DBServerTimings().StopWaitMs, [] { return false; });
  EndServerProcess();
  Log("The DBServer was killed");
}

bool TDBServerHandlerClass::RestartDBServer() {
  KillDBServer();
  return TestDBServerConnect();
}

bool TDBServerHandlerClass::ConfigureDatabaseServer(std::string& error) {
  const std::string failover = foundation::GetFailoverPath();
  if (!TestDBServerConnect()) {
    Log("ConfigureDatabaseServer: [TestDBServerConnect Failed. Msg: " + lastError + "]");
    error = lastError;
    return false;
  }
  // The first exception ends the remaining steps, and nothing here undoes those already done.
  try {
    const platform::HWND hub = foundation::GetHubWindow();
    const std::string user = ServerDBUserName();
    AddDBToDBServer(hub);
    AddServerToDBServer(kServerDatabaseName, user, hub);
    AddDatabaseToDBServer(kFailoverDatabaseName, "Fail Over Database", failover);
    AddServerToDBServer(kFailoverDatabaseName, user, hub);
    AddAllArchivesToDB(hub);
    AddAllClientsToDBServer(hub);
    AddClientsToDBAddressBook(hub);
    foundation::StringList clients;
    if (foundation::GlobalOptions != nullptr)
      clients = foundation::GlobalOptions->Client_List;
    else
      foundation::GetNetworkClientNames(clients);
    RemoveUnknownClientUsers(clients);
  } catch (const std::exception& e) {
    error = e.what();
    Log(std::string("ConfigureDatabaseServer Exception Msg: ") + e.what() + " ");
    return false;
  }
  Log("ConfigureDatabaseServer was successful");
  return true;
}

void DecideDatabaseServerAtStartup() {
  // Set first, so each early return below leaves the program in local mode.
  foundation::DBServerState = kStateLocal;
  if (!TDBServerHandlerClass::UseDatabaseServer()) {
    Log("DB Server not used, not configured in settings");
    return;
  }
  if (TDBServerHandlerClass::TestDBServerConnect()) {
    foundation::DBServerState = kStateServer;
    return;
  }
  Log("Connect to DBServer Failed with: " + lastError);
  // The connect test already tried to start a server when none was running, so the kill and second
  // attempt are kept for one that runs but could not be connected to.
  if (!TDBServerHandlerClass::IsDBServerRunning()) return;
  TDBServerHandlerClass::KillDBServer();
  if (TDBServerHandlerClass::TestDBServerConnect())
    foundation::DBServerState = kStateServer;
  else
    Log("Final Connect attempt to DBServer Failed with: " + lastError);
}

void ConfigureDatabaseServerAtStartup(std::vector<std::string>& status) {
  if (foundation::DBServerState != kStateServer) return;
  const std::string data = foundation::GetDataPath();
  try {
    SetDBServerDatabasePath(data, "");
    status.push_back("Configuring Database Server...");
    Log("Configuring Client(s) in Database Server...");
    std::string error;
    // Thrown so that a failure reported by the return value takes the same way back to local mode
    // as an exception.
    if (!TDBServerHandlerClass::ConfigureDatabaseServer(error)) throw std::runtime_error(error);
    status.push_back("Database Server Configuration Complete");
  } catch (const std::exception& e) {
    Log(std::string("Err: ") + e.what());
    status.push_back(std::string("Configure Database server failed with Err: ") + e.what());
    foundation::DBServerState = kStateLocal;
    return;
  }
  std::string error;
  std::unique_ptr<foundation::TDBConfig> config = GetDBServerConfig(error);
  // From here on the server stays in use even if its settings cannot be read.
  if (!config) return;
  // Written only when something differs, so a start with matching settings writes nothing; an
  // expiry of 300 instead of 60 is enough to set all five values again.
  if (config->MaxConnections != kDBServerMaxConnections || config->DeadSessionExpiry != 60 ||
      config->MaxDeadSessions != 0 || config->DeadSessionInterval != 30 ||
      !platform::SameTextCp1252(config->TempFolder, data)) {
    config->MaxConnections = kDBServerMaxConnections;
    config->DeadSessionExpiry = 60;
    config->MaxDeadSessions = 0;
    config->DeadSessionInterval = 30;
    config->TempFolder = data;
    SetDBServerConfig(*config, error);
  }
  foundation::FreeDBConfig(config);
}

}  // namespace ov::datastore
