// The conformance runner: conformance files in the sqllogictest format run
// against the engine statement (the record kinds are listed in its source).
// The statement layer's runner binds no parameters; the query component's
// runner replays files with "params" records through its parameter
// collection, installing a binder.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "dbengine/core/text/field_descriptor.h"

namespace ov::dbengine::test {

// One line of a "params" record.
struct TParamRecordValue {
  std::string Name;
  std::string Type;   // as after "::": VARCHAR, INTEGER, ...
  std::string Value;  // 'text', a number, TRUE, FALSE or NULL
};

// A statement with its parameters bound: the text the engine prepares
// (every marker "?") and the buffers its Execute binds.
struct TBoundStatement {
  std::string Text;
  uint16_t Count = 0;
  std::vector<TOVDBFieldDescriptor> Descriptors;
  uint16_t Capacity = 0;
  std::vector<uint8_t> Buffer;
  std::vector<std::span<const uint8_t>> Blobs;
  // Whatever the spans above point into.
  std::shared_ptr<void> Storage;
};

class TParamBinder {
 public:
  virtual ~TParamBinder() = default;
  // "" or the refusal: an engine error as "<code> <text>", else its message.
  virtual std::string Bind(const std::string& sql, const std::vector<TParamRecordValue>& values,
                           TBoundStatement& out) = 0;
};

// Runs the files named by the arguments; prints "<n> records, <m> failed"
// and answers the exit code. Without a binder a "params" record fails.
int RunConformanceFiles(int argc, char** argv, TParamBinder* binder);

}  // namespace ov::dbengine::test
