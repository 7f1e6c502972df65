/*
 * Spot checks of constant tables, of the default modem record and of strings with a length limit.
 * Many of the tables are read by a numeric code, so entries at or near the end are checked: one
 * added or lost before them would shift them.
 */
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
  // A language is looked up in both arrays with the same index, so their lengths must agree.
  EXPECT_EQ(LanguageNames.size(), LanguageCodes.size());
  EXPECT_EQ(LanguageCodes[17], "PTB");
  EXPECT_EQ(JobSourceNames[13], "friFax");
  EXPECT_EQ(JobSourceTexts[13], "Internet Fax Svc");
  EXPECT_EQ(FaxModuleNames[0], "Fax Module 1");
  // Indexes start at 0 and the names at 1, so index 31 is Fax Module 32.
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
  // The printers are optional, and a new record has no value there at all.
  EXPECT_FALSE(r.IncomingPrinters.has_value());
}

TEST(Definitions, ShortStringsAreCutAtTheirLimit) {
  TRemoteSubmitResult r;
  // Of 150 characters the first 100 stay and the rest is dropped without an error; a short text
  // such as abc is kept as it is, without padding.
  r.RemoteJobId.Assign(std::string(150, 'j'));
  r.SubmitId.Assign("abc");
  EXPECT_EQ(r.RemoteJobId.str(), std::string(100, 'j'));
  EXPECT_EQ(r.SubmitId.str(), "abc");
}

}  // namespace
}  // namespace ov::foundation
