// Custom SQL functions: the definitions (a name, a result type, argument
// types) that the engine learns at every start, and the handler that
// computes their values when SQL or a filter calls them.
//
//   TOVDBEngineFunctions& f = EngineFunctions(GetEngine()->Instance());
//   TOVDBFunction& fn = f.Functions.Add();
//   fn.SetName("DAYSOLD");
//   fn.SetResultType(ftInteger);
//   fn.Params.Add(ftDate);
//   f.SetOnCustomFunction([](auto&, const std::string& name, TOVDBParams& args, TOVDBParam& result) {...});
//   GetEngine()->SetActive(true);      // a bad definition stops the start
//
// Definitions cannot change while the engine runs. The handler runs on the
// thread that evaluates the expression.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "dbengine/components/engine/engine_instance.h"
#include "dbengine/components/query/params.h"
#include "dbengine/core/engine/engine_manager.h"

namespace ov::dbengine {

class TOVDBFunction;
class TOVDBFunctions;

namespace dberr {
inline constexpr const char* kNoFunctionResultType = "No function result type for function '%s'";
inline constexpr const char* kFunctionParamTypeMissing = "Function parameter data type missing for function '%s'";
inline constexpr const char* kTooManyFunctionParams = "Too many parameters for function '%s'";
inline constexpr const char* kTooManyFunctions = "Too many custom functions";
}  // namespace dberr

// At most this many arguments per function.
inline constexpr int kMaxFunctionParams = 64;
inline constexpr size_t kMaxFunctionNameLength = 128;

class TOVDBFunctionParam {
 public:
  TFieldType DataType() const { return dataType_; }
  // Refused while the engine runs, unless unchanged.
  void SetDataType(TFieldType type);
  // Refused while the engine runs.
  void Assign(const TOVDBFunctionParam& source);

 private:
  TFieldType dataType_ = ftUnknown;
};

class TOVDBFunctionParams {
 public:
  int Count() const { return static_cast<int>(items_.size()); }
  TOVDBFunctionParam& Items(int i) { return *items_.at(static_cast<size_t>(i)); }
  const TOVDBFunctionParam& Items(int i) const { return *items_.at(static_cast<size_t>(i)); }
  TOVDBFunctionParam& Add(TFieldType type = ftUnknown);
  void Clear();
  // Refused while the engine runs.
  void Assign(const TOVDBFunctionParams& source);

 private:
  std::vector<std::unique_ptr<TOVDBFunctionParam>> items_;
};

class TOVDBFunction {
 public:
  explicit TOVDBFunction(TOVDBFunctions* collection) : collection_(collection) {}

  // Name and result type are those of the first function of this name.
  const std::string& Name() const { return FunctionRef().name_; }
  void SetName(std::string_view name);
  TFieldType ResultType() const { return FunctionRef().resultType_; }
  void SetResultType(TFieldType type);
  TOVDBFunctionParams Params;
  // Refused while the engine runs.
  void SetParams(const TOVDBFunctionParams& params);
  void Assign(const TOVDBFunction& source);
  // The first function of the collection with this name; itself when it is
  // the first or unnamed.
  const TOVDBFunction& FunctionRef() const;
  TOVDBFunction& FunctionRef() { return const_cast<TOVDBFunction&>(std::as_const(*this).FunctionRef()); }

 private:
  friend class TOVDBFunctions;
  TOVDBFunctions* collection_;
  mutable const TOVDBFunction* ref_ = nullptr;
  std::string name_;
  TFieldType resultType_ = ftUnknown;
};

class TOVDBFunctions {
 public:
  int Count() const { return static_cast<int>(items_.size()); }
  // The I-th function's FunctionRef.
  TOVDBFunction& GetItem(int i) { return items_.at(static_cast<size_t>(i))->FunctionRef(); }
  TOVDBFunction& Items(int i) { return *items_.at(static_cast<size_t>(i)); }
  TOVDBFunction& Add();
  void Clear();
  // Refused while the engine runs.
  void Assign(const TOVDBFunctions& source);
  // Every cached FunctionRef is forgotten.
  void Update();
  const TOVDBFunction* FindFunction(std::string_view name) const;

  // One engine definition per function, in order, into Table (emptied
  // first); the count. Raises the definition errors, and refuses more than
  // 64 arguments or more than Capacity functions, so the start fails.
  uint16_t BuildDefinitions(TCustomFunctionTable& table, int capacity) const;

 private:
  std::vector<std::unique_ptr<TOVDBFunction>> items_;
};

// The handler: Result is unassigned on entry; the typed setters give it its
// value and type (a wide-string result gives NULL).
using TCustomFunctionEvent = std::function<void(TOVDBEngineInstance& sender, const std::string& functionName,
                                                TOVDBParams& functionParams, TOVDBParam& result)>;

// A client called a server procedure: the handler reads the procedure's
// parameters and leaves in them what goes back to the client.
using TServerProcedureEvent = std::function<void(TOVDBEngineInstance& sender, TOVDBSession& serverSession,
                                                 const std::string& procedureName, TOVDBParams& procedureParams)>;

// The functions part of an engine instance (and its server procedures,
// which need the parameters too).
class TOVDBEngineFunctions : public TOVDBEngineInstance::TFunctionsPart {
 public:
  explicit TOVDBEngineFunctions(TOVDBEngineInstance& instance);
  ~TOVDBEngineFunctions() override;

  TOVDBFunctions Functions;
  const TCustomFunctionEvent& OnCustomFunction() const { return onCustomFunction_; }
  // Installs the relay on the engine manager while a handler is given.
  void SetOnCustomFunction(TCustomFunctionEvent handler);
  void Reset() override;

  // The relay: the call's arguments as parameters, the handler's result
  // as the engine value of the expected type (exposed for tests).
  void CallFunction(TOVDBCustomFunctionCall& call);

  // The engine's server-procedure hook is this part's while it lives; it
  // asks the handler when one is set.
  const TServerProcedureEvent& OnServerProcedure() const { return onServerProcedure_; }
  void SetOnServerProcedure(TServerProcedureEvent handler) { onServerProcedure_ = std::move(handler); }
  // The relay: the session's procedure parameters loaded into a parameter
  // collection, the handler called with the session's component, the
  // collection written back as the results; without a handler no results.
  void RelayServerProcedure(TOVDBSessionManager* session, const std::string& procedureName);

 private:
  TOVDBEngineInstance& instance_;
  TCustomFunctionEvent onCustomFunction_;
  TServerProcedureEvent onServerProcedure_;
};

// The instance's functions part, made and installed on first use.
TOVDBEngineFunctions& EngineFunctions(TOVDBEngineInstance& instance);

}  // namespace ov::dbengine
