// The database server program under load: 64 client threads, each with its
// own remote session, work on their own keys of one shared table (appends,
// modifies, deletes, reads of their rows, a filter, key searches), some of
// them through a relay that now and then cuts a connection after the
// server ran the request. No request may fail; the server's threads stay
// within its cap and its resident size stays bounded after warm-up; at the
// end every thread's tally equals its rows and the table verifies. Then a
// SIGTERM in the middle of such work: the server ends with 0 within 10 s,
// every client gets 11276 and none hangs, and the files verify.
//
// The work is bounded by count and by time, so that the test stays short
// on a small, loaded machine.
#include <gtest/gtest.h>

#include <signal.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "dbengine/core/engine/engine_errors.h"
#include "dbengine/core/engine/request_codes.h"
#include "dbengine/core/engine/session_manager.h"
#include "dbengine/core/remote/remote_exchange.h"
#include "dbengine/core/tables/database_manager.h"
#include "dbengine/cursor/cursor.h"
#include "dbengine/cursor/table_definition.h"
#include "tests/apps/message_relay.h"
#include "tests/apps/ovdbsrvr_child.h"
#include "tests/apps/remote_clients.h"
#include "tests/dbengine/cursor/cursor_support.h"

namespace ov::dbengine {
namespace {

using Clock = std::chrono::steady_clock;

constexpr int kOwner = 1, kSeq = 2, kVal = 3;
constexpr uint16_t kMaxConnections = 80;
// The server's threads beside its connection threads: the main thread,
// two listeners, timers and the engine's own, with room to spare.
constexpr int kOtherThreads = 16;
constexpr int kMainExtra = 16, kAdminThreads = 8;

// Threads and resident kilobytes of a process, from /proc.
int ThreadCount(pid_t pid) {
  int n = 0;
  std::error_code e;
  for (auto it = std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", e);
       !e && it != std::filesystem::directory_iterator(); it.increment(e))
    ++n;
  return n;
}

long ResidentKiB(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
  return 0;
}

using TClient = ov::test::TTestClient;

class RemoteLoadTest : public ov::test::OvdbsrvrChild {
 protected:
  void SetUp() override {
    // A sanitizer's quarantine would hide what the server itself keeps.
    std::string asan = std::getenv("ASAN_OPTIONS") ? std::getenv("ASAN_OPTIONS") : "";
    ::setenv("ASAN_OPTIONS", (asan + (asan.empty() ? "" : ":") + "quarantine_size_mb=16").c_str(), 1);
    OvdbsrvrChild::SetUp();
    shared_ = tmp_ / "shared";
    ::mkdir(shared_.c_str(), 0700);
    EditConfiguration([&](TOVDBServerConfiguration& c) {
      bool failed = false;
      ASSERT_TRUE(c.AddDatabase("Shared", "", shared_, failed));
      c.Save();
    });
    WriteConfiguration([](TOVDBConfigSettings& s) { s.MaxConnections = kMaxConnections; });
    MakeTable();
    server_ = Start();
  }
  void TearDown() override {
    if (server_ && server_->Running()) {
      ::kill(server_->Pid(), SIGTERM);
      server_->Wait(std::chrono::seconds(10));
    }
  }

  TClient Local() { return ov::test::LocalClient(engine_, shared_); }
  // Reconnect: whether the reconnect handler says to try again after a
  // lost connection.
  std::unique_ptr<TClient> Remote(uint16_t port, bool reconnect) {
    return std::make_unique<TClient>(
        ov::test::RemoteClient(engine_, port, Secret("admin"), Secret("encryption"), reconnect));
  }

  // "load": Owner, Seq, Val (integers); the primary index on Owner, Seq.
  void MakeTable() {
    TClient local = Local();
    TOVDBCursorTableDefinition d;
    d.Columns = ov::test::Columns({{"Owner", FIELD_INTEGER, 0}, {"Seq", FIELD_INTEGER, 0}, {"Val", FIELD_INTEGER, 0}});
    d.Indexes[0] = ov::test::IndexOn("byKey", {kOwner, kSeq}, true);
    d.IndexPageSize = 1024;
    TOVDBCursor c(*local.Database);
    c.SetTableName("load");
    c.Exclusive = true;
    c.CreateTable(d, true, true);
  }

