// Our remote session against PostgreSQL on this machine, in one run: both
// servers started here with one connection each, their data in folders of
// one temporary folder (one file system), prepared statements on the
// reference's side.
//   keyed fetch     FindKey with the record wanted (one 350) / a prepared SELECT by key
//   durable insert  AppendRecord with ForceBufferFlush / a prepared INSERT in
//                   autocommit with synchronous_commit and fsync on
// each with the remote messages plain and enciphered; then 1,000 rows read
// at read sizes 1, 10 and 100 against a SELECT of 1,000 rows, for
// information.
//
// Measurement: both sides are warmed first (every key fetched, a few rows
// inserted), then run in many short repetitions of the same count of
// operations on the same keys, alternating; wall time. Each line gives the
// ratio (our speed over the reference's, above 1 is faster) of every pair
// of neighbouring repetitions as min/median/max. A round trip on loopback
// costs several times as much when the kernel puts client and server on
// two idle vCPUs (two wake-ups of an idle vCPU per request), and where it
// puts them changes from one connection to the next; so by default the
// benchmark, PostgreSQL and our server all run on one vCPU, the one the
// benchmark started on. --spread leaves the placement to the kernel.
//
//   remote_bench [fetches per repetition] [--cpu N | --spread]
// A repetition of the durable insert has a fifth as many inserts. Fails
// with a clear line when postgres or initdb is missing. As root,
// PostgreSQL runs as the user nobody, who owns its folder.
#include <fcntl.h>
#include <sched.h>
#include <sys/prctl.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <libpq-fe.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_timing.h"
#include "dbengine/core/engine/engine_manager.h"
#include "dbengine/core/engine/session_manager.h"
#include "dbengine/core/remote/remote_exchange.h"
#include "dbengine/core/tables/database_manager.h"
#include "dbengine/cursor/cursor.h"
#include "dbengine/cursor/table_definition.h"
#include "dbengine/server/server_config.h"
#include "dbengine/server/server_log_sink.h"
#include "tests/dbengine/cursor/cursor_support.h"

using namespace ov::dbengine;

namespace {

[[noreturn]] void Fail(const std::string& why) {
  std::fprintf(stderr, "remote_bench: %s\n", why.c_str());
  std::exit(1);
}

std::string Slurp(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  std::string text = s.str();
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  return text;
}

uint16_t FreePort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t n = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n);
  ::close(fd);
  return ntohs(a.sin_port);
}

// A child with a fixed argument vector, its output into Log; as User when
// given (uid, gid). It gets SIGTERM when the benchmark ends without
// stopping it (killed, or a closed pipe), so no server outlives a run.
pid_t Spawn(const std::vector<std::string>& args, const std::string& log, const passwd* user = nullptr) {
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid < 0) Fail("cannot fork");
  if (pid == 0) {
    const int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    if (fd >= 0) {
      ::dup2(fd, 1);
      ::dup2(fd, 2);
    }
    if (user && (::setgid(user->pw_gid) != 0 || ::setuid(user->pw_uid) != 0)) ::_exit(126);
    // After the change of user, which clears it; a parent gone meanwhile is no parent to wait for.
    if (::prctl(PR_SET_PDEATHSIG, SIGTERM) != 0 || ::getppid() != parent) ::_exit(125);
    std::vector<char*> argv;
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  return pid;
}

