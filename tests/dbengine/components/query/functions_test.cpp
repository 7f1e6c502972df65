// Custom SQL functions: the definitions the engine learns at its start and
// the errors that stop it, the rules while it runs, calls from SQL and from
// a filter, and the conversion of the handler's results.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "dbengine/components/datasets/table.h"
#include "dbengine/components/query/functions.h"
#include "dbengine/components/query/query.h"
#include "dbengine/core/engine/session_manager.h"
#include "dbengine/core/engine/value_list.h"
#include "dbengine/core/text/field_types.h"
#include "dbengine/sql/statement_manager.h"
#include "tests/dbengine/components/datasets/datasets_support.h"

namespace ov::dbengine {
namespace {

using test::RefusalOf;

// Runs the custom function machinery on a real engine, in the order an application would use it.
// Definitions go into the function list while the engine is stopped, the start turns them into the
// engine's own table or refuses them, and from then on they are frozen. Calls travel the other
// way: the engine fills a call record, the component layer hands the arguments to one handler, and
// the handler's result is converted to the declared type or becomes NULL. FunctionCallsTest drives
// that path from SQL text and a table filter, and the last test does the same for server
// procedures.
class FunctionsTest : public test::ComponentsTest {
 public:
  TOVDBEngineInstance& Instance() { return GetEngine()->Instance(); }
  TOVDBFunctions& Functions() { return EngineFunctions(Instance()).Functions; }
  TOVDBFunction& Define(const std::string& name, TFieldType result, std::vector<TFieldType> args) {
    TOVDBFunction& f = Functions().Add();
    f.SetName(name);
    f.SetResultType(result);
    for (TFieldType t : args) f.Params.Add(t);
    return f;
  }
  // The text of the start's refusal; "" when the engine started.
  std::string StartError() {
    std::string text = RefusalOf([&] { GetEngine()->SetActive(true); });
    // Checks both outcomes: a refused start must leave the engine stopped, otherwise the next case
    // could not change its definitions.
    EXPECT_EQ(Instance().GetActive(), text.empty());
    return text;
  }
};

TEST_F(FunctionsTest, DefinitionsTakeTheEngineTypes) {
  // The six argument types line up one to one with the type and subtype pairs below: ftFixedChar
  // becomes {1, 31}, ftAutoInc {6, 29}.
  Define("MEMOFN", ftMemo, {ftString, ftFixedChar, ftAutoInc, ftCurrency, ftGraphic, ftDateTime});
  Define("STRFN", ftString, {});
  Define(std::string(140, 'L'), ftInteger, {});
  TCustomFunctionTable table;
  // Builds the table directly, without a start. The limit of 1023 is the count that a start still
  // accepts in the next test.
  ASSERT_EQ(Functions().BuildDefinitions(table, 1023), 3);
  EXPECT_EQ(table[0]->Name, "MEMOFN");
  EXPECT_EQ(table[0]->ResultType, FIELD_BLOB);
  EXPECT_EQ(table[0]->ResultSubType, SUBTYPE_MEMO);
  const std::vector<std::pair<int, int>> want = {{1, 0}, {1, 31}, {6, 29}, {7, 21}, {3, 26}, {11, 0}};
  ASSERT_EQ(table[0]->Params.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(table[0]->Params[i].DataType, want[i].first);
    EXPECT_EQ(table[0]->Params[i].SubType, want[i].second);
  }
  // A string result is type 1 whatever length its values have.
  EXPECT_EQ(table[1]->ResultType, FIELD_STRING);
  EXPECT_EQ(table[1]->ResultSubType, 0);
  // The name of 140 characters is cut to 128 and not refused.
  EXPECT_EQ(table[2]->Name, std::string(128, 'L'));
}

TEST_F(FunctionsTest, BadDefinitionsStopTheStart) {
  struct TCase {
    const char* Name;
    // Takes the fixture as FunctionsTest&, which is why its helpers are public: a test class
    // derived from it cannot reach protected members through a base reference.
    std::function<void(FunctionsTest&)> Define;
    const char* Error;
  };
  const TCase cases[] = {
      {"no result type", [](FunctionsTest& t) { t.Define("NORESULT", ftUnknown, {}); },
       "No function result type for function 'NORESULT'"},
      {"a result type without an engine form", [](FunctionsTest& t) { t.Define("ADT", ftADT, {}); },
       "No function result type for function 'ADT'"},
      {"an argument without a type",
       [](FunctionsTest& t) { t.Define("NOARG", ftInteger, {ftInteger, ftUnknown}); },
       "Function parameter data type missing for function 'NOARG'"},
      {"65 arguments",
       [](FunctionsTest& t) { t.Define("WIDE", ftInteger, std::vector<TFieldType>(65, ftInteger)); },
       "Too many parameters for function 'WIDE'"},
      {"1,024 functions",
       [](FunctionsTest& t) {
         // The names F0 to F1023 all differ, so each one is a function of its own and the list is
         // one over the limit.
         for (int i = 0; i < 1024; ++i) t.Define("F" + std::to_string(i), ftInteger, {});
       },
       "Too many custom functions"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    c.Define(*this);
    EXPECT_EQ(StartError(), c.Error);
    // Works only because the start was refused and the engine is still stopped. Each case then
    // begins with an empty list.
    Functions().Clear();
  }
  // The limits themselves start.
  Define("WIDE", ftInteger, std::vector<TFieldType>(64, ftInteger));
  // F1 to F1022 are 1022 functions, which together with WIDE make exactly 1023.
  for (int i = 1; i < 1023; ++i) Define("F" + std::to_string(i), ftInteger, {});
  EXPECT_EQ(StartError(), "");
  EXPECT_EQ(Instance().Manager().CustomFunctionCount(), 1023);
}

TEST_F(FunctionsTest, DefinitionsCannotChangeWhileTheEngineRuns) {
  TOVDBFunction& f = Define("ONE", ftInteger, {ftInteger});
  // A second function of one name shares the first's name and result type.
  TOVDBFunction& twin = Define("one", ftFloat, {});
  // Names match without regard to case, so "one" resolves to the function already defined as
  // "ONE".
  EXPECT_EQ(&twin.FunctionRef(), &f);
  // The ftFloat given to the twin landed on the first function, replacing its ftInteger.
  EXPECT_EQ(f.ResultType(), ftFloat);
  EXPECT_EQ(&Functions().GetItem(1), &f);
  // Puts the type back while that is still allowed; the last check of this test expects ftInteger.
  f.SetResultType(ftInteger);
  ASSERT_EQ(StartError(), "");
  // The same text: no change, accepted.
  EXPECT_EQ(RefusalOf([&] { f.SetName("ONE"); }), "");
  EXPECT_EQ(RefusalOf([&] { f.SetName("TWO"); }), "Cannot perform this operation when the engine is active");
  EXPECT_EQ(f.Name(), "ONE");
  EXPECT_EQ(RefusalOf([&] { f.SetResultType(ftFloat); }), "Cannot perform this operation when the engine is active");
  // The guard reaches down to the parameters of a function, not just to the function itself.
  EXPECT_EQ(RefusalOf([&] { f.Params.Items(0).SetDataType(ftString); }),
            "Cannot perform this operation when the engine is active");
  EXPECT_EQ(RefusalOf([&] { Functions().Add(); }), "Cannot perform this operation when the engine is active");
  EXPECT_EQ(f.ResultType(), ftInteger);
}

// A handler's result as the evaluator receives it.
struct TCall {
  TOVDBCustomFunctionCall Call;
  // Keeps every byte of the result, including the closing zero of a text, so the expected values
  // below append '\0'.
  std::string Text() const { return std::string(Call.Result.begin(), Call.Result.end()); }
};

TEST_F(FunctionsTest, ResultsAreConvertedToTheExpectedType) {
  TOVDBEngineFunctions& f = EngineFunctions(Instance());
  // The handler holds this by reference, so each call only swaps the function in it and the
  // handler is installed once.
  std::function<void(TOVDBParam&)> give;
  f.SetOnCustomFunction([&](TOVDBEngineInstance&, const std::string&, TOVDBParams&, TOVDBParam& r) { give(r); });
  // Plays the evaluator: it fills in the expected type and subtype, runs the handler through
  // CallFunction and returns the record with whatever came back. No definition of "F" is needed
  // for this.
  auto call = [&](uint8_t type, uint8_t subType, std::function<void(TOVDBParam&)> value) {
    give = std::move(value);
    TCall c;
    c.Call.Name = "F";
    c.Call.ResultType = type;
    c.Call.ResultSubType = subType;
    f.CallFunction(c.Call);
    return c;
  };
  const std::string long600(600, 'w');
  TCall c = call(FIELD_STRING, 0, [&](TOVDBParam& r) { r.SetAsString(long600); });
  ASSERT_TRUE(c.Call.HasResult);
  EXPECT_EQ(c.Call.Result.size(), 601u) << "a long string comes whole, unconverted";
  EXPECT_EQ(c.Text(), long600 + '\0');
  // The type is set before the value, because setting a type afterwards would clear the value.
  c = call(FIELD_STRING, 0, [](TOVDBParam& r) {
    r.SetDataType(ftWideString);
    r.SetValue(std::string("wide"));
  });
  EXPECT_FALSE(c.Call.HasResult) << "a wide string gives NULL";
  c = call(FIELD_STRING, 0, [](TOVDBParam&) {});
  EXPECT_FALSE(c.Call.HasResult) << "unassigned gives NULL";
  // The integer 3 must arrive as an 8-byte double. The size is asserted before each memcpy so that
  // a short result is not read past its end.
  c = call(FIELD_FLOAT, 0, [](TOVDBParam& r) { r.SetAsInteger(3); });
  ASSERT_EQ(c.Call.Result.size(), 8u);
  double d = 0;
  std::memcpy(&d, c.Call.Result.data(), 8);
  EXPECT_DOUBLE_EQ(d, 3.0);
  c = call(FIELD_INTEGER, 0, [](TOVDBParam& r) { r.SetAsString("42"); });
  ASSERT_EQ(c.Call.Result.size(), 4u);
  int32_t n = 0;
  std::memcpy(&n, c.Call.Result.data(), 4);
  EXPECT_EQ(n, 42);
  c = call(FIELD_INTEGER, 0, [](TOVDBParam& r) { r.SetAsString("forty"); });
  EXPECT_FALSE(c.Call.HasResult) << "a failed conversion gives NULL";
  c = call(FIELD_STRING, 0, [](TOVDBParam& r) { r.SetAsBoolean(true); });
  EXPECT_EQ(c.Text(), std::string("True") + '\0');
  // The subtype decides the ending: a memo gets a closing zero, while the plain BLOB in the next
  // call comes back as its bare bytes.
  c = call(FIELD_BLOB, SUBTYPE_MEMO, [](TOVDBParam& r) { r.SetAsString("memo"); });
  EXPECT_EQ(c.Text(), std::string("memo") + '\0');
  c = call(FIELD_BLOB, 0, [](TOVDBParam& r) { r.SetAsBlob("raw"); });
  EXPECT_EQ(c.Text(), "raw");
  c = call(FIELD_BLOB, 0, [](TOVDBParam& r) { r.SetAsInteger(1); });
  EXPECT_FALSE(c.Call.HasResult) << "a BLOB takes text only";
  // A date is a 4-byte day number, so the .75 (18:00) is dropped and 46023 is shifted by
  // kDateDelta.
  c = call(FIELD_DATE, 0, [](TOVDBParam& r) { r.SetAsDateTime(46023.75); });
  ASSERT_EQ(c.Call.Result.size(), 4u);
  std::memcpy(&n, c.Call.Result.data(), 4);
  EXPECT_EQ(n, 46023 + kDateDelta);
}

// The engine with SQUARE(Integer) and TAG(String, Integer); a database of
// jobs opened after the start.
class FunctionCallsTest : public test::DataSetTest {
 protected:
  void SetUp() override {
    // The functions and the handler have to be in place before DataSetTest::SetUp runs, since a
    // running engine refuses new definitions.
    TOVDBEngineFunctions& f = EngineFunctions(GetEngine()->Instance());
    TOVDBFunction& square = f.Functions.Add();
    square.SetName("SQUARE");
    square.SetResultType(ftInteger);
    square.Params.Add(ftInteger);
    TOVDBFunction& tag = f.Functions.Add();
    tag.SetName("Tag");
    tag.SetResultType(ftString);
    tag.Params.Add(ftString);
    tag.Params.Add(ftInteger);
    f.SetOnCustomFunction([this](TOVDBEngineInstance&, const std::string& name, TOVDBParams& args, TOVDBParam& r) {
      calls_.push_back(name);
      for (int i = 0; i < args.Count(); ++i) names_.push_back(args.Items(i).Name());
      if (name == "SQUARE") {
        // For a NULL argument the result stays unassigned, which the caller receives as NULL.
        if (!args.Items(0).IsNull()) r.SetAsInteger(args.Items(0).AsInteger() * args.Items(0).AsInteger());
      } else {
        r.SetAsString(args.Items(0).AsString() + "#" + args.Items(1).AsString());
      }
    });
    DataSetTest::SetUp();
    CreateJobs();
    // The expected results below rest on these rows: ID 1 to 4, Pages ten times the ID, Name "job"
    // followed by the ID.
    FillJobs(4);
  }
  // A query of the jobs database with the text SQL.
  static void Use(TOVDBQuery& q, const std::string& sql) {
    q.SetSessionName("data");
    q.SetDatabaseName("data");
    q.SQL.Add(sql);
  }
  // The rows of a SELECT, each its three columns joined by "|".
  static std::vector<std::string> Rows(const std::string& sql) {
    TOVDBQuery q;
    Use(q, sql);
    q.Open();
    std::vector<std::string> rows;
    // Reads columns 0 to 2 of each row, so every SELECT passed in needs at least three columns.
    for (q.First(); !q.Eof(); q.Next())
      rows.push_back(q.Fields(0).AsString() + "|" + q.Fields(1).AsString() + "|" + q.Fields(2).AsString());
    return rows;
  }
  std::vector<std::string> calls_;
  std::vector<std::string> names_;
};

TEST_F(FunctionCallsTest, SQLCallsTheHandler) {
  // SQUARE(ID) gives 1, 4, 9 and 16; 4 is not above 4, so rows 3 and 4 remain. For row 3, Pages is
  // 30 and S is 900.
  EXPECT_EQ(Rows("SELECT ID, SQUARE(Pages) AS S, TAG(Name, 9) AS T FROM jobs WHERE SQUARE(ID) > 4 ORDER BY ID"),
            (std::vector<std::string>{"3|900|job3#9", "4|1600|job4#9"}));
  ASSERT_FALSE(calls_.empty());
  EXPECT_EQ(calls_[0], "SQUARE");
  // Arguments are named by their column, or by their position.
  EXPECT_NE(std::find(names_.begin(), names_.end(), "Param_2"), names_.end());
  // Pages is a column and the first argument of SQUARE, so its name carries both. Just the ending
  // is checked, not what stands before it.
  EXPECT_TRUE(std::any_of(names_.begin(), names_.end(),
                          [](const std::string& n) { return n.find("_Pages_1") != std::string::npos; }));
}

TEST_F(FunctionCallsTest, AParameterAsAnArgumentHandsOverItsValue) {
  TOVDBQuery u;
  // The marker :n occurs twice but is set once, as markers of one name share their value. With k =
  // 1, IDs 1 to 4 give 4, 9, 16 and 25, so rows 3 and 4 change: Pages becomes 5 * 5 + 1 = 26.
  Use(u, "UPDATE jobs SET Pages = SQUARE(:n) + 1, Name = TAG(:tag, :n) WHERE SQUARE(ID + :k) > 9");
  u.ParamByName("n").SetAsInteger(5);
  u.ParamByName("tag").SetAsString("new");
  u.ParamByName("k").SetAsInteger(1);
  u.ExecSQL();
  EXPECT_EQ(u.RowsAffected(), 2);
  EXPECT_EQ(Rows("SELECT ID, Pages, Name FROM jobs ORDER BY ID"),
            (std::vector<std::string>{"1|10|job1", "2|20|job2", "3|26|new#5", "4|26|new#5"}));
}

TEST_F(FunctionCallsTest, AFilterCallsTheHandler) {
  TOVDBTable t;
  t.SetSessionName("data");
  t.SetDatabaseName("data");
  t.SetTableName("jobs");
  // Row 3 has 30 pages and sits exactly on the bound of 900; row 2 gives 400 and drops out.
  t.SetFilter("SQUARE(Pages) >= 900");
  t.SetFilteredOn(true);
  t.Open();
  std::vector<int32_t> ids;
  for (t.First(); !t.Eof(); t.Next()) ids.push_back(t.FieldByName("ID").AsInteger());
  EXPECT_EQ(ids, (std::vector<int32_t>{3, 4}));
  EXPECT_FALSE(calls_.empty());
}

}  // namespace
}  // namespace ov::dbengine

namespace ov::dbengine {
namespace {

// A server procedure reaches the handler with its parameters loaded from
// the request's value list, and what the handler leaves in them is the
// reply; without a handler the reply carries none.
TEST_F(FunctionsTest, ServerProceduresRelayTheirParameters) {
  TOVDBEngineManager& manager = Instance().Manager();
  const bool wasServer = manager.IsServerEngine;
  manager.IsServerEngine = true;
  // A failed ASSERT returns from the test at once. The destructor still puts the flag back and
  // detaches the handler, which refers to local variables of this test.
  struct Restore {
    TOVDBEngineManager& m;
    bool on;
    ~Restore() {
      m.IsServerEngine = on;
      EngineFunctions(GetEngine()->Instance()).SetOnServerProcedure(nullptr);
    }
  } restore{manager, wasServer};

  // The request's values as the client sent them: an integer and a memo.
  TOVDBParams sent;
  sent.Add("Count", ftInteger).SetAsInteger(41);
  sent.Add("Note", ftMemo).SetAsString("a note");
  TOVDBParamBuffers buffers;
  const uint16_t count = sent.BuildParamBuffers(buffers);
  TOVDBValueList request, reply;
  // The memo's text lies outside the fixed buffer, so its span is passed along with the
  // descriptors.
  ParamsToValueList(count, buffers.Descriptors.data(), buffers.Buffer, buffers.BlobSpans(), request);

  TOVDBSessionManager* session = manager.CreateSession();
  std::string calledFor;
  TOVDBSession* seenSession = nullptr;
  EngineFunctions(Instance()).SetOnServerProcedure(
      [&](TOVDBEngineInstance&, TOVDBSession& s, const std::string& name, TOVDBParams& params) {
        calledFor = name;
        seenSession = &s;
        ASSERT_EQ(params.Count(), 2);
        EXPECT_EQ(params.ParamByName("Note").AsString(), "a note");
        // Changes one parameter in place, 41 to 42, and adds a third below; the reply must show
        // both kinds of change.
        params.ParamByName("Count").SetAsInteger(params.ParamByName("Count").AsInteger() + 1);
        params.Add("Answer", ftString).SetAsString("done");
      });
  session->ServerProcedure("Bump", request, reply);
  EXPECT_EQ(calledFor, "Bump");
  ASSERT_NE(seenSession, nullptr);
  // The handler is given a component session, and it must stand for the very engine session the
  // request came in on.
  EXPECT_EQ(seenSession->EngineSession(), session);

  TOVDBParams back;
  TOVDBBoundParams bound;
  ValueListToParams(reply, bound);
  back.LoadFromDescriptors(static_cast<uint16_t>(bound.Descriptors.size()), bound.Descriptors.data(), bound.Buffer,
                           &bound.Blobs);
  // Two parameters from the request and the one added by the handler, in that order.
  ASSERT_EQ(back.Count(), 3);
  EXPECT_EQ(back.Items(0).AsInteger(), 42);
  EXPECT_EQ(back.Items(1).AsString(), "a note");
  EXPECT_EQ(back.Items(2).AsString(), "done");

  EngineFunctions(Instance()).SetOnServerProcedure(nullptr);
  // The reply still holds three values from the first call, so a count of 0 proves that it is
  // emptied and not just left alone.
  session->ServerProcedure("Bump", request, reply);
  EXPECT_EQ(reply.Count(), 0u);
  manager.RemoveSession(session);
}

}  // namespace
}  // namespace ov::dbengine