  static int32_t Int(TOVDBCursor& c, int column, const uint8_t* r) {
    bool isNull = true;
    int32_t v = 0;
    c.GetField(column, r, isNull, &v);
    return isNull ? -1 : v;
  }
  static std::vector<uint8_t> Row(TOVDBCursor& c, int32_t owner, int32_t seq, int32_t val) {
    std::vector<uint8_t> r(c.GetRecordSize());
    c.InitRecord(r.data());
    c.PutField(kOwner, r.data(), false, false, &owner);
    c.PutField(kSeq, r.data(), false, false, &seq);
    c.PutField(kVal, r.data(), false, false, &val);
    return r;
  }

  // The rows of every owner, read locally once the server is gone; and
  // whether the table verifies.
  std::map<int32_t, std::map<int32_t, int32_t>> ReadBack(bool& verifies) {
    std::map<int32_t, std::map<int32_t, int32_t>> rows;
    TClient local = Local();
    {
      TOVDBCursor v(*local.Database);
      v.SetTableName("load");
      v.Exclusive = true;
      verifies = v.RepairTable({.VerifyOnly = true}) == 1;
    }
    TOVDBCursor c(*local.Database);
    c.SetTableName("load");
    c.Open();
    std::vector<uint8_t> r(c.GetRecordSize());
    c.SetToBegin();
    while (c.GetNextRecord(r.data()) == 0) rows[Int(c, kOwner, r.data())][Int(c, kSeq, r.data())] = Int(c, kVal, r.data());
    return rows;
  }

  bool StopServer() {
    ::kill(server_->Pid(), SIGTERM);
    return server_->Wait(std::chrono::seconds(10)) && server_->ExitCode() == 0;
  }

