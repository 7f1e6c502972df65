// Process control of the database server program "ovdbsrvr": whether it is
// wanted, whether it runs, its start, its connection test, its end, and its
// configuration for the fax server.
//
// The program lies in the fax server's own program folder. It runs in its
// state folder ($XDG_DATA_HOME/Orvane Fax Server/ovdbsrvr, mode 0700), which
// holds its configuration, its pidfile "ovdbsrvr.pid", its log
// "ovdbsrvr.log" and the folder "secrets" with the secret files. It is
// started detached, in a session of its own, so it outlives the fax server.
// It counts as running only when the pid of its pidfile is a process of
// our user whose program file is the program; only such a process is ever
// signalled.
//
// Main thread only. The waits are bounded by DBServerTimings() on the
// process's monotonic clock (platform/clock.h).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace ov::datastore {

inline constexpr const char* kDBServerProgramName = "ovdbsrvr";

struct TDBServerTimings {
  uint64_t ReadyTimeoutMs = 15000;  // for the ready file after a start
  uint64_t StopWaitMs = 2000;       // after the listener's stop
  uint64_t KillGraceMs = 5000;      // from SIGTERM to SIGKILL
  uint64_t PollMs = 20;             // real time between two looks
  uint16_t RequestTimeoutSeconds = 30;
};
TDBServerTimings& DBServerTimings();

// An empty folder means the running program's own (the default).
void SetDBServerProgramFolder(const std::string& folder);
std::string DBServerProgramPath();
// An empty folder means the default.
void SetDBServerStateFolder(const std::string& folder);
std::string DBServerStateFolder();
std::string DBServerPidFile();
std::string DBServerLogFile();
std::string DBServerSecretsFolder();
std::string DBServerReadyFile();

// The reason of the last failed start or connection test; a later success
// does not clear it.
const std::string& LastDBServerError();

// The argument vector of the start: the program, its state folder, the
// two ports, the three secret files, the ready file and the table file
// extensions of the data module's engine.
std::vector<std::string> DBServerArguments();

class TDBServerHandlerClass {
 public:
  // General "Use Database Server", read-only.
  static bool UseDatabaseServer();
  static bool DBServerExeExists();
  static bool IsDBServerRunning();
  static bool StartDBServer();
  static bool TestDBServerConnect();
  // Asks the listener to stop, waits, then ends the checked process:
  // SIGTERM, and SIGKILL after the grace period.
  static void KillDBServer();
  static bool RestartDBServer();
  static bool ConfigureDatabaseServer(std::string& error);
};

// The database server decision of the start-up, steps 1 to 4: sets
// DBServerState to 1 or 2. Log lines go to the hub as "Main Thread".
void DecideDatabaseServerAtStartup();
// Steps 5 and 6, when DBServerState is 1: the data folder, the
// configuration for the fax server, the server's settings. `status` gets
// the start-up lines. A failure sets DBServerState to 2.
void ConfigureDatabaseServerAtStartup(std::vector<std::string>& status);

}  // namespace ov::datastore
