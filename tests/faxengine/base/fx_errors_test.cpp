/*
 * Checks the round trip of the engine's error codes: from a number to its text, from a failed
 * call's code to an exception, and from a caught exception back to the code. Texts are stored
 * under positive ids while failures travel as negative codes, so the sign turns at nearly every
 * step. Numbers outside the message table fall back to the operating system's text. Codes without
 * a class of their own raise the base class, which still carries the code, and the last round-trip
 * test relies on that.
 */
#include "faxengine/base/fx_errors.h"

#include <gtest/gtest.h>

#include <cstring>
#include <new>
#include <set>
#include <string>
#include <vector>

#include "faxengine/base/fx_base_component.h"

namespace ov::faxengine {
namespace {

// Takes the expected text from the system at run time, so the tests don't depend on the wording of
// one C library. An unknown number yields a null pointer, which becomes an empty string.
std::string SystemText(int n) {
  const char* t = ::strerrordesc_np(n);
  return t ? CleanSystemMessage(t) : std::string();
}

TEST(MessageTable, HoldsTheIdRunsInOrderWithEveryIdOnce) {
  // The runs stand in the table's own order, which is not ascending: 15501 comes before 15001, and
  // 100 near the end.
  const std::vector<std::pair<int, int>> runs = {
      {15501, 15502}, {15001, 15020}, {15100, 15216}, {1001, 1009},   {2001, 2012},   {3001, 3010},
      {4001, 4008},   {4201, 4213},   {4301, 4312},   {4401, 4403},   {4500, 4523},   {4550, 4553},
      {4599, 4611},   {4630, 4633},   {4660, 4671},   {5001, 5003},   {5501, 5506},   {6001, 6016},
      {7001, 7014},   {8001, 8005},   {8050, 8055},   {8060, 8075},   {8080, 8092},   {13501, 13516},
      {13533, 13557}, {13565, 13565}, {13597, 13601}, {13650, 13670}, {13801, 13803}, {13805, 13848},
      {13850, 13886}, {13928, 13945}, {100, 101},     {160, 160},     {6017, 6018},   {6023, 6023},
      {6039, 6039},   {6045, 6046},   {6054, 6054},   {8059, 8059},   {8076, 8079}};
  std::vector<int> expected;
  for (auto [from, to] : runs)
    for (int id = from; id <= to; ++id) expected.push_back(id);
  ASSERT_EQ(expected.size(), kMessageTableSize);
  std::vector<int> actual;
  for (const auto& e : MessageTable) actual.push_back(e.Id);
  EXPECT_EQ(actual, expected);
  // A set drops repeats, so equal sizes mean that no id occurs twice.
  EXPECT_EQ(std::set<int>(actual.begin(), actual.end()).size(), kMessageTableSize);
}

TEST(MessageTable, NamesLogEntriesAndStates) {
  struct Case { int id; const char* text; } cases[] = {
      {15501, "Time      Type      SubType       Data      OtherData"},
      {15502, "--------  --------  ------------  --------  ---------"},
      {15001, "No event"}, {15020, "User"}, {15100, ""}, {15121, "Sent WON'T"}, {15129, "Sent Term"},
      {15130, "tfNone"}, {15178, "tfDone"}, {15179, "rfNone"}, {15216, "rfDone"},
      {2002, ",ie_Baudrate - unsupported baud rate"}, {8052, "OVXAX.FNT not found, or resource bad"},
      {13801, "Already allocated"}, {13808, "Dial failed"}, {13850, "Invalid parameter"},
      {13886, "No multiple instance"}, {13945, "No wave data available"},
  };
  for (const auto& c : cases) EXPECT_EQ(MessageTableText(c.id), c.text) << c.id;
  // An id without an entry gives the same empty string as 15100, which has an entry with no text;
  // the result alone can't tell the two apart.
  EXPECT_EQ(MessageTableText(16000), "");
}

TEST(ErrorMessageLookup, UsesTheAbsoluteValueThenTheSystemText) {
  EXPECT_EQ(ErrorMessageLookup(-8062), "Modems failed to train");
  EXPECT_EQ(ErrorMessageLookup(8062), "Modems failed to train");
  EXPECT_EQ(ErrorMessageText(-8062), "Modems failed to train");
  ASSERT_FALSE(SystemText(5).empty());
  // 5 has no entry in the table, so the text comes from the system, cleaned in the same way.
  EXPECT_EQ(ErrorMessageLookup(-5), SystemText(5));
  EXPECT_EQ(ErrorMessageLookup(-9000), "");  // neither table nor system knows it
}

TEST(CleanSystemMessage, BlanksControlsAndFoldsRunsOfBlanks) {
  EXPECT_EQ(CleanSystemMessage("Access is denied.\r\n"), "Access is denied. ");
  // The literal is split before the c because a hex escape takes every hex digit that follows, and
  // c would become part of it. Blank, tab and two blanks shrink to one blank, and so do the two
  // control characters. In the line above, the blank left by the line end is kept, not trimmed.
  EXPECT_EQ(CleanSystemMessage("a \t  b\x01\x02" "c"), "a b c");
  EXPECT_EQ(CleanSystemMessage(""), "");
}

struct RaiseCase {
  const char* name;
  int32_t code;
  const char* className;
  // A string and not a pointer like the other texts, because one case computes its message with
  // SystemText.
  std::string message;
  int32_t errorCode;
};

TEST(RaiseForErrorCode, RaisesTheClassOfEachCode) {
  // Having a text in the table is not enough to get a class: 5001, 1001 and 6018 are all ids of
  // the table, yet their codes raise the base class with the fixed text.
  const RaiseCase cases[] = {
      {"listed open error", -2005, "EHardware", ",ie_Hardware - Specified comport in use", -2005},
      {"fax session", -8064, "EFaxBusy", "Called fax number was busy", -8064},
      {"general", -1002, "EBadArgument", "Bad argument passed to function", -1002},
      {"internal from the INI run", -7006, "EInternal", "Database index error", -7006},
      {"protocol family itself", -6006, "EProtocol", "Fatal time out", -6006},
      {"TAPI line error", -13808, "ETapiDialBilling", "Dial failed", -13808},
      {"TAPI device", -13931, "ETapiLoadFail", "Failed to find/load TAPI.DLL", -13931},
      {"RAS, no table text", -13980, "ERasLoadFail", SystemText(13980), -13980},
      // No class: the base class with the fixed text, carrying the code.
      {"table text but no class", -5001, "EFxException", "Fax engine exception", -5001},
      {"TAPI unexpected has no mapping", -13934, "EFxException", "Fax engine exception", -13934},
      {"general bad handle", -1001, "EFxException", "Fax engine exception", -1001},
      {"beyond the table", -6018, "EFxException", "Fax engine exception", -6018},
      {"just past the system range", -163, "EFxException", "Fax engine exception", -163},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      RaiseForErrorCode(nullptr, c.code);
      ADD_FAILURE() << "no exception";
    } catch (const EFxException& e) {
      EXPECT_STREQ(e.ClassName(), c.className);
      EXPECT_EQ(e.what(), c.message);
      EXPECT_EQ(e.ErrorCode(), c.errorCode);
    }
  }
}

// -2005 is thrown as EHardware above and must be caught here as EOpenComm, so handlers can name a
// family instead of each leaf.
TEST(RaiseForErrorCode, LeafClassesAreCaughtByTheirFamily) {
  EXPECT_THROW(RaiseForErrorCode(nullptr, -2005), EOpenComm);
  EXPECT_THROW(RaiseForErrorCode(nullptr, -3004), ESerialIO);
  EXPECT_THROW(RaiseForErrorCode(nullptr, -4006), EModem);
  EXPECT_THROW(RaiseForErrorCode(nullptr, -5002), ETrigger);
  EXPECT_THROW(RaiseForErrorCode(nullptr, -7008), EINI);
  EXPECT_THROW(RaiseForErrorCode(nullptr, -8053), EFax);
  EXPECT_THROW(RaiseForErrorCode(nullptr, -13886), ETapi);
  EXPECT_THROW(RaiseForErrorCode(nullptr, -1009), EGeneral);
}

// Here the exception holds the positive system number, unlike the engine classes, which keep the
// negative code. -2 and -162 are the ends of the run-time range; -1 here and -163 above lie just
// outside it. -8 within it is the exception: it becomes bad_alloc.
TEST(RaiseForErrorCode, SystemNumbersRaiseTheRunTimeErrors) {
  try {
    RaiseForErrorCode(nullptr, -5);
    ADD_FAILURE();
  } catch (const EInOutError& e) {
    EXPECT_EQ(e.ErrorCode(), 5);
    EXPECT_EQ(e.what(), SystemText(5));
  }
  EXPECT_THROW(RaiseForErrorCode(nullptr, -8), std::bad_alloc);
  EXPECT_THROW(RaiseForErrorCode(nullptr, -2), EInOutError);
  EXPECT_THROW(RaiseForErrorCode(nullptr, -162), EInOutError);
  EXPECT_THROW(RaiseForErrorCode(nullptr, -1), EFxException);
}

// Zero and positive values are results, not failures, and are handed back unchanged. While a
// component is loading, even a failure comes back as a value, so the caller must look at the
// result; once loading ends, the same code throws.
TEST(RaiseForErrorCode, PassesSuccessAndCodesOfLoadingComponents) {
  EXPECT_EQ(RaiseForErrorCode(nullptr, 0), 0);
  EXPECT_EQ(RaiseForErrorCode(nullptr, 17), 17);
  TFxBaseComponent component;
  component.SetLoading(true);
  EXPECT_EQ(RaiseForErrorCode(&component, -2005), -2005);
  component.SetLoading(false);
  EXPECT_THROW(RaiseForErrorCode(&component, -2005), EHardware);
}

TEST(ErrorCodeFromException, ConvertsEachKind) {
  EXPECT_EQ(ErrorCodeFromException(EFaxBusy(ecFaxBusy)), -8064);
  EXPECT_EQ(ErrorCodeFromException(EInOutError("x", 2)), -2);
  EXPECT_EQ(ErrorCodeFromException(std::bad_alloc()), -8);
  EXPECT_EQ(ErrorCodeFromException(std::runtime_error("other")), -9999);
  // An int is no std::exception, so it can only be passed as an exception_ptr; it gets the same
  // catch-all code as an unknown standard exception.
  EXPECT_EQ(ErrorCodeFromException(std::make_exception_ptr(42)), -9999);
  EXPECT_EQ(ErrorCodeFromException(std::make_exception_ptr(EFxException("own text", -6018))), -6018);
}

// Raising a failure and converting it back must never give success.
TEST(ExceptionText, NamesTheEngineClassAndGivesTheMessage) {
  // Only engine exceptions get their class name in front; run-time and standard ones give the bare
  // message. A null pointer is valid input with a text of its own.
  EXPECT_EQ(ExceptionText(std::make_exception_ptr(EFaxBusy("line busy", ecFaxBusy))), "EFaxBusy: line busy");
  EXPECT_EQ(ExceptionText(std::make_exception_ptr(EInOutError("Disk Full", 101))), "Disk Full");
  EXPECT_EQ(ExceptionText(std::make_exception_ptr(std::runtime_error("other"))), "other");
  EXPECT_EQ(ExceptionText(std::make_exception_ptr(42)), "unknown exception");
  EXPECT_EQ(ExceptionText(nullptr), "no exception");
}

TEST(ErrorCodeFromException, EveryNegativeCodeSurvivesTheRoundTrip) {
  std::vector<int32_t> codes;
  for (const auto& e : MessageTable) codes.push_back(-e.Id);
  // Covers the system range and both its edges, including -8: bad_alloc carries no number, so its
  // code must be put back from the type alone.
  for (int32_t c = -1; c >= -200; --c) codes.push_back(c);
  codes.insert(codes.end(), {-6081, -13980, -20000});
  for (int32_t code : codes) {
    try {
      RaiseForErrorCode(nullptr, code);
      ADD_FAILURE() << code;
    } catch (...) {
      EXPECT_EQ(ErrorCodeFromException(std::current_exception()), code) << code;
    }
  }
}

TEST(TFxBaseComponent, VersionIsFixed) {
  TFxBaseComponent component;
  EXPECT_EQ(component.Version(), "v3.06");
  // The setter accepts a value and drops it; the version read afterwards is the same.
  component.SetVersion("v9.99");
  EXPECT_EQ(component.Version(), "v3.06");
}

}  // namespace
}  // namespace ov::faxengine