  std::string shared_;
  std::unique_ptr<ov::test::ChildProcess> server_;
};

// One client thread's work on its own keys; its model of its rows.
struct TWorker {
  int32_t Owner = 0;
  std::map<int32_t, int32_t> Model;  // Seq -> Val
  int32_t NextSeq = 1;
  int Iterations = 0;
  int Cuts = 0;
  std::string Failure;
};

TEST_F(RemoteLoadTest, SixtyFourClientsOnOneTable) {
  constexpr int kClients = 64, kIterations = 10;
  const auto deadline = Clock::now() + std::chrono::seconds(18);
  std::vector<std::unique_ptr<ov::test::MessageRelay>> relays;
  std::vector<TWorker> workers(kClients);
  std::atomic<int> done{0}, iterations{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kClients; ++t) {
    const bool relayed = t % 8 == 0;
    ov::test::MessageRelay* relay = nullptr;
    if (relayed) {
      relays.push_back(std::make_unique<ov::test::MessageRelay>(mainPort_));
      relay = relays.back().get();
    }
    threads.emplace_back([&, t, relay] {
      TWorker& w = workers[static_cast<size_t>(t)];
      w.Owner = t + 1;
      std::mt19937 rng(static_cast<uint32_t>(t) * 31u + 7u);
      try {
        std::unique_ptr<TClient> client = Remote(relay ? relay->Port() : mainPort_, relay != nullptr);
        TOVDBCursor c(*client->Database);
        c.SetTableName("load");
        c.Open();
        std::vector<uint8_t> r(c.GetRecordSize());
        const auto find = [&](int32_t seq) {
          std::vector<uint8_t> key = Row(c, w.Owner, seq, 0);
          return c.FindKey(false, key.data(), r.data(), 0, false, 2);
        };
        const auto pick = [&] {
          auto it = w.Model.begin();
          std::advance(it, static_cast<long>(rng() % w.Model.size()));
          return it->first;
        };
        for (int i = 0; i < kIterations && Clock::now() < deadline; ++i) {
          for (int k = 0; k < 2; ++k) {
            std::vector<uint8_t> row = Row(c, w.Owner, w.NextSeq, 0);
            c.AppendRecord(row.data());
            w.Model[w.NextSeq++] = 0;
          }
          // A search and a modify of one of the own rows, sometimes with
          // the connection cut after the server ran it.
          const int32_t seq = pick();
          if (!find(seq) || Int(c, kVal, r.data()) != w.Model[seq]) throw std::runtime_error("search " + std::to_string(seq));
          if (c.GetCurrentRecord(r.data(), true) != 0) throw std::runtime_error("lock " + std::to_string(seq));
          const int32_t val = w.Model[seq] + 1;
          c.PutField(kVal, r.data(), false, false, &val);
          if (relay && i % 3 == 1) {
            relay->CutAt(REQUEST_MODIFYRECORD);
            ++w.Cuts;
          }
          c.ModifyRecord(r.data(), {.Unlock = true});
          w.Model[seq] = val;
          if (i % 3 == 2) {
            const int32_t gone = pick();
            if (!find(gone) || c.GetCurrentRecord(r.data(), true) != 0) throw std::runtime_error("delete");
            c.DeleteRecord(r.data());
            w.Model.erase(gone);
          }
          if (i % 4 == 3) {
            // The own rows read through a range, one by one or in blocks.
            std::vector<uint8_t> low = Row(c, w.Owner, 0, 0), high = Row(c, w.Owner, 0, 0);
            c.SetRange(false, low.data(), 1, high.data(), 1);
            std::map<int32_t, int32_t> seen;
            c.SetToBegin();
            if (i % 8 == 3) {
              while (c.GetNextRecord(r.data()) == 0) seen[Int(c, kSeq, r.data())] = Int(c, kVal, r.data());
            } else {
              // Or in blocks of four rows.
              const size_t rs = c.GetRecordSize(), bs = static_cast<size_t>(c.GetBookmarkSize());
              std::vector<uint8_t> rows(4 * rs), marks(4 * bs);
              int32_t n = 4;
              uint16_t result = c.ReadFirstRecordBlock(n, rows.data(), marks.data());
              for (;;) {
                for (int32_t k = 0; k < n; ++k) {
                  uint8_t* row = rows.data() + static_cast<size_t>(k) * rs;
                  seen[Int(c, kSeq, row)] = Int(c, kVal, row);
                }
                if (result != 0) break;
                n = 4;
                result = c.ReadNextRecordBlock(n, rows.data(), marks.data());
              }
            }
            c.ResetRange();
            if (seen != w.Model) throw std::runtime_error("range read");
          }
          if (i % 5 == 4) {
            const int32_t handle = c.AddFilter(nullptr, "Owner = " + std::to_string(w.Owner), false, false, true, false);
            c.ActivateFilter(handle);
            const int32_t count = c.GetRecordCount();
            c.DropFilter(handle);
            if (count != static_cast<int32_t>(w.Model.size())) throw std::runtime_error("filter count");
          }
          ++w.Iterations;
          ++iterations;
        }
        c.Close(false);
      } catch (const std::exception& e) {
        w.Failure = e.what();
      }
      ++done;
    });
  }
  // Watch the server while the clients work.
  const pid_t pid = server_->Pid();
  int mostThreads = 0;
  long warm = 0, mostResident = 0;
  while (done.load() < kClients) {
    mostThreads = std::max(mostThreads, ThreadCount(pid));
    if (warm == 0 && iterations.load() >= 2 * kClients) warm = ResidentKiB(pid);
    if (warm != 0) mostResident = std::max(mostResident, ResidentKiB(pid));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  for (std::thread& t : threads) t.join();
  int cuts = 0, total = 0;
  for (const TWorker& w : workers) {
    EXPECT_EQ(w.Failure, "") << "client " << w.Owner;
    EXPECT_GE(w.Iterations, 2) << "client " << w.Owner;
    cuts += w.Cuts;
    total += w.Iterations;
  }
  EXPECT_GT(cuts, 0);
  int reconnects = 0;
  for (const auto& relay : relays) reconnects += relay->Connections() - 1;
  EXPECT_GT(reconnects, 0);
  // Many sessions at once (they end at different times), never past the cap.
  EXPECT_GT(mostThreads, kClients / 4);
  EXPECT_LE(mostThreads, kMaxConnections + kMainExtra + kAdminThreads + kOtherThreads);
  ASSERT_GT(warm, 0);
  EXPECT_LE(mostResident, warm + 96 * 1024) << "warm " << warm << " KiB";
  std::printf("load: %d iterations, %d cuts, %d reconnects, at most %d threads, %ld..%ld KiB\n", total, cuts,
              reconnects, mostThreads, warm, mostResident);
  ASSERT_TRUE(StopServer());
  bool verifies = false;
  const auto rows = ReadBack(verifies);
  EXPECT_TRUE(verifies);
  for (const TWorker& w : workers) {
    const auto at = rows.find(w.Owner);
    const std::map<int32_t, int32_t> none;
    EXPECT_EQ(at == rows.end() ? none : at->second, w.Model) << "client " << w.Owner;
  }
}

// SIGTERM while clients append and modify: the server ends with 0 within
// 10 s, each client's next request fails with 11276 instead of hanging,
// and the files verify with every row a client saw succeed.
TEST_F(RemoteLoadTest, SigtermInTheMiddle) {
  constexpr int kClients = 16;
  std::vector<TWorker> workers(kClients);
  std::vector<uint16_t> codes(kClients, 0);
  std::atomic<int> ready{0}, appended{0};
  std::vector<std::thread> threads;
  const auto deadline = Clock::now() + std::chrono::seconds(20);
  for (int t = 0; t < kClients; ++t) {
    threads.emplace_back([&, t] {
      TWorker& w = workers[static_cast<size_t>(t)];
      w.Owner = t + 1;
      try {
        std::unique_ptr<TClient> client = Remote(mainPort_, false);
        TOVDBCursor c(*client->Database);
        c.SetTableName("load");
        c.Open();
        ++ready;
        while (Clock::now() < deadline) {
          std::vector<uint8_t> row = Row(c, w.Owner, w.NextSeq, 0);
          c.AppendRecord(row.data());
          w.Model[w.NextSeq++] = 0;
          ++appended;
        }
        w.Failure = "no error";
      } catch (const EOVDBEngineError& e) {
        codes[static_cast<size_t>(t)] = e.ErrorCode();
      } catch (const std::exception& e) {
        w.Failure = e.what();
      }
    });
  }
  while (ready.load() < kClients && Clock::now() < deadline) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  while (appended.load() < 4 * kClients && Clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  const auto stopped = Clock::now();
  EXPECT_TRUE(StopServer());
  EXPECT_LT(Clock::now() - stopped, std::chrono::seconds(10));
  for (std::thread& t : threads) t.join();
  EXPECT_LT(Clock::now() - stopped, std::chrono::seconds(15));
  for (int t = 0; t < kClients; ++t) {
    EXPECT_EQ(workers[static_cast<size_t>(t)].Failure, "") << t;
    EXPECT_EQ(codes[static_cast<size_t>(t)], OVDB_REMOTECOMMLOST) << t;
  }
  bool verifies = false;
  const auto rows = ReadBack(verifies);
  EXPECT_TRUE(verifies);
  // Every append a client saw succeed is there; the one cut off may be too.
  for (const TWorker& w : workers) {
    const auto at = rows.find(w.Owner);
    ASSERT_NE(at, rows.end());
    for (const auto& [seq, val] : w.Model) EXPECT_EQ(at->second.count(seq), 1u) << w.Owner << "/" << seq;
    EXPECT_LE(at->second.size(), w.Model.size() + 1);
  }
}

}  // namespace
}  // namespace ov::dbengine
