#include "foundation/texts/definitions.h"

#include <gtest/gtest.h>

#include <functional>

#include "foundation/texts/common_definitions.h"
#include "foundation/texts/database_names.h"

namespace ov::foundation {
namespace {

TEST(Definitions, NameTablesLineUpWithTheirCodes) {
  EXPECT_EQ(ModemStateNames[0], "msIdle");
  EXPECT_EQ(ModemStateNames[16], "msSendComplete");
  EXPECT_EQ(ThreadStateNames[8], "Processing Signaled Event");
  EXPECT_EQ(DataFormTypeNames[dftIPC], "dftIPC");
  EXPECT_EQ(DataFormTypeNames[dftArchiveIn], "dftArchiveIn");
  EXPECT_EQ(IFaxDeleteDays[idt1year], 365);
  EXPECT_EQ(IFaxDeleteTypeTexts[idtNever], "Never Delete");
  EXPECT_EQ(FileStorageTypeTexts[stAsBoth], "Both (.tiff and .pdf)");
  EXPECT_EQ(LanguageNames.size(), LanguageCodes.size());
  EXPECT_EQ(LanguageCodes[17], "PTB");
  EXPECT_EQ(JobSourceNames[13], "friFax");
  EXPECT_EQ(JobSourceTexts[13], "Internet Fax Svc");
  EXPECT_EQ(FaxModuleNames[0], "Fax Module 1");
  EXPECT_EQ(FaxModuleNames[31], "Fax Module 32");
  EXPECT_EQ(InvalidFileNameChars.size(), 9u);
  EXPECT_EQ(BlobTableMap[4].LogBlob, "RF_LOG");
  EXPECT_EQ(BlobTableMap[7].TableFile, "");
  EXPECT_EQ(SentCopyColumns.back(), "FS_RAJOBID,SUBMIT_ID");
  EXPECT_EQ(DataFolderTableFiles.back(), "ovsrecvmemo.ovidx");
}

TEST(Definitions, DefaultModemRecord) {
  TModemRecord r = DefaultModemRecord();
  EXPECT_EQ(r.UsedFor, 2);
  EXPECT_EQ(r.BaudRateIn, 8);
  EXPECT_EQ(r.FaxClassName, "Detect");
  EXPECT_TRUE(r.ResetModem);
  EXPECT_EQ(r.ResetCommand, "ATZ");
  EXPECT_EQ(r.S11Register, 120);
  EXPECT_TRUE(r.ReceiveModeAtStartup);
  EXPECT_EQ(r.AnswerOnRing, 2);
  EXPECT_EQ(r.RetryAttempts, 2);
  EXPECT_EQ(r.DRModemInit, "AT+VDR=1,10");
  EXPECT_EQ(r.DRDRONValue, "9");
  EXPECT_FALSE(r.UseTapi);
  EXPECT_FALSE(r.IncomingPrinters.has_value());
}

TEST(Definitions, SameModemRecordIgnoresOnlyTheListedFields) {
  const TModemRecord base = [] {
    TModemRecord r = DefaultModemRecord();
    r.IncomingPrinters = StringList{"Laser", "Ink"};
    return r;
  }();
  struct Case {
    const char* change;
    std::function<void(TModemRecord&)> apply;
    bool same;
  } cases[] = {
      {"nothing", [](TModemRecord&) {}, true},
      {"station id", [](TModemRecord& r) { r.StationID = "+1 555"; }, true},
      {"reset flag", [](TModemRecord& r) { r.ResetModem = false; }, true},
      {"receive at start-up", [](TModemRecord& r) { r.ReceiveModeAtStartup = false; }, true},
      {"real-time printing", [](TModemRecord& r) { r.PrintRealTime = true; }, true},
      {"progress window", [](TModemRecord& r) { r.SuppressProgressWindow = true; }, true},
      {"DTR control", [](TModemRecord& r) { r.ForceDTRControl = false; }, true},
      {"save folders", [](TModemRecord& r) { r.SaveFolderIn = "/in", r.SaveFolderOut = "/out"; }, true},
      {"device id and tapi", [](TModemRecord& r) { r.MatchingDeviceID = "x", r.UseTapi = true; }, true},
      {"printer case", [](TModemRecord& r) { r.IncomingPrinters = StringList{"LASER", "ink"}; }, true},
      {"com port", [](TModemRecord& r) { r.ComPort = 4; }, false},
      {"init text case", [](TModemRecord& r) { r.ResetCommand = "atz"; }, false},
      {"dial prefix", [](TModemRecord& r) { r.DialPrefix = "9,"; }, false},
      {"use ECM", [](TModemRecord& r) { r.UseECM = true; }, false},
      {"printer order", [](TModemRecord& r) { r.IncomingPrinters = StringList{"Ink", "Laser"}; }, false},
      {"printer list missing", [](TModemRecord& r) { r.IncomingPrinters.reset(); }, false},
      {"other list present", [](TModemRecord& r) { r.OutgoingPrinters = StringList{}; }, false},
  };
  for (const auto& c : cases) {
    TModemRecord changed = base;
    c.apply(changed);
    EXPECT_EQ(SameModemRecord(base, changed), c.same) << c.change;
    EXPECT_EQ(SameModemRecord(changed, base), c.same) << c.change;
  }
}

TEST(Definitions, ShortStringsAreCutAtTheirLimit) {
  TRemoteSubmitResult r;
  r.RemoteJobId.Assign(std::string(150, 'j'));
  r.SubmitId.Assign("abc");
  EXPECT_EQ(r.RemoteJobId.str(), std::string(100, 'j'));
  EXPECT_EQ(r.SubmitId.str(), "abc");
}

}  // namespace
}  // namespace ov::foundation