int WaitFor(pid_t pid) {
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

void Stop(pid_t pid, int signal) {
  if (pid <= 0) return;
  ::kill(pid, signal);
  WaitFor(pid);
}

class NullSink : public TOVDBServerLogSink {
 public:
  void LogEvent(TOVDBLogEventType, uint8_t, const std::string&) override {}
};

// ---- PostgreSQL ----

struct TPostgres {
  pid_t Pid = 0;
  PGconn* Connection = nullptr;
  ~TPostgres() {
    if (Connection) PQfinish(Connection);
    Stop(Pid, SIGINT);  // the fast shutdown
  }
};

std::string PostgresBin(const char* program) {
  for (const char* dir : {"/usr/lib/postgresql/15/bin/", "/usr/lib/postgresql/16/bin/", "/usr/bin/"}) {
    const std::string path = std::string(dir) + program;
    if (::access(path.c_str(), X_OK) == 0) return path;
  }
  Fail(std::string(program) + " is missing: install postgresql-15 (./test.sh installs it)");
}

void StartPostgres(TPostgres& pg, const std::string& folder) {
  const std::string initdb = PostgresBin("initdb"), postgres = PostgresBin("postgres");
  const passwd* user = nullptr;
  if (::geteuid() == 0) {
    user = ::getpwnam("nobody");
    if (!user) Fail("running as root and there is no user nobody to run PostgreSQL as");
    if (::chown(folder.c_str(), user->pw_uid, user->pw_gid) != 0) Fail("cannot give " + folder + " to nobody");
  }
  const std::string data = folder + "/data", log = folder + "/postgres.log";
  if (WaitFor(Spawn({initdb, "-D", data, "-U", "bench", "--auth=trust", "-E", "UTF8"}, log, user)) != 0)
    Fail("initdb failed: see " + log);
  const uint16_t port = FreePort();
  pg.Pid = Spawn({postgres, "-D", data, "-k", folder, "-h", "127.0.0.1", "-p", std::to_string(port), "-c",
                  "fsync=on", "-c", "synchronous_commit=on"},
                 log, user);
  const std::string conninfo = "host=127.0.0.1 port=" + std::to_string(port) + " user=bench dbname=postgres";
  for (int i = 0; i < 300 && PQping(conninfo.c_str()) != PQPING_OK; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  pg.Connection = PQconnectdb(conninfo.c_str());
  if (PQstatus(pg.Connection) != CONNECTION_OK) Fail("cannot connect to postgres: see " + log);
}

void Exec(PGconn* c, const std::string& sql) {
  PGresult* r = PQexec(c, sql.c_str());
  const ExecStatusType s = PQresultStatus(r);
  if (s != PGRES_COMMAND_OK && s != PGRES_TUPLES_OK) Fail("postgres: " + sql + ": " + PQerrorMessage(c));
  PQclear(r);
}

void Prepare(PGconn* c, const char* name, const char* sql, int parameters) {
  PGresult* r = PQprepare(c, name, sql, parameters, nullptr);
  if (PQresultStatus(r) != PGRES_COMMAND_OK) Fail(std::string("postgres prepare: ") + PQerrorMessage(c));
  PQclear(r);
}

int RunPrepared(PGconn* c, const char* name, const std::vector<std::string>& values) {
  std::vector<const char*> p;
  for (const std::string& v : values) p.push_back(v.c_str());
  PGresult* r = PQexecPrepared(c, name, static_cast<int>(p.size()), p.data(), nullptr, nullptr, 0);
  const ExecStatusType s = PQresultStatus(r);
  if (s != PGRES_COMMAND_OK && s != PGRES_TUPLES_OK) Fail(std::string("postgres: ") + PQerrorMessage(c));
  const int rows = PQntuples(r);
  PQclear(r);
  return rows;
}

// ---- Our server ----

struct TOurs {
  pid_t Pid = 0;
  ~TOurs() { Stop(Pid, SIGTERM); }
};

void StartOurs(TOurs& ours, TOVDBEngineManager& engine, const std::string& folder, const std::string& dataFolder,
               uint16_t& port, std::string& admin, std::string& key) {
  const std::string secrets = folder + "/secrets", state = folder + "/state", log = folder + "/ovdbsrvr.log";
  if (WaitFor(Spawn({OVDBSRVR_PROGRAM, "--make-secrets", secrets}, log)) != 0) Fail("ovdbsrvr --make-secrets failed");
  admin = Slurp(secrets + "/admin.secret");
  key = Slurp(secrets + "/encryption.secret");
  ::mkdir(state.c_str(), 0700);
  {
    NullSink sink;
    TOVDBServerConfiguration config(engine, sink);
    config.SetFileName(state + "/ovdbsrvr.scf");
    config.SetPassword(Slurp(secrets + "/config.secret"));
    config.SetDefaultAdminPassword(admin);
    config.Load();
    bool failed = false;
    if (!config.AddDatabase("Bench", "", dataFolder, failed)) Fail("cannot add the database");
    config.Save();
  }
  const std::string ready = folder + "/ready";
  ours.Pid = Spawn({OVDBSRVR_PROGRAM, "--state-dir", state, "--main-port", "0", "--admin-port", "0", "--ready-file",
                    ready, "--encryption-password-file", secrets + "/encryption.secret", "--config-password-file",
                    secrets + "/config.secret", "--admin-password-file", secrets + "/admin.secret"},
                   log);
  for (int i = 0; i < 1000 && ::access(ready.c_str(), F_OK) != 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  int main = 0, adminPort = 0;
  if (std::sscanf(Slurp(ready).c_str(), "main=%d admin=%d", &main, &adminPort) != 2) Fail("ovdbsrvr did not start");
  port = static_cast<uint16_t>(main);
}

struct TClient {
  std::unique_ptr<TOVDBSessionManager> Session;
  TOVDBDatabaseManager* Database = nullptr;
  ~TClient() {
    if (Database) Session->CloseDatabase(Database, false);
    if (Session) static_cast<TOVDBRemoteExchange*>(Session->RequestFrame())->RemoteLogout();
  }
};

void Connect(TClient& c, TOVDBEngineManager& engine, uint16_t port, const std::string& admin, const std::string& key,
             bool encrypted) {
  c.Session = std::make_unique<TOVDBSessionManager>(engine);
  c.Session->Remote.Port = port;
  c.Session->Remote.User = "Admin";
  c.Session->Remote.Password = admin;
  c.Session->Remote.Encryption = encrypted;
  c.Session->SetRemote(true);
  c.Session->SetRemoteEncryptionPassword(key);
  auto& x = *static_cast<TOVDBRemoteExchange*>(c.Session->RequestFrame());
  x.Connect();
  x.RemoteLogin();
  c.Session->SetForceBufferFlush(true);
  c.Database = c.Session->OpenDatabase("Bench", "", false, false, false);
}


// A row: the key, the text and the key again as the count.
void FillRow(TOVDBCursor& c, uint8_t* r, int32_t k, const std::string& text) {
  c.InitRecord(r);
  c.PutField(1, r, false, false, &k);
  c.PutField(2, r, false, false, text.c_str());
  c.PutField(3, r, false, false, &k);
}

// The rows: an integer key with a unique index, a name of 40 and a count.
void MakeTable(TOVDBDatabaseManager& db, const std::string& name, int rows) {
  TOVDBCursorTableDefinition d;
  d.Columns = ov::test::Columns({{"K", FIELD_INTEGER, 0}, {"Name", FIELD_STRING, 40}, {"Qty", FIELD_INTEGER, 0}});
  d.Indexes[1] = ov::test::IndexOn("byK", {1}, true);
  d.SecondaryIndexCount = 1;
  d.IndexPageSize = 4096;
  TOVDBCursor c(db);
  c.SetTableName(name);
  c.Exclusive = true;
  c.CreateTable(d, true, true);
  std::vector<uint8_t> r(c.GetRecordSize());
  for (int32_t i = 1; i <= rows; ++i) {
    FillRow(c, r.data(), i, "row " + std::to_string(i));
    c.AppendRecord(r.data());
  }
  c.FlushBuffers({.Force = true, .ForceIndex = true, .ForceData = true});
  c.Close(false);
}


// ---- Timing ----

// The two sides' repetitions alternate (ours first in even pairs, theirs
// first in odd ones), after `warm` untimed repetitions of each.
struct TPaired {
  std::vector<double> Ours, Reference;  // seconds per repetition
};

TPaired Alternate(const std::function<void()>& ours, const std::function<void()>& reference, int repetitions,
                  int warm) {
  for (int i = 0; i < warm; ++i) {
    ours();
    reference();
  }
  TPaired p;
  for (int i = 0; i < repetitions; ++i) {
    if (i % 2) {
      p.Reference.push_back(ov::bench::Seconds(reference));
      p.Ours.push_back(ov::bench::Seconds(ours));
    } else {
      p.Ours.push_back(ov::bench::Seconds(ours));
      p.Reference.push_back(ov::bench::Seconds(reference));
    }
  }
  return p;
}

// Per operation in µs, min/median/max of both sides, then the ratio of each
// pair as min/median/max.
void Print(const std::string& what, const TPaired& p, int operations) {
  const auto ours = ov::bench::Spread::Of(p.Ours), theirs = ov::bench::Spread::Of(p.Reference);
  std::vector<double> ratios;
  for (size_t i = 0; i < p.Ours.size(); ++i) ratios.push_back(p.Reference[i] / p.Ours[i]);
  const auto ratio = ov::bench::Spread::Of(ratios);
  const double us = 1e6 / operations;
  std::printf("%-28s ratio %.2f (min %.2f max %.2f)  us/op ours %.1f (%.1f-%.1f)  postgres %.1f (%.1f-%.1f)",
              what.c_str(), ratio.median, ratio.min, ratio.max, ours.median * us, ours.min * us, ours.max * us,
              theirs.median * us, theirs.min * us, theirs.max * us);
  std::printf("  %zux%d  load %.1f\n", p.Ours.size(), operations, ov::bench::LoadAverage());
  std::fflush(stdout);
}

// The keys fetched, in the same order on both sides: every key once per
// 1,000, not in file order.
int32_t KeyAt(int64_t i, int rows) { return static_cast<int32_t>((i * 379) % rows) + 1; }

}  // namespace

int main(int argc, char** argv) {
  // A reader that stops reading ends the output, not the run and its clean-up.
  ::signal(SIGPIPE, SIG_IGN);
  int batch = 50, cpu = ::sched_getcpu();
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--spread") {
      cpu = -1;
    } else if (a == "--cpu" && i + 1 < argc) {
      cpu = std::atoi(argv[++i]);
    } else if (std::atoi(a.c_str()) > 0) {
      batch = std::atoi(a.c_str());
    } else {
      Fail("usage: remote_bench [fetches per repetition] [--cpu N | --spread]");
    }
  }
  if (cpu >= 0) {
    // Before the servers start: they and their threads inherit it.
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(cpu, &set);
    if (::sched_setaffinity(0, sizeof set, &set) != 0) Fail("cannot run on vCPU " + std::to_string(cpu));
  }
  // A device flush wanders more than a round trip: more repetitions.
  const int rows = 1000, inserts = std::max(1, batch / 5), repetitions = 31, durableRepetitions = 61;
  char pattern[] = "/tmp/remote_bench.XXXXXX";
  const char* made = ::mkdtemp(pattern);
  if (!made) Fail("cannot make a temporary folder");
  const std::string root = made;
  // PostgreSQL may run as another user: it has to pass through the root.
  ::chmod(root.c_str(), 0711);
  const std::string pgFolder = root + "/pg", ourFolder = root + "/ours", dataFolder = root + "/ours/data";
  ::mkdir(pgFolder.c_str(), 0700);
  ::mkdir(ourFolder.c_str(), 0700);
  ::mkdir(dataFolder.c_str(), 0700);
  TOVDBEngineManager engine;
  {
    TPostgres pg;
    StartPostgres(pg, pgFolder);
    TOurs server;
    uint16_t port = 0;
    std::string admin, key;
    StartOurs(server, engine, ourFolder, dataFolder, port, admin, key);
    {
      auto* local = engine.CreateSession();
      TOVDBDatabaseManager* db = local->OpenDatabase("", dataFolder, false, false, false);
      MakeTable(*db, "rows", rows);
      MakeTable(*db, "inserts", 0);
      local->CloseDatabase(db, false);
      engine.RemoveSession(local);
    }
    Exec(pg.Connection, "CREATE TABLE rows (k integer PRIMARY KEY, name varchar(40), qty integer)");
    Exec(pg.Connection, "INSERT INTO rows SELECT i, 'row ' || i, i FROM generate_series(1, 1000) i");
    Exec(pg.Connection, "CREATE TABLE inserts (k integer PRIMARY KEY, name varchar(40), qty integer)");
    Prepare(pg.Connection, "fetch", "SELECT k, name, qty FROM rows WHERE k = $1", 1);
    Prepare(pg.Connection, "insert", "INSERT INTO inserts VALUES ($1, $2, $3)", 3);
    Prepare(pg.Connection, "all", "SELECT k, name, qty FROM rows ORDER BY k", 0);
    Exec(pg.Connection, "SET synchronous_commit = on");

    std::printf("remote_bench: ours (ovdbsrvr) against postgres, one connection each; %s; load %.2f\n",
                cpu >= 0 ? ("all on vCPU " + std::to_string(cpu)).c_str() : "placed by the kernel",
                ov::bench::LoadAverage());
    std::fflush(stdout);
    // Both sides insert the same keys, each from its own counter.
    int32_t next = 1, pgNext = 1;
    for (bool encrypted : {false, true}) {
      TClient client;
      Connect(client, engine, port, admin, key, encrypted);
      TOVDBCursor fetch(*client.Database), insert(*client.Database);
      fetch.SetTableName("rows");
      fetch.Open();
      fetch.SetIndexName("byK");
      insert.SetTableName("inserts");
      insert.Open();
      std::vector<uint8_t> probe(fetch.GetRecordSize()), found(fetch.GetRecordSize()), row(insert.GetRecordSize());
      int64_t ourKey = 0, pgKey = 0;
      const std::string mode = encrypted ? " (enciphered)" : "";
      auto oursFetch = [&](int n) {
        for (int i = 0; i < n; ++i) {
          const int32_t k = KeyAt(ourKey++, rows);
          fetch.InitRecord(probe.data());
          fetch.PutField(1, probe.data(), false, false, &k);
          if (!fetch.FindKey(false, probe.data(), found.data(), 0, false, 0)) Fail("a key was not found");
          int32_t got = 0;
          bool blank = true;
          fetch.GetField(1, found.data(), blank, &got);
          if (blank || got != k) Fail("FindKey gave another row");
        }
      };
      auto pgFetch = [&](int n) {
        for (int i = 0; i < n; ++i)
          if (RunPrepared(pg.Connection, "fetch", {std::to_string(KeyAt(pgKey++, rows))}) != 1)
            Fail("postgres found no row");
      };
      // Warm: every key once on each side.
      oursFetch(rows);
      pgFetch(rows);
      Print("keyed fetch" + mode, Alternate([&] { oursFetch(batch); }, [&] { pgFetch(batch); }, repetitions, 1),
            batch);
      auto oursInsert = [&] {
        for (int i = 0; i < inserts; ++i) {
          FillRow(insert, row.data(), next, "insert " + std::to_string(next));
          insert.AppendRecord(row.data());
          ++next;
        }
      };
      auto pgInsert = [&] {
        for (int i = 0; i < inserts; ++i) {
          RunPrepared(pg.Connection, "insert",
                      {std::to_string(pgNext), "insert " + std::to_string(pgNext), std::to_string(pgNext)});
          ++pgNext;
        }
      };
      Print("durable insert" + mode, Alternate(oursInsert, pgInsert, durableRepetitions, 2), inserts);
      if (encrypted) continue;
      for (int32_t size : {1, 10, 100}) {
        fetch.RemoteReadSize = size;
        const TPaired scan = Alternate(
            [&] {
              fetch.SetToBegin();
              int n = 0;
              while (fetch.GetNextRecord(found.data()) == 0) ++n;
              if (n != rows) Fail("the scan missed rows");
            },
            [&] {
              if (RunPrepared(pg.Connection, "all", {}) != rows) Fail("postgres missed rows");
            },
            11, 1);
        Print("1000 rows, read size " + std::to_string(size), scan, rows);
      }
    }
    if (next != pgNext) Fail("the two sides inserted different rows");
  }
  std::filesystem::remove_all(root);
  return 0;
}
