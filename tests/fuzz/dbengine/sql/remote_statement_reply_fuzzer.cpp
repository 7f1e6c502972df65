// Fuzz target of the replies a remote statement reads: create, prepare
// (with a SELECT's result cursor: its database, identity, table
// description, state, index and column view), two executions with their
// callbacks, plan, result state and transaction tables, a save, reading
// the result cursor and the free, all served from the input by a request
// frame without a socket. Input: a byte choosing the server's version, a
// byte of flags (bit 0 a live result, bit 1 a plan wanted), then replies,
// each a 2-byte code, a 4-byte payload length and the payload's blocks.
// A hostile reply may raise the engine's errors, nothing else; no reader
// goes past its block (the sanitizers watch).
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "dbengine/core/engine/engine_errors.h"
#include "dbengine/core/engine/engine_manager.h"
#include "dbengine/core/engine/session_manager.h"
#include "dbengine/core/tables/database_manager.h"
#include "dbengine/cursor/cursor.h"
#include "dbengine/sql/cursor_statement_host.h"
#include "dbengine/sql/statement_manager.h"

using namespace ov::dbengine;

namespace {

class TInputFrame final : public TOVDBRemoteRequestFrame {
 public:
  TInputFrame(const uint8_t* data, size_t size, int64_t version) : data_(data), size_(size), version_(version) {}

  void LockRequest() override {}
  void UnlockRequest() override {}
  void SetRequestCode(uint16_t) override {}
  void BeginRequest() override {}
  void PutBuffer(const void*, uint32_t) override {}
  void PutString(std::string_view) override {}
  void FinishRequest() override {}
  void SendRequest() override {}
  uint16_t ExecuteRequest() override { return ReceiveReply(); }
  uint16_t ReceiveReply() override {
    // The next reply, or a lost connection when none is left.
    if (size_ - at_ < 6) RaiseEngineError(OVDB_REMOTECOMMLOST);
    std::memcpy(&code_, data_ + at_, 2);
    uint32_t length = 0;
    std::memcpy(&length, data_ + at_ + 2, 4);
    at_ += 6;
    if (length > size_ - at_) length = static_cast<uint32_t>(size_ - at_);
    payload_ = at_;
    end_ = at_ + length;
    at_ = end_;
    if (code_ != OVDB_REMOTECALLBACK) return 0;
    uint16_t kind = 0;
    GetBuffer(&kind, 2);
    return kind;
  }
  uint16_t GetReplyCode() const override { return code_; }
  void CheckReply() override {
    if (code_ != 0) RaiseEngineError(code_);
  }
  uint32_t GetBuffer(void* destination, uint32_t width) override {
    if (end_ - payload_ < 4) RaiseEngineError(OVDB_UNCOMPRESS);
    uint32_t length = 0;
    std::memcpy(&length, data_ + payload_, 4);
    if (length > end_ - payload_ - 4 || length > width) RaiseEngineError(OVDB_UNCOMPRESS);
    if (destination && length) std::memcpy(destination, data_ + payload_ + 4, length);
    payload_ += 4 + length;
    return length;
  }
  void GetString(std::string& text) override {
    if (end_ - payload_ < 4) RaiseEngineError(OVDB_UNCOMPRESS);
    uint32_t length = 0;
    std::memcpy(&length, data_ + payload_, 4);
    if (length > end_ - payload_ - 4) RaiseEngineError(OVDB_UNCOMPRESS);
    text.assign(reinterpret_cast<const char*>(data_ + payload_ + 4), length);
    payload_ += 4 + length;
  }
  int64_t ServerVersion() const override { return version_; }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t at_ = 0, payload_ = 0, end_ = 0;
  uint16_t code_ = 0;
  int64_t version_;
};

template <class F>
void Guarded(F&& f) {
  try {
    f();
  } catch (const EOVDBEngineError&) {
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static TOVDBEngineManager engine;
  if (size < 2 || size > (1u << 20)) return 0;
  static constexpr int64_t kVersions[] = {44500, 41000, 40500, 40000};
  const int64_t version = kVersions[data[0] & 3];
  const bool live = (data[1] & 1) != 0;
  const bool plan = (data[1] & 2) != 0;
  TOVDBSessionManager* session = engine.CreateSession();
  session->SetRemote(true);
  session->ReplaceRequestFrame(std::make_unique<TInputFrame>(data + 2, size - 2, version));
  TOVDBDatabaseManager* database = session->OpenDatabase("Shared", "", false, true, false);
  database->RemoteHandle = 1;
  {
    TOVDBCursorStatementHost host(*database);
    std::unique_ptr<TOVDBStatementManager> statement;
    Guarded([&] { statement = std::make_unique<TOVDBStatementManager>(host); });
    if (statement) {
      statement->RequestLive = live;
      statement->SetMaxRowCount(-1);
      statement->SetQueryProgressCallback(nullptr, [](void*, uint16_t, bool& abort) { abort = !abort; });
      statement->SetDataLostCallback(nullptr, [](void*, uint8_t, const std::string&, bool& c, bool&) { c = true; });
      statement->SetLogCallback(nullptr, [](void*, const std::string&) {});
      Guarded([&] { statement->Prepare("SELECT Name, Qty FROM items WHERE Qty > ?", 1, 1); });
      // An integer parameter as the query component builds it.
      TOVDBFieldDescriptor d{};
      d.DataType = 6;
      d.Size = d.StoredSize = 4;
      const std::vector<uint8_t> buffer = {1, 5, 0, 0, 0};
      for (int i = 0; i < 2; ++i) {
        TOVDBCursor* result = nullptr;
        Guarded([&] { statement->Execute(result, 1, &d, 1023, buffer, {}, plan); });
      }
      if (TOVDBCursor* cursor = statement->GetResultCursor()) {
        std::vector<uint8_t> record(cursor->GetRecordSize());
        Guarded([&] {
          cursor->SetToBegin();
          for (int i = 0; i < 3; ++i) cursor->GetNextRecord(record.data());
        });
      }
      Guarded([&] { statement->SaveResult("Shared", "saved", false); });
      statement.reset();
    }
  }
  session->CloseDatabase(database, true);
  engine.RemoveSession(session);
  return 0;
}
