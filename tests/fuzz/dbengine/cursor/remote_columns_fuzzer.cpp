// Fuzz target of the column definitions a result cursor's reply carries:
// the input is the first byte (odd: a server of the old expression
// numbering) and then blocks as the reply holds them, each a 768-byte
// column image and, for a calculated column, its tree's size and block.
// The readers give columns or engine error 15002, nothing else, and never
// read past a block.
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "dbengine/core/engine/engine_errors.h"
#include "dbengine/core/engine/engine_manager.h"
#include "dbengine/core/engine/session_manager.h"
#include "dbengine/cursor/remote_columns.h"
#include "tests/fuzz/fuzz_support.h"

using namespace ov::dbengine;
using ov::fuzz::Check;

namespace {

// The reading half of a request frame over the fuzz input.
class TInputFrame final : public TOVDBRemoteRequestFrame {
 public:
  TInputFrame(const uint8_t* data, size_t size, int64_t version) : data_(data, data + size), version_(version) {}
  bool AtEnd() const { return at_ >= data_.size(); }

  uint32_t GetBuffer(void* destination, uint32_t width) override {
    uint32_t length = 0;
    if (data_.size() - at_ < 4) Raise();
    std::memcpy(&length, data_.data() + at_, 4);
    if (length > data_.size() - at_ - 4 || length > width) Raise();
    if (length > 0) std::memcpy(destination, data_.data() + at_ + 4, length);
    at_ += 4 + length;
    return length;
  }
  void GetString(std::string&) override { Unused(); }
  int64_t ServerVersion() const override { return version_; }

  void LockRequest() override { Unused(); }
  void UnlockRequest() override { Unused(); }
  void SetRequestCode(uint16_t) override { Unused(); }
  void BeginRequest() override { Unused(); }
  void PutBuffer(const void*, uint32_t) override { Unused(); }
  void PutString(std::string_view) override { Unused(); }
  void FinishRequest() override { Unused(); }
  void SendRequest() override { Unused(); }
  uint16_t ReceiveReply() override { Unused(); }
  uint16_t ExecuteRequest() override { Unused(); }
  uint16_t GetReplyCode() const override { return 0; }
  void CheckReply() override {}

 private:
  [[noreturn]] static void Raise() { GetEngineManager()->RaiseError(OVDB_UNCOMPRESS); }
  [[noreturn]] static void Unused() { throw std::logic_error("not a reader"); }
  std::vector<uint8_t> data_;
  size_t at_ = 0;
  int64_t version_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static TOVDBEngineManager engine;
  if (size < 1 || size > (1u << 20)) return 0;
  TInputFrame frame(data + 1, size - 1, (data[0] & 1) != 0 ? 40000 : kRemoteEngineVersion);
  try {
    for (int n = 0; n < 1024 && !frame.AtEnd(); ++n) {
      TOVDBFieldDescriptor image;
      std::memset(&image, 0, sizeof image);
      const uint32_t got = frame.GetBuffer(&image, sizeof image);
      Check(got <= sizeof image, "an image longer than a descriptor was read");
      TOVDBFieldInfo column = ColumnFromWireImage(image);
      Check(column.Origin.size() <= 100 && column.OriginDatabase.size() <= 100, "a name longer than its field");
      if (column.Calculated) ReadColumnExpression(frame, column);
      Check(column.Calculated || !column.Expression, "a stored column got an expression");
      // What was read travels again.
      const TOVDBFieldDescriptor again = ColumnWireImage(column);
      Check(ColumnFromWireImage(again).Origin == column.Origin, "the origin does not travel back");
    }
  } catch (const EOVDBEngineError& e) {
    Check(e.Context().Code == OVDB_UNCOMPRESS, "a refused reply raises 15002");
  }
  return 0;
}
