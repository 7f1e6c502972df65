/*
 * Loads and saves the complete TOptions object and compares both sides, the fields in memory and
 * the raw values in the registry. Raw values go in through the Put helpers, Loaded() builds an
 * instance from them, and Stored, SubKeys or DumpSettings show what a load or save left behind. A
 * load is not a pure read: it writes missing defaults, converts some older values and creates the
 * data folder, so many checks ask what was written as well as what was read. The splash sink and
 * the fax table interface are hooks outside the object and must be set before the call that uses
 * them.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <set>

#include "foundation/settings/options.h"
#include "foundation/settings/settings_reader.h"
#include "foundation/utils/path_utils.h"
#include "platform/registry.h"
#include "tests/foundation/options_fixture.h"

namespace ov::foundation {
namespace {

namespace fs = std::filesystem;
using test::Key;
using test::Put;
using test::PutInt;
using test::Stored;

class LoadSaveTest : public test::SettingsTest {};

// Reads the expected dump, skipping blank lines and those that start with '#'. A multiset ignores
// the order of the lines but still counts repeated ones. A file that cannot be opened gives an
// empty set rather than an error, so the caller has to check the size.
std::multiset<std::string> GoldenLines(const std::string& file) {
  std::ifstream in(file);
  std::multiset<std::string> lines;
  for (std::string line; std::getline(in, line);)
    if (!line.empty() && line[0] != '#') lines.insert(line);
  return lines;
}

// Gives the dump the same sorted form as the golden lines, which std::set_difference requires of
// both inputs.
std::multiset<std::string> AsSet(const std::vector<std::string>& lines) { return {lines.begin(), lines.end()}; }

// The caller picks the length, so a value too short for its purpose can be stored on purpose. A
// failing ASSERT here ends this helper, not the test that called it.
void PutBinary(const std::string& section, const std::string& value, const void* data, int size) {
  platform::Registry reg;
  ASSERT_TRUE(reg.OpenKey(Key(section), true));
  reg.WriteBinaryData(value, data, size);
}

// Compares the complete result of a first load with a golden file, so an added, removed or changed
// default shows up as a line. A deliberate change of a default needs the same change in that file.
TEST_F(LoadSaveTest, AnEmptyRegistryGetsExactlyTheDefaultsOfTheTables) {
  auto o = Loaded();
  // The path is built from the source directory, so the test does not depend on the directory it
  // is started from.
  const auto golden = GoldenLines(std::string(OV_SOURCE_DIR) + "/tests/foundation/settings/golden/empty_registry_load.txt");
  // A missing or badly truncated golden file would leave too few lines; stopping here gives a
  // clearer failure than hundreds of extra lines below.
  ASSERT_GT(golden.size(), 250u);
  const auto dump = AsSet(test::DumpSettings(Root(), {"Modem Driver|Signature"}));
  std::vector<std::string> missing, extra;
  // The difference is taken in both directions so that a failure prints the offending lines
  // themselves. A changed default appears twice: its old line in missing, its new line in extra.
  std::set_difference(golden.begin(), golden.end(), dump.begin(), dump.end(), std::back_inserter(missing));
  std::set_difference(dump.begin(), dump.end(), golden.begin(), golden.end(), std::back_inserter(extra));
  EXPECT_EQ(missing, std::vector<std::string>{});
  EXPECT_EQ(extra, std::vector<std::string>{});
  EXPECT_EQ(o->Filter_Type, 2);
  EXPECT_EQ(o->iFax_Domainname, "www.faxage.com");
  EXPECT_TRUE(o->General_UseWMFToRenderCover);
  EXPECT_EQ(o->General_DataPath, Root() + "/faxserver3/Data");
  // The load must create the default data folder, not merely put its path in the field.
  EXPECT_TRUE(FolderExists(o->General_DataPath));

  // A second load finds everything and changes nothing.
  const auto before = test::DumpSettings(Root());
  // The first load has written the defaults, so this one finds each value present. A value that a
  // load rewrites differently each time would show up in the comparison.
  auto again = Loaded();
  EXPECT_EQ(test::DumpSettings(Root()), before);
}

// Fixes the order in which the sections load, as seen through the progress lines. A loader that is
// moved, added or removed changes this list.
TEST_F(LoadSaveTest, SplashLinesInTheLoadOrder) {
  std::vector<std::string> lines;
  // Stamp and text are joined here and taken apart again in the loop below, so that the format of
  // both is checked.
  SetSplashSink([&](const std::string& stamp, const std::string& text) { lines.push_back(stamp + text); });
  auto o = NewOptions();
  o->LoadAllOptions(false);
  // Loading with false must report nothing at all, although the sink is already set.
  EXPECT_TRUE(lines.empty());
  o->LoadAllOptions(true);
  const std::string data = Root() + "/faxserver3/Data";
  const std::vector<std::string> expected = {
      "Loading General Options...", "ForceDirectories " + data, "Deleting db Temporary files in " + data,
      "Setting Permissions on " + data, "General Options Loaded", "Loading Modem Configuration...",
      "Modem Configuration Loaded", "Loading Fax Options", "Fax Options Loaded", "Loading Security Options",
      "Security Options Loaded", "Loading Lock Folder Lists...", "Lock Folder Lists Loaded",
      "Loading Fax Forwarding Options...", "Fax Forwarding Options Loaded", "Loading Print Options...",
      "Print Options Loaded", "Loading Archive Options...", "Archive Options Loaded", "Loading Mail Options...",
      "Mail Options Loaded", "Loading Purge Options...", "Purge Options Loaded", "Loading Fax Storage Options...",
      "Fax Storage Options Loaded", "Loading Network Client Options...", "Network Client Options Loaded",
      "Loading Client Notification Options...", "Client Notification Options Loaded",
      "Loading Client Priority Options...", "Client Priority Options Loaded", "Loading Filter Options...",
      "Filter Options Loaded", "Pruning Modem Keys...", "Modem Keys Pruned", "Setting Default Client Privileges...",
      "Done"};
  // An ASSERT, because the loop indexes expected with the positions of lines and must not run past
  // its end.
  ASSERT_EQ(lines.size(), expected.size());
  for (size_t i = 0; i < lines.size(); ++i) {
    EXPECT_THAT(lines[i], testing::ContainsRegex("^[0-9]{2}/[0-9]{2}/[0-9]{4} [0-9]{2}:[0-9]{2}:[0-9]{2} "));
    // The stamp is 20 characters long: a date of 10, a space, a time of 8 and a closing space. The
    // text starts right after it.
    EXPECT_EQ(lines[i].substr(20), expected[i]);
  }
}

TEST_F(LoadSaveTest, NoSetPermissionsLeavesTheDataFolderAlone) {
  PutInt("Permissions", "No Set Permissions", 1);
  const std::string data = Root() + "/faxserver3/Data";
  // The folder has to exist with a known mode before the load; otherwise the load would create it
  // and there would be no earlier mode to compare with.
  fs::create_directories(data);
  ::chmod(data.c_str(), 0700);
  std::vector<std::string> lines;
  SetSplashSink([&](const std::string& stamp, const std::string& text) { lines.push_back(stamp + text); });
  auto o = NewOptions();
  o->LoadAllOptions(true);
  // The setting lands in two places, a global flag and the property of the object, and both must
  // follow the registry.
  EXPECT_TRUE(NoSetPermissions);
  EXPECT_TRUE(o->Permissions_NoSetPermissions);
  struct stat st {};
  ASSERT_EQ(::stat(data.c_str(), &st), 0);
  // The mask drops the file type bits from st_mode and leaves the permission bits, so the result
  // can be compared with the 0700 set above.
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  for (const auto& line : lines) EXPECT_EQ(line.find("Setting Permissions on"), std::string::npos) << line;
  // The full load order in the test above has 37 lines; without the one about permissions 36
  // remain. The other folder steps are still reported.
  EXPECT_EQ(lines.size(), 36u);
}

// ---- round trip ----------------------------------------------------------------------

// Every stored property with a value other than its default.
void Fill(TOptions& o, const std::string& folder) {
  // A field left at its default would pass the round trip even if saving or loading forgot it. A
  // new stored property therefore needs a line here and a matching check in
  // EverySavedPropertyReachesAnotherInstance.
  o.General_UseDBServer = true;
  o.General_TimeFormat24 = true;
  o.General_UseCodeSite = true;
  o.General_DataPath = folder + "/data";
  o.General_ArchivePath = folder + "/arch";
  o.iFax_DeleteOutType = idt60days;
  o.iFax_DeleteInType = idt1year;
  o.iFax_UserName = "fax user";
  o.iFax_Company = "Company";
  o.iFax_Password = "service secret";
  o.iFax_Interval = 7;
  o.iFax_FaxAgeFaxNumber = "5551234";
  o.iFax_PrintIncoming = true;
  o.iFax_PrinterList = {"P1", "P2"};
  o.iFax_DeleteOutBound = true;
  o.iFax_DeleteInBound = true;
  // Just the type is set; the domain name is not assigned here, and the test expects the save to
  // derive it.
  o.iFax_DomainType = dtSRFax;
  o.IFax_SRFaxNumber = "5559876";
  o.IFax_SRFaxEmail = "sr@example.org";
  o.IFax_SRFaxAccount = "acct";
  o.IFax_SRFaxPassword = "sr secret";
  o.IFax_SRFaxCoverType = cptCompany;
  o.IFax_SRFaxUseCoverAlways = false;
  o.IFax_SRFaxDeleteInboundFax = true;
  o.General_StartWithOutSuspended = true;
  o.General_MinimizeAtStartup = true;
  // This flag is read back only while auto start is on, as LoaderRules shows, so the next call is
  // needed for it to survive the round trip.
  o.General_SimulateWindowsService = true;
  o.SetGeneral_AutoStart(true);
  o.General_EmergencyEmail = "help@example.org";
  o.General_SendEmailOnCrash = true;
  o.General_SendEmailOnModemInitFail = true;
  o.General_AutoRestart = true;
  o.General_AutoCheckOut = true;
  o.General_CheckOutTo = "PC9";
  o.General_GridMode = true;
  o.General_NoBackupBlobs = true;
  o.Update_Notify = true;
  o.Update_Email = "up@example.org";
  o.Update_AutomaticType = itInstallOnLaunch;
  o.Fax_MoveToRootOnStartup = false;
  o.Fax_DefaultFolderI = "In Box";
  o.Fax_DefaultFolderO = "Out Box";
  o.Fax_DefaultTemplateFile = "cover.ovc";
  o.Fax_RestrictTransmissions = true;
  // The fractions 0.375 and 0.75 have exact binary forms, so the values can be compared with plain
  // equality after the round trip.
  o.Fax_RestrictTimeStart = 45000.375;
  o.Fax_RestrictTimeEnd = 45000.75;
  o.Permissions_NoSetPermissions = true;
  o.RA_UseRA = true;
  o.RA_SmtpServer = "ra-smtp";
  o.RA_SmtpPort = 2525;
  o.RA_FromAddress = "ra@example.org";
  o.RA_AuthMethod = staPop;
  o.RA_SmtpUser = "ra-user";
  o.RA_SmtpPassword = "ra smtp secret";
  o.RA_UseSSL = true;
  o.RA_Implicit = true;
  o.RA_PopServer = "ra-pop";
  o.RA_PopUser = "ra-pop-user";
  o.RA_PopPassword = "ra pop secret";
  o.RA_PopPort = 995;
  o.RA_Timeout = 40;
  o.RA_POPMailServer = "ra-mail";
  o.RA_PopMailPort = 996;
  o.RA_PopMailUser = "ra-mail-user";
  o.RA_PopMailPassword = "ra mail secret";
  o.RA_PopMailTimeOut = 41;
  o.RA_DeleteNonFaxJobMail = true;
  o.Mail_SmtpServer = "smtp";
  o.Mail_SmtpPort = 587;
  o.Mail_FromAddress = "fax@example.org";
  o.Mail_AuthMethod = staLogon;
  o.Mail_SmtpUser = "mail-user";
  o.Mail_SmtpPassword = "smtp secret";
  o.Mail_UseSSL = true;
  o.Mail_Implicit = true;
  o.Mail_PopServer = "pop";
  o.Mail_PopUser = "pop-user";
  o.Mail_PopPassword = "pop secret";
  o.Mail_PopPort = 1110;
  o.Mail_Timeout = 50;
  o.Mail_AllowPlainTextLogin = true;
  o.Print_OConfirmation = o.Print_IConfirmation = o.Print_OConfirmationOKOnly = true;
  o.Print_IConfirmationOKOnly = o.Print_AlwaysPrintConfirm = o.Print_AlwaysPrintStatus = o.Print_RealTime = true;
  o.Print_PageSize = psLegal;
  o.PublishToWeb_Enable = true;
  o.PublishToWeb_FTPAddress = "ftp.example.org";
  o.PublishToWeb_FTPUser = "ftp-user";
  o.PublishToWeb_FTPPass = "ftp secret";
  o.PublishToWeb_FTPPort = 2121;
  o.PublishToWeb_ServerPath = "/www";
  o.PublishToWeb_OnLocalNet = true;
  o.PublishToWeb_NetworkPath = "/srv/www";
  o.PublishToWeb_WebURL = "https://example.org/fax";
  o.PublishToWeb_CompanyName = "Example";
  o.PublishToWeb_HTMLFileName = "fax.html";
  o.PublishToWeb_Font_Name = "Arial";
  o.PublishToWeb_Font_Size = 9;
  o.PublishToWeb_Text_Color = "clNavy";
  o.PublishToWeb_Notify = false;
  o.PublishToWeb_IncludeFailures = true;
  o.PublishToWeb_Automate = true;
  o.PublishToWeb_UpdateMinutes = 15;
  o.PublishToWeb_LastUpdate = "yesterday";
  // One entry has its flag on and the other off, so a loader that ignores the flag fails for one
  // of them.
  o.PublishToWeb_NotifyList = {{"a@example.org", "Ann", true}, {"b@example.org", "Bob", false}};
  o.Archive_PlanType = aptPlanned;
  // The base folder must exist on disk when the options are loaded again: LoaderRules has a plan
  // whose directions are switched off when its folder is missing.
  o.Archive_BaseFolder = folder;
  o.Archive_Normalize = true;
  o.Archive_AutoDestination = "Old";
  o.Archive_AutoIn = true;
  o.Archive_AutoOut = true;
  o.Archive_DaysIn = 60;
  o.Archive_DaysOut = 90;
  o.Archive_LegacyDestinationIN = "LegacyIn";
  o.Archive_LegacyDestinationOUT = "LegacyOut";
  o.Purge_UseAutoPurge = true;
  o.Purge_Type = putBoth;
  o.Purge_DaysIn = 11;
  o.Purge_DaysOut = 12;
  o.Purge_LastPurgeIn = 44000;
  o.Purge_LastPurgeOut = 44001;
  o.IFaxStorage_Type = stAsBoth;
  o.IFaxStorage_Folder = "/in";
  o.IUseTemplate = o.IReplaceSpaces = o.ISubByModem = o.ISubByDate = o.ISubByCSID = o.ISubByGroup = true;
  o.IUseGroupSubFolders = o.IUseSerial = o.IPrependStationID = o.ISplitMultiPage = o.IDeleteMultiPageFile = true;
  o.IFaxStorage_FolderDateFormat = 3;
  o.ITemplate = "$F";
  o.IDateFormat = "yyyy-mm-dd";
  o.ITimeFormat = "hh-nn";
  o.ILastSerial = 77;
  o.OFaxStorage_Type = stAsPDF;
  o.OFaxStorage_Folder = "/out";
  o.OUseTemplate = o.OReplaceSpaces = o.OSubByModem = o.OSubByDate = o.OSubByCSID = o.OSubByGroup = true;
  o.OUseGroupSubFolders = o.OSubByClient = o.OUseSerial = o.OPrependStationID = true;
  o.OFaxStorage_FolderDateFormat = 4;
  o.OTemplate = "$N";
  o.ODateFormat = "dd-mm-yyyy";
  o.OTimeFormat = "hh";
  o.OLastSerial = 88;
  // Groups are filled through Assign and Add and then moved into the list, so the local record
  // must not be used after the push_back.
  TCSIDGroupRecord in = NewGroupRecord();
  in.GroupName.Assign("Sales");
  in.GroupFolder.Assign("/sales");
  in.Numbers.Add("555 1");
  in.Numbers.Add("555 2");
  o.IGroupList.push_back(std::move(in));
  TCSIDGroupRecord out = NewGroupRecord();
  out.GroupName.Assign("Legal");
  out.GroupFolder.Assign("/legal");
  out.Numbers.Add("999");
  o.OGroupList.push_back(std::move(out));
  o.LockFolder(kLockedOutgoing, "/locked");
  o.Forward_FileFormat = ffTif;
  o.Forward_EnableToEmail = o.Forward_EnableToFax = o.Forward_EnableSelectiveToEmail = true;
  o.Forward_EnableSelectiveToFax = true;
  o.Forward_IncludeExtFileInSubject = true;
  o.Forward_UseTemplate = false;
  o.Forward_ToEmailSubject = "Fax $F";
  // A modem entry reads: 1, modem name, Always, BeginDate, EndDate, Selected. The dates run from
  // 45001 to 45008 across the four lists without repeating, so a loader that mixes up two lists or
  // the two dates is caught.
  o.Forward_ToFaxList = {{"5550001", "Desk", {{1, "Modem on COM3", false, 45001, 45002, true}}}};
  o.Forward_SelToFaxList = {{"ACME*", {{"5550002", "Branch", {{1, "Modem on COM3", true, 45003, 45004, false}}}}}};
  o.Forward_SelToEmailList = {{"Bank*", {{"s@example.org", "Sel", {{1, "Modem on COM3", false, 45005, 45006, true}}}}}};
  o.Forward_ToEmailList = {{"g@example.org", "Gen", {{1, "Modem on COM3", false, 45007, 45008, true}}}};
  o.ClientNotify_SubjectOUT = "Out $R";
  o.ClientNotify_SubjectIN = "In $F";
  o.ClientNotify_UseTemplateOUT = o.ClientNotify_UseTemplateIN = false;
  o.Client_List = {"PC1", "PC2"};
  o.Client_PriorityList = {{"PC1", 5}, {"PC2", 3}};
  // Three flags are set and the others keep their initial state; the test checks both groups,
  // which exposes a flag stored under its neighbour's name.
  TNotifyOptionsRecord n;
  n.EmailAddress = "n@example.org";
  n.Name = "Nina";
  n.Option5 = n.AttachIncoming = n.FailuresOnlyIncoming = true;
  o.ClientNotify_List = {{"PC1", {n}}};
}

// Fills one instance, saves it, and compares a second instance with the values of Fill. Fields
// that Fill leaves alone but that follow from others, such as counts and derived names, are
// checked as well.
TEST_F(LoadSaveTest, EverySavedPropertyReachesAnotherInstance) {
  InstallModems(1);
  const std::string folder = tmp_ / "base";
  // Created before anything is saved because Fill uses this folder as the archive base, and the
  // loader looks for it on disk.
  fs::create_directories(folder);
  std::vector<bool> published;
  // Stands in for the data store behind the service mode and notes each published value. It writes
  // through a pointer to a vector owned by the test.
  struct Recorder : TUsingIFaxTable {
    std::vector<bool>* calls;
    void SetIFaxEnabled(bool enabled) override { calls->push_back(enabled); }
  } recorder;
  // The pointer has to be set before the recorder is registered, since SetIFaxEnabled dereferences
  // it without a check.
  recorder.calls = &published;
  SetUsingIFaxTable(&recorder);
  {
    // The first instance is gone before the second is loaded, so the values can only travel
    // through the registry.
    auto o = Loaded();
    Fill(*o, folder);
    o->SaveAllOptions();
  }
  // Fill leaves the service mode off, and one complete save must publish it exactly once, as
  // false.
  EXPECT_EQ(published, std::vector<bool>{false});
  // Passwords are stored enciphered, never as they are.
  for (const auto& [section, value, plain] :
       std::vector<std::tuple<std::string, std::string, std::string>>{{"General", "iFax Password", "service secret"},
                                                                     {"General", "iFax SRFax Password", "sr secret"},
                                                                     {"Email", "Smtp Password", "smtp secret"},
                                                                     {"Remote Assistant", "Pop Mail Password", "ra mail secret"},
                                                                     {"Publish", "FTP Password", "ftp secret"}}) {
    // The raw text must differ from the password, and a newly made TPassMan must be able to
    // decipher it. Reading it back therefore does not depend on state inside the instance that
    // saved it.
    const std::string stored = Stored(Key(section), value);
    EXPECT_NE(stored, plain) << value;
    EXPECT_EQ(TPassMan().DecryptPassword(stored), plain) << value;
  }
  // Fill never assigned this name; the save derived it from the domain type.
  EXPECT_EQ(Stored(Key("General"), "iFax Domain Name"), "www.srfax.com");

  auto o = Loaded();
  TOptions& x = *o;
  EXPECT_TRUE(x.General_UseDBServer && x.General_TimeFormat24 && x.General_UseCodeSite);
  EXPECT_EQ(x.General_DataPath, folder + "/data");
  EXPECT_EQ(Stored(Key("General"), "Archive Path"), folder + "/arch");  // read back from Archives\Default only
  EXPECT_EQ(x.iFax_DeleteOutType, idt60days);
  EXPECT_EQ(x.iFax_DeleteInType, idt1year);
  EXPECT_EQ(x.iFax_UserName, "fax user");
  EXPECT_EQ(x.iFax_Company, "Company");
  EXPECT_EQ(x.iFax_Password, "service secret");
  EXPECT_EQ(x.iFax_Interval, 7);
  EXPECT_EQ(x.iFax_FaxAgeFaxNumber, "5551234");
  EXPECT_TRUE(x.iFax_PrintIncoming);
  EXPECT_EQ(x.iFax_PrinterList, (StringList{"P1", "P2"}));
  // The count is not set by Fill either; it follows from the two names in the list.
  EXPECT_EQ(x.iFax_PrinterCount, 2);
  EXPECT_TRUE(x.iFax_DeleteOutBound && x.iFax_DeleteInBound);
  EXPECT_EQ(x.iFax_DomainType, dtSRFax);
  EXPECT_EQ(x.iFax_Domainname, "www.srfax.com");
  EXPECT_EQ(x.IFax_SRFaxNumber, "5559876");
  EXPECT_EQ(x.IFax_SRFaxEmail, "sr@example.org");
  EXPECT_EQ(x.IFax_SRFaxAccount, "acct");
  EXPECT_EQ(x.IFax_SRFaxPassword, "sr secret");
  EXPECT_EQ(x.IFax_SRFaxCoverType, cptCompany);
  EXPECT_FALSE(x.IFax_SRFaxUseCoverAlways);
  EXPECT_TRUE(x.IFax_SRFaxDeleteInboundFax);
  EXPECT_TRUE(x.General_StartWithOutSuspended && x.General_MinimizeAtStartup);
  EXPECT_TRUE(x.General_AutoStart());
  EXPECT_TRUE(x.General_SimulateWindowsService);
  EXPECT_EQ(x.General_EmergencyEmail, "help@example.org");
  EXPECT_TRUE(x.General_SendEmailOnCrash && x.General_SendEmailOnModemInitFail && x.General_AutoRestart);
  EXPECT_TRUE(x.General_AutoCheckOut);
  EXPECT_EQ(x.General_CheckOutTo, "PC9");
  EXPECT_TRUE(x.General_GridMode && x.General_NoBackupBlobs);
  EXPECT_TRUE(x.Update_Notify);
  EXPECT_EQ(x.Update_Email, "up@example.org");
  EXPECT_EQ(x.Update_AutomaticType, itInstallOnLaunch);
  EXPECT_FALSE(x.Fax_MoveToRootOnStartup);
  EXPECT_EQ(x.Fax_DefaultFolderI, "In Box");
  EXPECT_EQ(x.Fax_DefaultFolderO, "Out Box");
  EXPECT_EQ(x.Fax_DefaultTemplateFile, "cover.ovc");
  // Not assigned in Fill, so this is the value that a load gives when nothing else was chosen.
  EXPECT_EQ(x.Fax_DesiredFaxResolution, frHigh);
  EXPECT_TRUE(x.Fax_RestrictTransmissions);
  EXPECT_EQ(x.Fax_RestrictTimeStart, 45000.375);
  EXPECT_EQ(x.Fax_RestrictTimeEnd, 45000.75);
  EXPECT_TRUE(x.Permissions_NoSetPermissions);
  EXPECT_TRUE(x.RA_UseRA);
  EXPECT_EQ(x.RA_SmtpServer, "ra-smtp");
  EXPECT_EQ(x.RA_SmtpPort, 2525);
  EXPECT_EQ(x.RA_FromAddress, "ra@example.org");
  EXPECT_EQ(x.RA_AuthMethod, staPop);
  EXPECT_EQ(x.RA_SmtpUser, "ra-user");
  EXPECT_EQ(x.RA_SmtpPassword, "ra smtp secret");
  EXPECT_TRUE(x.RA_UseSSL && x.RA_Implicit);
  EXPECT_EQ(x.RA_PopServer, "ra-pop");
  EXPECT_EQ(x.RA_PopUser, "ra-pop-user");
  EXPECT_EQ(x.RA_PopPassword, "ra pop secret");
  EXPECT_EQ(x.RA_PopPort, 995);
  EXPECT_EQ(x.RA_Timeout, 40);
  EXPECT_EQ(x.RA_POPMailServer, "ra-mail");
  EXPECT_EQ(x.RA_PopMailPort, 996);
  EXPECT_EQ(x.RA_PopMailUser, "ra-mail-user");
  EXPECT_EQ(x.RA_PopMailPassword, "ra mail secret");
  EXPECT_EQ(x.RA_PopMailTimeOut, 41);
  EXPECT_TRUE(x.RA_DeleteNonFaxJobMail);
  EXPECT_EQ(x.Mail_SmtpServer, "smtp");
  EXPECT_EQ(x.Mail_SmtpPort, 587);
  EXPECT_EQ(x.Mail_FromAddress, "fax@example.org");
  EXPECT_EQ(x.Mail_AuthMethod, staLogon);
  EXPECT_EQ(x.Mail_SmtpUser, "mail-user");
  EXPECT_EQ(x.Mail_SmtpPassword, "smtp secret");
  EXPECT_TRUE(x.Mail_UseSSL && x.Mail_Implicit);
  EXPECT_EQ(x.Mail_PopServer, "pop");
  EXPECT_EQ(x.Mail_PopUser, "pop-user");
  EXPECT_EQ(x.Mail_PopPassword, "pop secret");
  EXPECT_EQ(x.Mail_PopPort, 1110);
  EXPECT_EQ(x.Mail_Timeout, 50);
  EXPECT_TRUE(x.Mail_AllowPlainTextLogin);
  EXPECT_TRUE(x.Print_OConfirmation && x.Print_IConfirmation && x.Print_OConfirmationOKOnly &&
              x.Print_IConfirmationOKOnly && x.Print_AlwaysPrintConfirm && x.Print_AlwaysPrintStatus && x.Print_RealTime);
  EXPECT_EQ(x.Print_PageSize, psLegal);
  EXPECT_TRUE(x.PublishToWeb_Enable);
  EXPECT_EQ(x.PublishToWeb_FTPAddress, "ftp.example.org");
  EXPECT_EQ(x.PublishToWeb_FTPUser, "ftp-user");
  EXPECT_EQ(x.PublishToWeb_FTPPass, "ftp secret");
  EXPECT_EQ(x.PublishToWeb_FTPPort, 2121);
  EXPECT_EQ(x.PublishToWeb_ServerPath, "/www");
  EXPECT_TRUE(x.PublishToWeb_OnLocalNet);
  EXPECT_EQ(x.PublishToWeb_NetworkPath, "/srv/www");
  EXPECT_EQ(x.PublishToWeb_WebURL, "https://example.org/fax");
  EXPECT_EQ(x.PublishToWeb_CompanyName, "Example");
  EXPECT_EQ(x.PublishToWeb_HTMLFileName, "fax.html");
  EXPECT_EQ(x.PublishToWeb_Font_Name, "Arial");
  EXPECT_EQ(x.PublishToWeb_Font_Size, 9);
  EXPECT_EQ(x.PublishToWeb_Text_Color, "clNavy");
  EXPECT_FALSE(x.PublishToWeb_Notify);
  EXPECT_TRUE(x.PublishToWeb_IncludeFailures && x.PublishToWeb_Automate);
  EXPECT_EQ(x.PublishToWeb_UpdateMinutes, 15);
  EXPECT_EQ(x.PublishToWeb_LastUpdate, "yesterday");
  // The size is asserted before the elements are used, here and for the lists below, because a
  // short list would otherwise be indexed past its end.
  ASSERT_EQ(x.PublishToWeb_NotifyList.size(), 2u);
  EXPECT_EQ(x.PublishToWeb_NotifyList[0].EmailAddress, "a@example.org");
  EXPECT_EQ(x.PublishToWeb_NotifyList[0].Name, "Ann");
  EXPECT_TRUE(x.PublishToWeb_NotifyList[0].Notify);
  EXPECT_FALSE(x.PublishToWeb_NotifyList[1].Notify);
  EXPECT_EQ(x.Archive_PlanType, aptPlanned);
  EXPECT_EQ(x.Archive_BaseFolder, folder);
  // Archive_AutoArchive is not set in Fill, yet it must be on here: it goes with the two
  // directions that were switched on.
  EXPECT_TRUE(x.Archive_Normalize && x.Archive_AutoArchive && x.Archive_AutoIn && x.Archive_AutoOut);
  EXPECT_EQ(x.Archive_AutoDestination, "Old");
  EXPECT_EQ(x.Archive_DaysIn, 60);
  EXPECT_EQ(x.Archive_DaysOut, 90);
  EXPECT_EQ(x.Archive_LegacyDestinationIN, "LegacyIn");
  EXPECT_EQ(x.Archive_LegacyDestinationOUT, "LegacyOut");
  EXPECT_TRUE(x.Purge_UseAutoPurge);
  EXPECT_EQ(x.Purge_Type, putBoth);
  EXPECT_EQ(x.Purge_DaysIn, 11);
  EXPECT_EQ(x.Purge_DaysOut, 12);
  EXPECT_EQ(x.Purge_LastPurgeIn, 44000);
  EXPECT_EQ(x.Purge_LastPurgeOut, 44001);
  EXPECT_EQ(x.IFaxStorage_Type, stAsBoth);
  EXPECT_EQ(x.IFaxStorage_Folder, "/in");
  EXPECT_TRUE(x.IUseTemplate && x.IReplaceSpaces && x.ISubByModem && x.ISubByDate && x.ISubByCSID && x.ISubByGroup &&
              x.IUseGroupSubFolders && x.IUseSerial && x.IPrependStationID && x.ISplitMultiPage && x.IDeleteMultiPageFile);
  EXPECT_EQ(x.IFaxStorage_FolderDateFormat, 3);
  EXPECT_EQ(x.ITemplate, "$F");
  EXPECT_EQ(x.IDateFormat, "yyyy-mm-dd");
  EXPECT_EQ(x.ITimeFormat, "hh-nn");
  EXPECT_EQ(x.ILastSerial, 77);
  EXPECT_EQ(x.OFaxStorage_Type, stAsPDF);
  EXPECT_EQ(x.OFaxStorage_Folder, "/out");
  EXPECT_TRUE(x.OUseTemplate && x.OReplaceSpaces && x.OSubByModem && x.OSubByDate && x.OSubByCSID && x.OSubByGroup &&
              x.OUseGroupSubFolders && x.OSubByClient && x.OUseSerial && x.OPrependStationID);
  EXPECT_EQ(x.OFaxStorage_FolderDateFormat, 4);
  EXPECT_EQ(x.OTemplate, "$N");
  EXPECT_EQ(x.ODateFormat, "dd-mm-yyyy");
  EXPECT_EQ(x.OTimeFormat, "hh");
  EXPECT_EQ(x.OLastSerial, 88);
  ASSERT_EQ(x.IGroupList.size(), 1u);
  EXPECT_EQ(x.IGroupList[0].GroupName.str(), "Sales");
  EXPECT_EQ(x.IGroupList[0].GroupFolder.str(), "/sales");
  EXPECT_EQ(x.IGroupList[0].Numbers.Items(), (StringList{"555 1", "555 2"}));
  ASSERT_EQ(x.OGroupList.size(), 1u);
  EXPECT_EQ(x.OGroupList[0].Numbers.Items(), StringList{"999"});
  EXPECT_TRUE(x.IsFolderLocked(kLockedOutgoing, "/locked"));
  EXPECT_EQ(x.Forward_FileFormat, ffTif);
  EXPECT_TRUE(x.Forward_EnableToEmail && x.Forward_EnableToFax && x.Forward_EnableSelectiveToEmail &&
              x.Forward_EnableSelectiveToFax && x.Forward_IncludeExtFileInSubject);
  EXPECT_FALSE(x.Forward_UseTemplate);
  EXPECT_EQ(x.Forward_ToEmailSubject, "Fax $F");
  ASSERT_EQ(x.Forward_ToFaxList.size(), 1u);
  EXPECT_EQ(x.Forward_ToFaxList[0].Name, "Desk");
  ASSERT_EQ(x.Forward_ToFaxList[0].Modems.size(), 1u);
  EXPECT_EQ(x.Forward_ToFaxList[0].Modems[0].BeginDate, 45001);
  EXPECT_FALSE(x.Forward_ToFaxList[0].Modems[0].Always);
  ASSERT_EQ(x.Forward_SelToFaxList.size(), 1u);
  EXPECT_EQ(x.Forward_SelToFaxList[0].Pattern, "ACME*");
  EXPECT_EQ(x.Forward_SelToFaxList[0].Recipients[0].Name, "Branch");
  EXPECT_FALSE(x.Forward_SelToFaxList[0].Recipients[0].Modems[0].Selected);
  ASSERT_EQ(x.Forward_SelToEmailList.size(), 1u);
  EXPECT_EQ(x.Forward_SelToEmailList[0].Recipients[0].Modems[0].EndDate, 45006);
  ASSERT_EQ(x.Forward_ToEmailList.size(), 1u);
  EXPECT_EQ(x.Forward_ToEmailList[0].Modems[0].ModemName, "Modem on COM3");
  EXPECT_EQ(x.Forward_ToEmailList[0].Modems[0].EndDate, 45008);
  EXPECT_EQ(x.ClientNotify_SubjectOUT, "Out $R");
  EXPECT_EQ(x.ClientNotify_SubjectIN, "In $F");
  EXPECT_FALSE(x.ClientNotify_UseTemplateOUT || x.ClientNotify_UseTemplateIN);
  EXPECT_EQ(x.Client_List, (StringList{"PC1", "PC2"}));
  ASSERT_EQ(x.Client_PriorityList.size(), 2u);
  EXPECT_EQ(x.Client_PriorityList[0].Priority, 5);
  EXPECT_EQ(x.Client_PriorityList[1].Priority, 3);
  ASSERT_EQ(x.ClientNotify_List.size(), 1u);
  ASSERT_EQ(x.ClientNotify_List[0].Options.size(), 1u);
  const auto& n = x.ClientNotify_List[0].Options[0];
  EXPECT_EQ(n.Name, "Nina");
  EXPECT_TRUE(n.Option5 && n.AttachIncoming && n.FailuresOnlyIncoming);
  // The six flags that Fill left alone must still be off.
  EXPECT_FALSE(n.Notify || n.Attach || n.UsePDF || n.ZipAttachment || n.UsePDFIncoming || n.FailuresOnlyOutgoing);
}

// ---- the loaders' rules ------------------------------------------------------------------

TEST_F(LoadSaveTest, LoaderRules) {
  // Each case is a rule of loading: store writes raw values into an empty registry, and check sees
  // the loaded object as well as what the load did to the registry. The object is const in the
  // checks, so whatever changed was changed by the load.
  struct Case {
    const char* what;
    std::function<void()> store;
    std::function<void(const TOptions&)> check;
  } cases[] = {
      {"an empty data path gives the default one and stays empty until the next save",
       [] { Put("General", "Data Path", ""); },
       [this](const TOptions& o) {
         EXPECT_EQ(o.General_DataPath, Root() + "/faxserver3/Data");
         // A missing value would be written with its default, but an empty one that is present is
         // left alone. The default path exists in memory only until a save.
         EXPECT_EQ(Stored(Key("General"), "Data Path"), "");
       }},
      {"TRASH as the default folder is emptied in the registry during the load",
       [] {
         // Only the incoming side holds the special name; "Outbox" beside it shows that other
         // folder names pass unchanged.
         Put("Fax", "Default Folder IN", "TRASH");
         Put("Fax", "Default Folder OUT", "Outbox");
       },
       [](const TOptions& o) {
         EXPECT_EQ(o.Fax_DefaultFolderI, "");
         EXPECT_EQ(Stored(Key("Fax"), "Default Folder IN"), "");
         EXPECT_EQ(o.Fax_DefaultFolderO, "Outbox");
       }},
      {"update type 3 turns the notice off in memory only",
       [] {
         PutInt("General", "Update Install Type", 3);
         PutInt("General", "Notify On Update Available", 1);
       },
       [](const TOptions& o) {
         EXPECT_FALSE(o.Update_Notify);
         // The stored 1 survives, in contrast to the default folder above, which the load changes
         // in the registry as well.
         EXPECT_EQ(Stored(Key("General"), "Notify On Update Available"), "1");
       }},
      {"plan 1 without its base folder: both directions off whatever they say",
       [] {
         // Both directions and the main switch are stored as on, so the missing folder is the one
         // reason left for them to be off. The stored flags stay at 1.
         PutInt("Auto Archive", "Plan Type", 1);
         Put("Auto Archive", "Base Folder", "/no/such/folder");
         PutInt("Auto Archive", "Enable Auto Archive", 1);
         PutInt("Auto Archive\\Incoming", "Enabled", 1);
         PutInt("Auto Archive\\Outgoing", "Enabled", 1);
       },
       [](const TOptions& o) {
         EXPECT_FALSE(o.Archive_AutoArchive || o.Archive_AutoIn || o.Archive_AutoOut);
         EXPECT_EQ(Stored(Key("Auto Archive\\Incoming"), "Enabled"), "1");
       }},
      {"auto archive off: Enabled of a direction is neither read nor written",
       [] { PutInt("Auto Archive\\Incoming", "Days", 10); },
       [](const TOptions& o) {
         EXPECT_FALSE(o.Archive_AutoIn);
         EXPECT_EQ(o.Archive_DaysIn, 10);
         EXPECT_EQ(Stored(Key("Auto Archive\\Incoming"), "Enabled"), "<none>");
       }},
      {"a legacy plan copies the planned destination once",
       [] { Put("Auto Archive\\Incoming", "Planned Destination Archive", "Old"); },
       [](const TOptions& o) {
         EXPECT_EQ(o.Archive_LegacyDestinationIN, "Old");
         EXPECT_EQ(Stored(Key("Auto Archive\\Outgoing"), "Legacy Destination Archive"), "");
       }},
      {"Count 3 with one number: that text and one empty entry, nothing written back",
       [] {
         // The count promises three numbers and one exists. The reads for 0, 1 and 2 give "5551"
         // and two empty texts, which end up as a single empty entry sorted before the number.
         PutInt("File Storage\\Incoming\\Grouping\\Sales", "Count", 3);
         Put("File Storage\\Incoming\\Grouping\\Sales", "Number 0", "5551");
       },
       [](const TOptions& o) {
         ASSERT_EQ(o.IGroupList.size(), 1u);
         EXPECT_EQ(o.IGroupList[0].Numbers.Items(), (StringList{"", "5551"}));
         EXPECT_EQ(o.IGroupList[0].GroupFolder.str(), "");
         // Unlike single settings, groups are read without filling gaps: neither the missing
         // number nor the missing folder appears in the registry afterwards.
         EXPECT_EQ(Stored(Key("File Storage\\Incoming\\Grouping\\Sales"), "Number 1"), "<none>");
         EXPECT_EQ(Stored(Key("File Storage\\Incoming\\Grouping\\Sales"), "Folder"), "<none>");
       }},
      {"the delete types come from the older Booleans and are written at once; interval 0 becomes 1",
       [] {
         // The outgoing side has only the older Boolean, which becomes idtNow and is stored as
         // type 1 during the load. The incoming side already has a type, 4, which is used directly
         // as idt90days.
         PutInt("General", "iFax Delete Outbound", 1);
         PutInt("General", "iFax Delete Incoming Type", 4);
         PutInt("General", "iFax Interval", 0);
       },
       [](const TOptions& o) {
         EXPECT_EQ(o.iFax_DeleteOutType, idtNow);
         EXPECT_EQ(Stored(Key("General"), "iFax Delete Outgoing Type"), "1");
         EXPECT_EQ(o.iFax_DeleteInType, idt90days);
         EXPECT_EQ(o.iFax_Interval, 1);
         // The raise from 0 to 1 happens in memory; the stored interval keeps its 0.
         EXPECT_EQ(Stored(Key("General"), "iFax Interval"), "0");
       }},
      {"simulate service is read only with auto start",
       [] { PutInt("General", "Simulate Service At Startup", 1); },
       [](const TOptions& o) { EXPECT_FALSE(o.General_SimulateWindowsService); }},
      {"online fax service mode: the virtual modem replaces the modem keys, no restricted times",
       [] {
         // One switch has effects in two other sections: the stored restriction of transmissions
         // is ignored, and the modem keys are exchanged.
         PutInt("General", "Use iFax", 1);
         PutInt("Fax", "Restrict Transmissions", 1);
         PutInt("Modems", "Modems Configured", 2);
         Put("Modems\\Modem 1", "Modem Name", "One");
       },
       [](const TOptions& o) {
         EXPECT_FALSE(o.Fax_RestrictTransmissions);
         // The load itself removes the key of the configured modem, so loading in this mode
         // changes the registry and not just the object.
         EXPECT_EQ(test::SubKeys(Key("Modems")), StringList{"Modem 0"});
         EXPECT_EQ(Stored(Key("Modems\\Modem 0"), "Modem Name"), "Fax Service Virtual Modem");
       }},
      {"a service password stored in clear is used and stored enciphered",
       [] { Put("General", "iFax Password", "plain old"); },
       [](const TOptions& o) {
         EXPECT_EQ(o.iFax_Password, "plain old");
         // No save was called in between, so it is the load that replaced the clear text. The
         // value must no longer equal the password but still decipher to it.
         const std::string stored = Stored(Key("General"), "iFax Password");
         EXPECT_NE(stored, "plain old");
         EXPECT_EQ(TPassMan().DecryptPassword(stored), "plain old");
       }},
      {"purge type 3 turns automatic purge off",
       [] {
         // Purging is stored as enabled, so the type is the only thing that can turn it off.
         PutInt("Automatic Purge", "Enabled", 1);
         PutInt("Automatic Purge", "Purge Type", 3);
       },
       [](const TOptions& o) { EXPECT_FALSE(o.Purge_UseAutoPurge); }},
      {"junk filter type 1: no reject of missing IDs, the listed IDs are the subkeys",
       [] {
         PutInt("Junk Fax Filters", "Filter Type", 1);
         PutInt("Junk Fax Filters", "Reject On NO CSID", 1);
         // An ID is kept as the name of a subkey, not as a value, which is why bare keys are
         // enough here.
         test::MakeKey(Key("Junk Fax Filters\\SPAM 1"));
         test::MakeKey(Key("Junk Fax Filters\\SPAM 2"));
       },
       [](const TOptions& o) {
         EXPECT_EQ(o.Filter_Type, 1);
         EXPECT_FALSE(o.Filter_RejectNOCSID);
         EXPECT_EQ(o.Filter_CSIDList.Items(), (StringList{"SPAM 1", "SPAM 2"}));
       }},
      {"locked folders skip an empty entry",
       [] {
         // Locked folders are numbered from 1, whereas the numbers of a group above start at 0.
         // The empty first entry counts towards Count but gives no list item.
         PutInt("Locked Folders\\Incoming", "Count", 2);
         Put("Locked Folders\\Incoming", "Folder1", "");
         Put("Locked Folders\\Incoming", "Folder2", "D:\\In");
       },
       [](const TOptions& o) { EXPECT_EQ(o.LockedFolderLists[0].Items(), StringList{"D:\\In"}); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    {
      // Deleting the root key gives each case an empty registry, so the rules cannot affect one
      // another through leftovers. The scope ends this object before the values are stored.
      platform::Registry reg;
      reg.DeleteKey(RegistryRoot);
    }
    c.store();
    // Loaded after the store, and new for each case, so no field carries over from the case
    // before.
    auto o = Loaded();
    c.check(*o);
  }
}

// A second load on the same object must rebuild the list. Two groups are loaded, B is deleted and
// one is left; a loader that appended would end with three.
TEST_F(LoadSaveTest, GroupsReloadOnceAndLoseWhatTheRegistryLost) {
  Put("File Storage\\Outgoing\\Grouping\\A", "Folder", "/a");
  Put("File Storage\\Outgoing\\Grouping\\B", "Folder", "/b");
  auto o = Loaded();
  EXPECT_EQ(o->OGroupList.size(), 2u);
  {
    platform::Registry reg;
    reg.DeleteKey(Key("File Storage\\Outgoing\\Grouping\\B"));
  }
  // The same object is loaded again, because a new one would start with an empty list and could
  // not show stale entries.
  o->LoadAllOptions(false);
  ASSERT_EQ(o->OGroupList.size(), 1u);
  EXPECT_EQ(o->OGroupList[0].GroupName.str(), "A");
}

TEST_F(LoadSaveTest, JunkFiltersAreSavedOnlyOnRequest) {
  auto o = Loaded();
  // Both scalar values differ from what a bare load gives, so the instance loaded later can only
  // have them from the registry.
  o->Filter_Type = 0;
  o->Filter_RejectNOCSID = true;
  o->Filter_CSIDList.Add("JUNK");
  o->SaveAllOptions();
  // "<no key>" is what SubKeys returns when the key itself is missing. Neither the load nor the
  // full save created it; saving the filters takes the separate call below.
  EXPECT_EQ(test::SubKeys(Key("Junk Fax Filters")), StringList{"<no key>"});
  o->SaveJunkFaxFilters();
  EXPECT_EQ(test::SubKeys(Key("Junk Fax Filters")), StringList{"JUNK"});
  auto other = Loaded();
  EXPECT_EQ(other->Filter_Type, 0);
  EXPECT_TRUE(other->Filter_RejectNOCSID);
  // Primary Archive is loaded, never saved.
  o->Archive_PrimaryArchive = "Changed";
  o->SaveAllOptions();
  EXPECT_EQ(Stored(Key("General"), "Primary Archive"), "Default");
}

// ---- faults ----------------------------------------------------------------------------------------

TEST_F(LoadSaveTest, AValueOfTheWrongTypeTakesItsDefaultIsLoggedAndStays) {
  // The values below have the wrong kind for their setting, spread over several sections, so the
  // test also shows that one bad value does not stop the rest of the load.
  Put("Email", "Smtp Port", "twenty-five");
  Put("General", "Use iFax", "yes");
  // The reverse of the texts above: an integer where a time is expected.
  PutInt("Fax", "Restrict Start Time", 7);
  // The text on the next line replaces this integer under the same name, type included, so the
  // load meets a text.
  PutInt("Modems", "Modems Configured", 1);
  Put("Modems", "Modems Configured", "one");  // the loader of the modem count reads it raw
  // Digits in a text are not converted: the port becomes the default 21 and not 2121.
  Put("Publish", "FTP Port", "2121");
  PutInt("Automatic Purge\\Incoming", "Days", 9);  // a later section still loads
  // The kind is right this time, binary data, but four bytes are too few for the date; this counts
  // as the wrong type too.
  const int32_t shortDate = 5;
  PutBinary("Automatic Purge\\Outgoing", "Last Purge", &shortDate, 4);
  auto o = Loaded();
  EXPECT_EQ(o->Mail_SmtpPort, 25);
  EXPECT_FALSE(o->General_UseIFax);
  // The default of this time is the current clock, which the fixture holds at a fixed value so
  // that it can be compared exactly.
  EXPECT_EQ(o->Fax_RestrictTimeStart, test::kFixedClock);
  EXPECT_EQ(o->PublishToWeb_FTPPort, 21);
  EXPECT_EQ(o->Purge_DaysIn, 9);
  // Belongs to the same section as the bad port, and shows that its neighbours still get their
  // defaults.
  EXPECT_EQ(o->Mail_PopPort, 110);
  EXPECT_EQ(Stored(Key("Email"), "Smtp Port"), "twenty-five");
  EXPECT_EQ(Stored(Key("General"), "Use iFax"), "yes");
  EXPECT_EQ(Stored(Key("Fax"), "Restrict Start Time"), "7");
  EXPECT_EQ(Stored(Key("Modems"), "Modems Configured"), "one");
  // Each bad value must be logged exactly once, under its section and name, so that a reader of
  // the log can find it.
  EXPECT_EQ(hub_->Count("Email \"Smtp Port\" has the wrong type"), 1);
  EXPECT_EQ(hub_->Count("General \"Use iFax\" has the wrong type"), 1);
  EXPECT_EQ(hub_->Count("Fax \"Restrict Start Time\" has the wrong type"), 1);
  EXPECT_EQ(hub_->Count("Publish \"FTP Port\" has the wrong type"), 1);
  EXPECT_EQ(o->Purge_LastPurgeOut, 0);
  EXPECT_EQ(hub_->Count("Automatic Purge\\Outgoing \"Last Purge\" has the wrong type"), 1);
  // The modem count is read without the type check used for the others, so its fault is reported
  // under the name of the loader instead of the common message.
  EXPECT_EQ(hub_->Count("LoadModemsConfigured"), 1);
}

TEST_F(LoadSaveTest, AFailingPublicationOfTheServiceModeCostsNoSetting) {
  // A data store that fails on each publication, to see how far a save gets when it does.
  struct Failing : TUsingIFaxTable {
    void SetIFaxEnabled(bool) override { throw std::runtime_error("database gone"); }
  } failing;
  auto o = Loaded();
  o->General_UseIFax = true;
  // The changed fields lie in several sections, and one of them, the update address, is in the
  // same section as the publication. If the exception cut the save short, some of them would be
  // missing from the registry.
  o->Mail_SmtpServer = "after general";
  o->PublishToWeb_FTPPort = 990;
  o->Purge_DaysOut = 5;
  o->Update_Email = "after the publication";
  SetUsingIFaxTable(&failing);
  EXPECT_NO_THROW(o->SaveAllOptions());
  // The message joins the saving method, the failed step and the text of the exception, so the
  // cause is not lost although the save goes on.
  EXPECT_EQ(hub_->Count("SaveGeneral: The online fax service mode was not published: database gone"), 1);
  EXPECT_EQ(Stored(Key("General"), "Update Email"), "after the publication");
  EXPECT_EQ(Stored(Key("Email"), "Smtp Server"), "after general");
  EXPECT_EQ(Stored(Key("Publish"), "FTP Port"), "990");
  EXPECT_EQ(Stored(Key("Automatic Purge\\Outgoing"), "Days"), "5");

  // Without a data store there is nobody to publish to: nothing to report.
  SetUsingIFaxTable(nullptr);
  // The service mode is still on in this object, and SaveGeneral is the part of the save that
  // publishes it. The count must stay at the one failure from before.
  o->SaveGeneral();
  EXPECT_EQ(hub_->Count("not published"), 1) << "only the failure above";
}

// ---- one save per list rewrite --------------------------------------------------------------------

std::string StoreFile(const std::string& configDir) { return test::ReadFile(configDir + "/HKEY_CURRENT_USER.reg"); }

// Looks at the text of the registry file instead of asking the registry, because the question is
// when a change reaches the disk.
TEST_F(LoadSaveTest, AListRewriteReachesTheFileInOneSave) {
  auto o = Loaded();
  TCSIDGroupRecord old = NewGroupRecord();
  old.GroupName.Assign("OldGroup");
  o->IGroupList.push_back(std::move(old));
  o->SaveStorageGroups(o->IGroupList);
  // Without this the later check that the old group is gone could pass merely because it had never
  // been written.
  ASSERT_NE(StoreFile(configDir_).find("OldGroup"), std::string::npos);
  const std::string grouping = Key("File Storage\\Incoming\\Grouping");
  {
    platform::Registry reg;
    // One object recreates the key and writes the new group. The deletion and the new content have
    // to share it, since the file is written when it closes its key; separate objects could leave
    // a file with the old list gone and the new one not yet there.
    ASSERT_TRUE(RecreateKey(reg, grouping));
    ASSERT_TRUE(reg.OpenKey(grouping + "\\NewGroup", true));
    reg.WriteString("Folder", "/new");
    // Until the object closes its key, the file holds the old list: a crash
    // here loses nothing.
    const std::string file = StoreFile(configDir_);
    EXPECT_NE(file.find("OldGroup"), std::string::npos);
    EXPECT_EQ(file.find("NewGroup"), std::string::npos);
  }
  // After the scope has closed the key, both changes are in the file together: the old group is
  // out and the new one is in.
  const std::string file = StoreFile(configDir_);
  EXPECT_EQ(file.find("OldGroup"), std::string::npos);
  EXPECT_NE(file.find("NewGroup"), std::string::npos);
}

}  // namespace
}  // namespace ov::foundation
