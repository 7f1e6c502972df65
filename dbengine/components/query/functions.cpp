/*
 * Carries custom function definitions and calls between the application and the database engine.
 * Definitions are collected in a TOVDBFunctions list, which the engine manager pulls through its
 * FunctionLoader hook as a table made by BuildDefinitions. During evaluation the CustomFunction
 * hook leads to CallFunction, which unpacks the argument record into parameters, runs the handler
 * and converts its answer to the declared result type. Server procedures take a similar route
 * through a hook of their own. The setters check that the engine is inactive, so definitions have
 * to be complete before it starts.
 */
#include "dbengine/components/query/functions.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <span>

#include "dbengine/components/engine/database_error.h"
#include "dbengine/components/engine/session.h"
#include "dbengine/core/engine/session_manager.h"
#include "dbengine/core/engine/value_list.h"
#include "dbengine/core/text/decimal.h"
#include "dbengine/core/text/field_types.h"
#include "dbengine/expr/value_conversion.h"
#include "dbengine/sql/statement_manager.h"
#include "platform/text.h"

namespace ov::dbengine {

namespace {

// The check goes through the global engine instance. Without one, nothing can be running, and the
// definitions may be changed.
void CheckEngineInactive() {
  if (TOVDBEngineInstance* e = GetEngineInstance()) e->CheckInactive();
}

// The engine type of a definition: a string type is always type 1.
uint8_t DefinitionType(TFieldType t) { return FieldTypeToEngineType(t); }

}  // namespace

// ---- Arguments ----

void TOVDBFunctionParam::SetDataType(TFieldType type) {
  if (type == dataType_) return;
  CheckEngineInactive();
  dataType_ = type;
}

void TOVDBFunctionParam::Assign(const TOVDBFunctionParam& source) {
  CheckEngineInactive();
  dataType_ = source.dataType_;
}

TOVDBFunctionParam& TOVDBFunctionParams::Add(TFieldType type) {
  // The check comes before the push, so a refused call leaves the list as it was.
  CheckEngineInactive();
  items_.push_back(std::make_unique<TOVDBFunctionParam>());
  items_.back()->SetDataType(type);
  return *items_.back();
}

void TOVDBFunctionParams::Clear() {
  if (items_.empty()) return;
  CheckEngineInactive();
  items_.clear();
}

void TOVDBFunctionParams::Assign(const TOVDBFunctionParams& source) {
  CheckEngineInactive();
  // Without this test, assigning a list to itself would clear the source before it is copied.
  if (&source == this) return;
  items_.clear();
  for (const auto& p : source.items_) Add(p->DataType());
}

// ---- Functions ----

const TOVDBFunction& TOVDBFunction::FunctionRef() const {
  // The result is cached in ref_ until the collection's Update drops it. The function first refers
  // to itself, which stays the answer when it has no collection or no name, and otherwise gives
  // way to the first function of that name.
  if (ref_) return *ref_;
  ref_ = this;
  if (collection_ && !name_.empty())
    if (const TOVDBFunction* first = collection_->FindFunction(name_)) ref_ = first;
  return *ref_;
}

void TOVDBFunction::SetName(std::string_view name) {
  TOVDBFunction& holder = FunctionRef();
  if (name == holder.name_) return;
  CheckEngineInactive();
  holder.name_ = std::string(name);
  // A new name can change which function comes first for the old or the new name, so the cached
  // references of the whole collection are dropped.
  if (collection_) collection_->Update();
}

void TOVDBFunction::SetResultType(TFieldType type) {
  TOVDBFunction& holder = FunctionRef();
  if (type == holder.resultType_) return;
  CheckEngineInactive();
  holder.resultType_ = type;
}

void TOVDBFunction::SetParams(const TOVDBFunctionParams& params) {
  CheckEngineInactive();
  Params.Assign(params);
}

void TOVDBFunction::Assign(const TOVDBFunction& source) {
  CheckEngineInactive();
  // On a freshly added function the result type has to be set before the name. While unnamed it
  // refers to itself, so the type lands in its own field. Once it bears the name of an earlier
  // function, SetResultType would write to that earlier one instead.
  SetResultType(source.ResultType());
  SetName(source.Name());
  Params.Assign(source.Params);
}

TOVDBFunction& TOVDBFunctions::Add() {
  CheckEngineInactive();
  items_.push_back(std::make_unique<TOVDBFunction>(this));
  return *items_.back();
}

void TOVDBFunctions::Clear() {
  if (items_.empty()) return;
  CheckEngineInactive();
  items_.clear();
}

void TOVDBFunctions::Assign(const TOVDBFunctions& source) {
  CheckEngineInactive();
  if (&source == this) return;
  items_.clear();
  for (const auto& f : source.items_) Add().Assign(*f);
}

void TOVDBFunctions::Update() {
  for (auto& f : items_) f->ref_ = nullptr;
}

// Returns the first match in list order, compared without regard to case. It reads name_ directly
// because Name() would call FunctionRef, which itself searches through this method.
const TOVDBFunction* TOVDBFunctions::FindFunction(std::string_view name) const {
  for (const auto& f : items_)
    if (platform::SameTextCp1252(f->name_, name)) return f.get();
  return nullptr;
}

uint16_t TOVDBFunctions::BuildDefinitions(TCustomFunctionTable& table, int capacity) const {
  table.clear();
  if (Count() > capacity) DatabaseError(dberr::kTooManyFunctions);
  for (const auto& item : items_) {
    // Functions that share a name each get an entry, with the first one's name and result type but
    // their own arguments. Two functions F, one taking ftInteger and one ftDate, give two entries
    // named F.
    const TOVDBFunction& f = item->FunctionRef();
    auto def = std::make_unique<TOVDBCustomFunctionDef>();
    def->Name = f.Name().substr(0, kMaxFunctionNameLength);
    def->ResultType = DefinitionType(f.ResultType());
    def->ResultSubType = FieldTypeToEngineSubType(f.ResultType());
    // The type mapping returns 0 for a type the engine has no counterpart for, ftUnknown included,
    // so a function whose result type was not set stops the build here.
    if (def->ResultType == 0) DatabaseErrorFmt(dberr::kNoFunctionResultType, f.Name());
    // The arguments are the item's own list.
    const TOVDBFunctionParams& params = item->Params;
    if (params.Count() > kMaxFunctionParams) DatabaseErrorFmt(dberr::kTooManyFunctionParams, f.Name());
    for (int j = 0; j < params.Count(); ++j) {
      const TFieldType t = params.Items(j).DataType();
      TOVDBCustomFunctionParam p;
      p.DataType = DefinitionType(t);
      p.SubType = FieldTypeToEngineSubType(t);
      if (p.DataType == 0) DatabaseErrorFmt(dberr::kFunctionParamTypeMissing, f.Name());
      def->Params.push_back(p);
    }
    table.push_back(std::move(def));
  }
  return static_cast<uint16_t>(table.size());
}

// ---- The engine's side ----

TOVDBEngineFunctions::TOVDBEngineFunctions(TOVDBEngineInstance& instance) : instance_(instance) {
  // The hooks capture this object, so it must stay at its address while they are installed. The
  // CustomFunction hook is left out here, since SetOnCustomFunction sets it together with a
  // handler.
  instance_.Manager().Hooks.FunctionLoader = [this](TCustomFunctionTable& table, int capacity) {
    Functions.BuildDefinitions(table, capacity);
    return true;
  };
  instance_.Manager().Hooks.ServerProcedure = [this](TOVDBSessionManager* session, const std::string& name) {
    RelayServerProcedure(session, name);
  };
}

TOVDBEngineFunctions::~TOVDBEngineFunctions() {
  // The hooks hold a pointer to this object and would call into freed memory if they outlived it.
  // The instance's manager must therefore still exist at this point.
  instance_.Manager().Hooks.FunctionLoader = nullptr;
  instance_.Manager().Hooks.CustomFunction = nullptr;
  instance_.Manager().Hooks.ServerProcedure = nullptr;
}

void TOVDBEngineFunctions::RelayServerProcedure(TOVDBSessionManager* session, const std::string& procedureName) {
  if (!onServerProcedure_ || !session) return;
  TOVDBSession& component = instance_.TriggerSession(session);
  TOVDBParams params;
  TOVDBBoundParams bound;
  ValueListToParams(session->ProcedureParams, bound);
  // Passing the blobs makes the loader accept a BLOB reference only if it points to one of them.
  params.LoadFromDescriptors(static_cast<uint16_t>(bound.Descriptors.size()), bound.Descriptors.data(), bound.Buffer,
                             &bound.Blobs);
  onServerProcedure_(instance_, component, procedureName, params);
  TOVDBParamBuffers out;
  // BLOB slots in the buffer hold addresses of the copies owned by out, so out has to live until
  // ParamsToValueList has read them.
  const uint16_t count = params.BuildParamBuffers(out);
  ParamsToValueList(count, out.Descriptors.data(), out.Buffer, out.BlobSpans(), session->ProcedureResults);
}

void TOVDBEngineFunctions::SetOnCustomFunction(TCustomFunctionEvent handler) {
  onCustomFunction_ = std::move(handler);
  if (onCustomFunction_) {
    instance_.Manager().Hooks.CustomFunction = [this](TOVDBCustomFunctionCall& call) { CallFunction(call); };
  } else {
    instance_.Manager().Hooks.CustomFunction = nullptr;
  }
}

void TOVDBEngineFunctions::Reset() {
  // Settings go back to their defaults whatever the engine's state.
  TOVDBFunctions empty;
  // Clear would refuse to work while the engine runs, whereas the swap makes no such check. The
  // old definitions are destroyed when the local list goes out of scope.
  std::swap(Functions, empty);
  SetOnCustomFunction(nullptr);
  onServerProcedure_ = nullptr;
}

namespace {

// The natural engine value of a result, by its type; false for none.
bool NaturalValue(const TOVDBParam& r, uint8_t& type, uint16_t& size, uint8_t& scale, uint8_t* buffer) {
  scale = 0;
  switch (r.DataType()) {
    case ftSmallint: type = FIELD_SMALLINT; size = 2; WriteStored(buffer, static_cast<int16_t>(r.AsInteger())); return true;
    case ftWord: type = FIELD_WORD; size = 2; WriteStored(buffer, static_cast<uint16_t>(r.AsInteger())); return true;
    case ftInteger: case ftAutoInc:
      type = FIELD_INTEGER; size = 4; WriteStored(buffer, r.AsInteger()); return true;
    case ftFloat: type = FIELD_FLOAT; size = 8; WriteStored(buffer, r.AsFloat()); return true;
    // The amount is rounded to a whole number of currency units first, so the BCD value is exact
    // at its four decimal places.
    case ftCurrency: case ftBCD: {
      TOVDBBcd bcd{};
      CurrencyToBcd(4, bcd, std::llround(r.AsFloat() * kCurrencyScale));
      std::memcpy(buffer, &bcd, sizeof bcd);
      type = FIELD_BCD; size = sizeof bcd; scale = 4;
      return true;
    }
    // Dates and times all leave as a timestamp in milliseconds. ConvertFieldValue then derives the
    // declared result type from it.
    case ftDate: case ftTime: case ftDateTime:
      type = FIELD_TIMESTAMP; size = 8;
      WriteStored(buffer, std::round((r.AsDateTime() + kDateDelta) * kMSecsPerDay));
      return true;
    case ftBoolean: type = FIELD_BOOLEAN; size = 2; WriteStored(buffer, static_cast<int16_t>(r.AsBoolean() ? 1 : 0)); return true;
    case ftLargeint: type = FIELD_LARGEINT; size = 8; WriteStored(buffer, r.AsLargeInt()); return true;
    case ftWideString: case ftBytes: case ftVarBytes: return false;
    default: break;
  }
  if (!std::holds_alternative<std::string>(r.Value())) return false;
  const std::string text = r.AsString();
  // Longer text is cut to leave room for the terminator. The terminator itself is not written, so
  // the caller must pass a buffer filled with zeros.
  const size_t n = std::min<size_t>(text.size(), kConvertBufferSize - 1);
  std::memcpy(buffer, text.data(), n);
  type = FIELD_STRING;
  size = static_cast<uint16_t>(n + 1);
  return true;
}

// Bytes of a value of the type, for the conversion's destination.
uint16_t ResultSize(uint8_t type) {
  switch (type) {
    case FIELD_STRING: return kConvertBufferSize;
    case FIELD_BOOLEAN: case FIELD_SMALLINT: case FIELD_WORD: return 2;
    case FIELD_DATE: case FIELD_TIME: case FIELD_INTEGER: return 4;
    case FIELD_BCD: return sizeof(TOVDBBcd);
    default: return 8;
  }
}

}  // namespace

void TOVDBEngineFunctions::CallFunction(TOVDBCustomFunctionCall& call) {
  // Cleared first, so that each early return below leaves the call without a result, which stands
  // for NULL.
  call.HasResult = false;
  call.Result.clear();
  if (!onCustomFunction_) return;
  TOVDBParams params;
  {
    // The record reaches as far as its last slot.
    const auto* descriptors = static_cast<const TOVDBFieldDescriptor*>(call.ParamData);
    const auto count = static_cast<uint16_t>(std::clamp(call.ParamCount, 0, static_cast<int>(kMaxParams)));
    // The call gives no record length, so it is derived from the descriptors: an indicator byte
    // plus the value, measured at the slot that ends last. Slots at offsets 0 and 5 with sizes 4
    // and 2 give max(5, 8) = 8 bytes.
    size_t size = 0;
    for (uint16_t i = 0; i < count && descriptors; ++i)
      size = std::max<size_t>(size, size_t{descriptors[i].Offset} + 1 + descriptors[i].StoredSize);
    const std::span<const uint8_t> record(static_cast<const uint8_t*>(call.ParamRecord), call.ParamRecord ? size : 0);
    params.LoadFromDescriptors(count, descriptors, record);
  }
  TOVDBParam result;
  onCustomFunction_(instance_, call.Name, params, result);
  if (result.IsNull()) return;

  const bool isText = std::holds_alternative<std::string>(result.Value()) && result.DataType() != ftWideString;
  bool convert = true;
  // Text for a string result is converted only while it fits the inline limit; longer text is
  // handed over whole below. Numbers and dates go through the conversion to become text.
  if (call.ResultType == FIELD_STRING) convert = !isText || result.AsString().size() <= kMaxInlineStringLength;
  if (call.ResultType == FIELD_BLOB) convert = false;

  if (!convert) {
    // A BLOB result can be made from text only, so a number or date returned for it gives no
    // result.
    if (!isText) return;
    const std::string text = result.AsString();
    // Strings and memos carry a closing zero byte, other BLOBs do not: "abc" takes 4 bytes as a
    // memo and 3 as a graphic.
    const bool terminated = call.ResultType == FIELD_STRING || call.ResultSubType == SUBTYPE_MEMO;
    call.Result.assign(text.begin(), text.end());
    if (terminated) call.Result.push_back(0);
    call.HasResult = true;
    return;
  }
  // The conversion works in place, so the buffer must hold the source as well as the largest
  // destination. Its zero filling also terminates the text that NaturalValue copies.
  std::vector<uint8_t> buffer(std::max<size_t>(kConvertBufferSize, ResultSize(call.ResultType)), 0);
  uint8_t type = 0;
  uint16_t size = 0;
  uint8_t scale = 0;
  if (!NaturalValue(result, type, size, scale, buffer.data())) return;
  const uint16_t destSize = ResultSize(call.ResultType);
  const uint8_t destScale = call.ResultType == FIELD_BCD ? 4 : 0;
  if (!ConvertFieldValue(type, size, scale, call.ResultType, destSize, destScale, buffer.data())) return;
  size_t resultSize = destSize;
  // A string is returned at its real length plus the terminator, not at the full conversion size.
  // The bound of one less than the buffer keeps the added byte inside it.
  if (call.ResultType == FIELD_STRING)
    resultSize = strnlen(reinterpret_cast<const char*>(buffer.data()), buffer.size() - 1) + 1;
  call.Result.assign(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(resultSize));
  call.HasResult = true;
}

TOVDBEngineFunctions& EngineFunctions(TOVDBEngineInstance& instance) {
  if (auto* part = dynamic_cast<TOVDBEngineFunctions*>(instance.FunctionsPart())) return *part;
  auto part = std::make_unique<TOVDBEngineFunctions>(instance);
  // The reference is taken before ownership moves to the instance, because part is empty
  // afterwards.
  TOVDBEngineFunctions& made = *part;
  instance.SetFunctionsPart(std::move(part));
  return made;
}

}  // namespace ov::dbengine
