// The configuration file: round trips, the layout against a decoder and an
// encoder written in Python from the layout alone (zlib there, the cipher
// by openssl), files of older versions, unreadable files, and how a save
// writes, keeps the backup and fails.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <utility>

#include "dbengine/core/engine/crypto.h"
#include "dbengine/core/engine/engine_errors.h"
#include "dbengine/core/storage/os_file_access.h"
#include "tests/dbengine/server/server_test_support.h"

namespace ov::dbengine {
namespace {

namespace fs = std::filesystem;
using test::LogEntry;
using test::ServerConfigTest;
using Names = std::vector<std::string>;

// Checks what the server configuration writes to disk and what it makes of files it reads. Fill
// puts values into the lists, the settings and the address lists, and the changes save themselves;
// the tests then read the file back through a second configuration, through the Python codec, or
// byte by byte. WriteBodyFile builds files from a body, so that damage can be placed behind a
// valid cipher and compression. ExpectDefaults and this log entry describe the state after a file
// that cannot be read. The temporary file, the backup and the ".bad" copy all lie beside the
// configuration file.
const LogEntry kUnreadable{TOVDBLogEventType::Error, kLogCategoryConfigurationFile,
                           "Configuration file corrupted or invalid, server starting using default settings"};

// Returns what the command printed. The status is the one pclose gives, a wait status and not a
// bare exit code, so it should be compared with 0 alone; -1 also stands for a pipe that could not
// be opened.
std::string Run(const std::string& command, int& status) {
  FILE* pipe = ::popen(command.c_str(), "r");
  std::string out;
  if (!pipe) {
    status = -1;
    return out;
  }
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, pipe)) > 0) out.append(buf, n);
  status = ::pclose(pipe);
  return out;
}

// Error output is joined to the normal output, so that a Python traceback appears in the message
// of the failed check. The arguments pass through the shell, and a text with a space in it needs
// its own quotes.
std::string Codec(const std::string& args, int& status) {
  return Run(std::string(OV_PYTHON) + " " + OV_SERVER_CONFIG_CODEC + " " + args + " 2>&1", status);
}

// Seventeen significant digits are enough to tell any two doubles apart, so equal texts mean equal
// values; 0.25 still prints as "0.25".
std::string Num(double v) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.17g", v);
  return buf;
}

template <size_t N>
std::string Flags(const std::array<uint8_t, N>& a) {
  std::string s;
  // A flag byte counts as set when it is not zero: the days {1, 2, 0, 0, 1, 0, 7} from Fill print
  // as "1100101".
  for (uint8_t b : a) s += b ? '1' : '0';
  return s;
}

// The lines the decoder prints for a configuration, built from its values.
std::string ExpectedLines(const TOVDBConfigData& d) {
  // Lists are walked in their stored order and the result is compared as one text, so a wrong
  // order in the file fails as surely as a wrong value.
  std::string out = "version 44500\n";
  const TOVDBConfigSettings& s = d.Settings;
  for (const auto& m : s.AllowedAddresses) out += "allowed " + m + "\n";
  for (const auto& m : s.BlockedAddresses) out += "blocked " + m + "\n";
  out += "settings " + std::to_string(s.DenyLogins) + " " + std::to_string(s.MaxConnections) + " " +
         std::to_string(s.ConnectionTimeout) + " " + std::to_string(s.DeadSessionInterval) + " " +
         std::to_string(s.DeadSessionExpiry) + " " + std::to_string(s.MaxDeadSessions) + "\n";
  out += "tempdir " + s.TempDirectory + "\n";
  for (const auto& [name, u] : d.Users.Entries())
    out += "user " + name + "|" + u.Text + "|" + u.Password + "|" + u.Description + "|" +
           std::to_string(u.Administrator) + "|" + std::to_string(u.MaxConnections) + "\n";
  for (const auto& [name, db] : d.Databases.Entries()) {
    out += "database " + name + "|" + db.Description + "|" + db.Directory + "\n";
    for (const auto& [mask, user] : db.Users.Entries())
      out += "databaseuser " + name + "|" + mask + "|" + std::to_string(user.Rights) + "\n";
  }
  for (const auto& [name, p] : d.Procedures.Entries()) {
    out += "procedure " + name + "|" + p.Description + "\n";
    for (const auto& [mask, user] : p.Users.Entries())
      out += "procedureuser " + name + "|" + mask + "|" + std::to_string(user.Rights) + "\n";
  }
  for (const auto& [name, e] : d.Events.Entries()) {
    // For the days that Fill sets, the upper half is 1 | 2 << 8 = 513. The flag text would hide
    // the difference between 1 and 2, while this number shows the raw bytes.
    const TOVDBEventSchedule& k = e.Schedule;
    // The interval field's upper half: the Sunday and Monday flags again.
    const int high = k.DaysOfWeek[0] | k.DaysOfWeek[1] << 8;
    out += "event " + name + "|" + e.Description + "|" + std::to_string(k.Kind) + "|" + Num(k.StartDate) + "|" +
           Num(k.EndDate) + "|" + Num(k.StartTime) + "|" + Num(k.EndTime) + "|" + std::to_string(k.Interval) +
           "|" + std::to_string(high) + "|" + Flags(k.DaysOfWeek) + "|" + std::to_string(k.DayOfMonth) + "|" +
           std::to_string(k.Weekday) + "|" + Flags(k.Months) + "|" + Num(e.LastRun) + "\n";
  }
  return out;
}

// Without the run-time counts and flags, which the file does not keep.
TOVDBConfigData Stored(TOVDBConfigData d) {
  // These values live in the same entries as the saved ones and would otherwise make a
  // configuration in use differ from its own file. The parameter is a copy, so the caller's data
  // stays as it was.
  for (auto& e : d.Users.Entries()) e.Value.CurrentConnections = 0;
  for (auto& e : d.Events.Entries()) {
    e.Value.Running = false;
    e.Value.RunStart = 0;
  }
  return d;
}

class ServerConfigFileTest : public ServerConfigTest {
 protected:
  // A configuration with something in every list, setting and address list.
  void Fill(TOVDBServerConfiguration& c) {
    // The ASSERT macros leave the function with a plain return, so Fill has to return void and
    // hands nothing back.
    bool failed;
    // The password ends in a byte outside ASCII, which must come through the file unchanged.
    ASSERT_TRUE(c.AddUser("clerk", "pw\xE9", 250, false, "front desk"));
    ASSERT_TRUE(c.AddUser("Boss", "", 1, true, ""));
    ASSERT_TRUE(c.AddDatabase("Faxes", "the fax tables", tmp_.path() + "/faxes", failed));
    ASSERT_TRUE(c.AddDatabase("Archive", "", "", failed));
    ASSERT_TRUE(c.AddDatabaseUser("Faxes", "*", RightRead));
    ASSERT_TRUE(c.AddDatabaseUser("Faxes", "CL*", RightRead | RightInsert | RightUpdate));
    // The highest and the lowest bit together check that all 32 bits of the rights are stored,
    // also where the value would be negative as a signed number.
    ASSERT_TRUE(c.AddDatabaseUser("Archive", "Boss", 0x80000001u));
    ASSERT_TRUE(c.AddProcedure("Purge", "removes old rows"));
    ASSERT_TRUE(c.AddProcedure("Empty", ""));
    ASSERT_TRUE(c.AddProcedureUser("Purge", "clerk", ProcedureRightExecute));
    TOVDBEventSchedule s;
    s.Kind = 3;
    s.StartDate = 46000;
    s.EndDate = 47000.5;
    s.StartTime = 0.25;
    s.EndTime = 0.75;
    s.Interval = 0xFFFF;
    // Values other than 0 and 1 are used on purpose: they show whether the raw bytes are kept or
    // turned into plain flags.
    s.DaysOfWeek = {1, 2, 0, 0, 1, 0, 7};
    s.DayOfMonth = 36;
    s.Weekday = 6;
    s.Months = {1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    ASSERT_TRUE(c.AddEvent("Nightly", "night work", s));
    // An event with an untouched schedule that never runs, so that a last run of 0 is stored as
    // well.
    ASSERT_TRUE(c.AddEvent("Never run", "", TOVDBEventSchedule{}));
    const TDateTime runStart = 46010.123456789;
    // Captured by value, because the configuration keeps the clock after Fill has returned.
    c.SetClock([runStart] { return runStart; });
    ASSERT_TRUE(c.SetEventRunning("Nightly", true));
    // The order matters: starting the run notes the clock's time, and completing it makes that
    // time the last run. This is how 46010.123456789 gets into the file.
    ASSERT_TRUE(c.SetEventCompleted("Nightly"));
    ASSERT_TRUE(c.SetEventRunning("Nightly", false));
    TOVDBConfigSettings settings = c.GetSettings();
    settings.DenyLogins = true;
    settings.MaxConnections = 7;
    // The largest 16-bit value; together with the expiry of 0 two lines below, it covers both ends
    // of the range.
    settings.ConnectionTimeout = 65535;
    settings.DeadSessionInterval = 15;
    settings.DeadSessionExpiry = 0;
    settings.MaxDeadSessions = 9;
    settings.TempDirectory = "C:\\Temp\\ovdb";
    // Deliberately not in sorted order, since address lists must come back as they were given,
    // unlike the lists of names.
    settings.AllowedAddresses = {"192.168.*", "10.*", "*"};
    // The empty text checks that an entry of length 0 survives and still counts.
    settings.BlockedAddresses = {"192.168.1.5", ""};
    c.SetSettings(settings);
  }

  std::string Bytes(const std::string& path) const { return ov::test::ReadFile(path); }

  // A file of Version whose body is Body, compressed and enciphered with the
  // key of Password.
  void WriteBodyFile(const std::string& path, int64_t version, const std::vector<uint8_t>& body,
                     const std::string& password) {
    // Compression comes first and the cipher second; a reader has to undo them in the reverse
    // order. The buffer is enciphered in place and keeps its length.
    std::vector<uint8_t> packed = engine_.CompressBuffer(body.data(), body.size(), 9);
    const TOVDBDigest digest = Md5OfText(password);
    uint32_t size = 0;
    void* key = engine_.CryptoInit(digest.data(), 16, size);
    engine_.EncryptBuffer(key, packed.data(), static_cast<int64_t>(packed.size()));
    std::free(key);
    // The version stands in front as 8 plain bytes, outside the cipher, so it can be read before
    // the password is put to use.
    std::string file(reinterpret_cast<const char*>(&version), 8);
    file.append(reinterpret_cast<const char*>(packed.data()), packed.size());
    ov::test::WriteFile(path, file);
  }

  // The defaults are more than an empty configuration: one administrator account with 100
  // connections, every address allowed, and the system's temporary directory.
  void ExpectDefaults(const TOVDBServerConfiguration& c) {
    const TOVDBConfigData d = c.Snapshot();
    TOVDBConfigSettings defaults;
    defaults.TempDirectory = GetTempDirectory();
    defaults.AllowedAddresses = {"*"};
    EXPECT_EQ(d.Settings, defaults);
    ASSERT_EQ(d.Users.Count(), 1u);
    const auto& admin = d.Users.Entries()[0];
    EXPECT_EQ(admin.Name, "Admin");
    EXPECT_EQ(admin.Value.Text, "Server Administrator");
    EXPECT_EQ(admin.Value.Password, "Start-Pw1");
    EXPECT_TRUE(admin.Value.Administrator);
    EXPECT_EQ(admin.Value.MaxConnections, 100);
    EXPECT_EQ(admin.Value.Description,
              "Default Administrator - For security reasons please remove after establishing existing users and "
              "administrators");
    // The counts are unsigned and cannot cancel out, so a sum of 0 means that all three lists are
    // empty.
    EXPECT_EQ(d.Databases.Count() + d.Procedures.Count() + d.Events.Count(), 0u);
  }
};

TEST_F(ServerConfigFileTest, NoFileGivesTheDefaultsAndWritesNothingUntilAChange) {
  ExpectDefaults(*config_);
  EXPECT_TRUE(log_.Entries().empty());
  // With nothing changed, Save leaves the disk alone. The add that follows writes the file by
  // itself, without a call to Save.
  config_->Save();
  EXPECT_FALSE(fs::exists(File()));
  ASSERT_TRUE(config_->AddProcedure("P", ""));
  EXPECT_TRUE(fs::exists(File()));
  EXPECT_FALSE(fs::exists(ServerConfigBackupFileName(File())));  // nothing to back up yet
}

TEST_F(ServerConfigFileTest, RoundTripKeepsEverything) {
  Fill(*config_);
  // Gives clerk a current connection, a run-time value that the file leaves out; the last
  // comparison relies on it.
  ASSERT_TRUE(config_->AddUserConnection("clerk"));
  const TOVDBConfigData written = Stored(config_->Snapshot());
  // Fill adds two users, and the default administrator is still there as the third.
  EXPECT_EQ(written.Users.Count(), 3u);
  EXPECT_EQ(written.Events.Entries()[0].Value.LastRun, 0);  // "Never run" sorts first
  EXPECT_EQ(written.Events.Entries()[1].Value.LastRun, 46010.123456789);
  // The open connection does not count as a change waiting to be saved.
  EXPECT_FALSE(config_->Changed());
  auto again = MakeConfig();
  EXPECT_EQ(again->Snapshot(), written);
  EXPECT_NE(config_->Snapshot(), written);  // the comparison sees the run-time parts
  // An empty log shows that the file was really read: an unreadable one would have left an entry
  // and given the defaults.
  EXPECT_TRUE(log_.Entries().empty());
}

TEST_F(ServerConfigFileTest, PythonReadsOurFileFieldByField) {
  Fill(*config_);
  int status = 0;
  // The quotes are for the shell; without them the password would reach the codec as two
  // arguments.
  const std::string out = Codec("decode " + File() + " 'file password'", status);
  EXPECT_EQ(status, 0) << out;
  EXPECT_EQ(out, ExpectedLines(config_->Snapshot()));
}

TEST_F(ServerConfigFileTest, PythonWrittenVersionsReadWithTheirMissingParts) {
  struct Case {
    int64_t version;
    bool procedures, userMax, dbDescription, procDescription;
  };
  // Each row has one part more than the row above it. A part the file lacks must read as its
  // default: no procedures, 100 connections for a user, an empty description.
  const Case cases[] = {
      {40400, false, false, false, false}, {40800, true, false, false, false}, {42100, true, true, false, false},
      {42200, true, true, true, false},    {44500, true, true, true, true},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.version);
    const std::string file = Path("v" + std::to_string(k.version) + ".scf");
    int status = 0;
    const std::string out = Codec("encode " + std::to_string(k.version) + " secret " + file, status);
    ASSERT_EQ(status, 0) << out;
    // Built by hand, because the file name and the password differ from the fixture's. Both are
    // set before Load, which needs them to find and decipher the file.
    TOVDBServerConfiguration c(engine_, log_);
    c.SetFileName(file);
    c.SetPassword("secret");
    c.Load();
    // Checked first, since after a failed load the values below would be compared with the
    // defaults and the real reason would be lost.
    ASSERT_TRUE(log_.Entries().empty()) << log_.Entries()[0];
    const TOVDBConfigData d = c.Snapshot();
    // The expected values from here on are the ones the Python encoder writes, so a change there
    // has to be repeated here.
    EXPECT_EQ(d.Settings.AllowedAddresses, (Names{"192.168.*", "10.*"}));
    EXPECT_EQ(d.Settings.BlockedAddresses, (Names{"192.168.1.5"}));
    EXPECT_TRUE(d.Settings.DenyLogins);
    EXPECT_EQ(d.Settings.MaxConnections, 7);
    EXPECT_EQ(d.Settings.ConnectionTimeout, 120);
    EXPECT_EQ(d.Settings.DeadSessionInterval, 15);
    EXPECT_EQ(d.Settings.DeadSessionExpiry, 600);
    EXPECT_EQ(d.Settings.MaxDeadSessions, 9);
    EXPECT_EQ(d.Settings.TempDirectory, "/var/tmp/ovdb");
    ASSERT_EQ(d.Users.Count(), 2u);
    EXPECT_EQ(d.Users.Find("admin")->Password, "Secret1");
    // The same file gives 3 or 100 depending on its version: 40800 has no such field and yields
    // the default, 42100 has it and yields 3.
    EXPECT_EQ(d.Users.Find("admin")->MaxConnections, k.userMax ? 3 : 100);
    EXPECT_EQ(d.Users.Find("clerk")->MaxConnections, k.userMax ? 250 : 100);
    EXPECT_FALSE(d.Users.Find("clerk")->Administrator);
    const TOVDBConfigDatabase* db = d.Databases.Find("Faxes");
    ASSERT_NE(db, nullptr);
    EXPECT_EQ(db->Directory, "/srv/faxes");
    EXPECT_EQ(db->Description, k.dbDescription ? "the fax tables" : "");
    // Rights come from the first mask that fits and not from the closest one, so clerk gets 1 from
    // "*" although the entry "CLERK" holds 15.
    EXPECT_EQ(db->RightsOf("clerk"), 1u);  // "*" comes first
    ASSERT_NE(db->Users.Find("CLERK"), nullptr);
    EXPECT_EQ(db->Users.Find("CLERK")->Rights, 15u);
    EXPECT_EQ(d.Procedures.Count(), k.procedures ? 1u : 0u);
    if (k.procedures) {
      EXPECT_EQ(d.Procedures.Find("Purge")->Description, k.procDescription ? "removes old rows" : "");
      EXPECT_EQ(d.Procedures.Find("Purge")->RightsOf("clerk"), 1u);
    }
    ASSERT_EQ(d.Events.Count(), 1u);
    const TOVDBConfigEvent& e = d.Events.Entries()[0].Value;
    EXPECT_EQ(d.Events.Entries()[0].Name, "Nightly");
    EXPECT_EQ(e.Description, "night work");
    EXPECT_EQ(e.Schedule.Kind, 3);
    EXPECT_EQ(e.Schedule.StartDate, 46000.0);
    EXPECT_EQ(e.Schedule.EndTime, 0.75);
    EXPECT_EQ(e.Schedule.Interval, 2);
    EXPECT_EQ(e.Schedule.DaysOfWeek, (std::array<uint8_t, 7>{1, 1, 0, 0, 1, 0, 0}));
    EXPECT_EQ(e.LastRun, 46010.5);
  }
}

// Every unreadable file: the defaults, one entry, the original kept as ".bad".
TEST_F(ServerConfigFileTest, UnreadableFilesGiveCleanDefaults) {
  Fill(*config_);
  const std::string good = Bytes(File());
  TOVDBConfigData data = config_->Snapshot();
  TOVDBConfigFileBuffer body;
  // The body before compression and cipher. Damage placed here reaches the code that reads the
  // fields, while damage to the finished file would mostly be caught earlier.
  WriteServerConfigBody(data, body);
  const std::vector<uint8_t> bodyBytes = body.Data();
  auto patched = [&](size_t offset, uint32_t value) {
    // Works on a copy, so that one case does not pass its damage on to the next.
    std::vector<uint8_t> b = bodyBytes;
    std::memcpy(b.data() + offset, &value, 4);
    return b;
  };
  // The first text after the first count: the length of the first allowed mask.
  const size_t firstTextLength = 4;
  // Taken as a text length this must overrun, because at least 8 of the body's bytes lie before
  // the text.
  const size_t bodySize = bodyBytes.size();

  struct Case {
    const char* name;
    std::function<void(const std::string&)> write;
  };
  // The cases go from the outside in: a wrong key, files cut at various places, then a well packed
  // body with a bad count or length. 0x80000000 is negative as a signed count, and 0x7FFFFFFF is
  // the largest positive one. The last case has a good body and password, so the version 39900
  // alone must lead to the refusal.
  const std::vector<Case> cases = {
      {"another password", [&](const std::string& f) { WriteBodyFile(f, 44500, bodyBytes, "not the password"); }},
      {"empty file", [&](const std::string& f) { ov::test::WriteFile(f, ""); }},
      {"cut inside the version", [&](const std::string& f) { ov::test::WriteFile(f, good.substr(0, 5)); }},
      {"version only", [&](const std::string& f) { ov::test::WriteFile(f, good.substr(0, 8)); }},
      {"cut after 13 bytes", [&](const std::string& f) { ov::test::WriteFile(f, good.substr(0, 13)); }},
      {"cut in the middle", [&](const std::string& f) { ov::test::WriteFile(f, good.substr(0, good.size() / 2)); }},
      {"last byte missing", [&](const std::string& f) { ov::test::WriteFile(f, good.substr(0, good.size() - 1)); }},
      {"body cut short", [&](const std::string& f) {
         WriteBodyFile(f, 44500, std::vector<uint8_t>(bodyBytes.begin(), bodyBytes.end() - 3), "file password");
       }},
      {"count of 2^31", [&](const std::string& f) { WriteBodyFile(f, 44500, patched(0, 0x80000000u), "file password"); }},
      {"count of 2^31 - 1", [&](const std::string& f) { WriteBodyFile(f, 44500, patched(0, 0x7FFFFFFFu), "file password"); }},
      {"text length past the end", [&](const std::string& f) {
         WriteBodyFile(f, 44500, patched(firstTextLength, static_cast<uint32_t>(bodySize)), "file password");
       }},
      {"negative text length", [&](const std::string& f) {
         WriteBodyFile(f, 44500, patched(firstTextLength, 0xFFFFFFFFu), "file password");
       }},
      {"version 3.99", [&](const std::string& f) { WriteBodyFile(f, 39900, bodyBytes, "file password"); }},
  };
  const std::string backup = ServerConfigBackupFileName(File());
  // A marker text that no save would produce, so that any write to the backup would be noticed.
  ov::test::WriteFile(backup, "the previous backup");
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    log_.Clear();
    // Put back for each case, to show that the newly rejected file replaces an older ".bad" one
    // instead of failing on it.
    ov::test::WriteFile(Path("server.scf.bad"), "an older bad file");
    k.write(File());
    // Read before the load, which moves the file away.
    const std::string original = Bytes(File());
    auto c = MakeConfig();
    ExpectDefaults(*c);
    EXPECT_EQ(log_.Entries(), (std::vector<LogEntry>{kUnreadable}));
    EXPECT_EQ(Bytes(Path("server.scf.bad")), original);
    EXPECT_FALSE(fs::exists(File()));
    // The defaults do not count as a change, so the lost configuration is not overwritten until
    // somebody alters something.
    EXPECT_FALSE(c->Changed());
    // The next change writes a new file and leaves the backup alone.
    ASSERT_TRUE(c->AddProcedure("after", ""));
    EXPECT_EQ(Bytes(backup), "the previous backup");
    // The new file is sound: a fresh configuration finds the procedure in it.
    EXPECT_TRUE(MakeConfig()->Snapshot().Procedures.Find("after"));
  }
}

TEST_F(ServerConfigFileTest, BackupHoldsTheFileOfThePreviousChange) {
  ASSERT_TRUE(config_->AddUser("first", "1", 1, false, ""));
  const std::string afterFirst = Bytes(File());
  ASSERT_TRUE(config_->AddUser("second", "2", 1, false, ""));
  const std::string backup = ServerConfigBackupFileName(File());
  // The first change found no file to keep. The second one turns the first file into the backup,
  // and the deletion below replaces that with the second file.
  EXPECT_EQ(Bytes(backup), afterFirst);
  EXPECT_NE(Bytes(File()), afterFirst);
  ASSERT_TRUE(config_->DeleteUser("first"));
  EXPECT_NE(Bytes(backup), afterFirst);
}

TEST_F(ServerConfigFileTest, FilesHaveMode0600) {
  const mode_t old = ::umask(0);  // the modes must not come from the umask
  ASSERT_TRUE(config_->AddUser("a", "1", 1, false, ""));
  // The second change is needed for the backup to exist, as the first one has nothing to back up.
  ASSERT_TRUE(config_->AddUser("b", "1", 1, false, ""));
  ::umask(old);
  for (const std::string& f : {File(), ServerConfigBackupFileName(File())}) {
    SCOPED_TRACE(f);
    struct stat st {};
    ASSERT_EQ(::stat(f.c_str(), &st), 0);
    // The mask 07777 takes in the set-id and sticky bits too, so a stray one of these would also
    // fail the check.
    EXPECT_EQ(st.st_mode & 07777, 0600u);
  }
}

// A change that cannot be written is not made: the operation raises the
// engine's error for the failed file operation, memory and file stay.
TEST_F(ServerConfigFileTest, AFailedWriteChangesNothing) {
  ASSERT_TRUE(config_->AddUser("kept", "1", 1, false, ""));
  // Again two changes, so that there is a backup whose content can be compared afterwards.
  ASSERT_TRUE(config_->AddUser("second", "1", 1, false, ""));
  const std::string before = Bytes(File());
  const std::string backup = Bytes(ServerConfigBackupFileName(File()));
  const TOVDBConfigData memory = config_->Snapshot();
  // A folder in the way of the temporary name stops root as well.
  fs::create_directory(File() + ".tmp");
  log_.Clear();
  const std::vector<std::pair<const char*, std::function<void()>>> changes = {
      {"add a user", [&] { config_->AddUser("lost", "1", 1, false, ""); }},
      {"delete a user", [&] { config_->DeleteUser("kept"); }},
      {"settings", [&] {
         TOVDBConfigSettings s = config_->GetSettings();
         s.MaxConnections = 7;
         config_->SetSettings(s);
       }},
  };
  for (const auto& [name, change] : changes) {
    SCOPED_TRACE(name);
    // Stays 0 when the change raises nothing, which the comparison after the catch then reports.
    uint16_t code = 0;
    try {
      change();
    } catch (const EOVDBEngineError& e) {
      code = e.Code();
    }
    EXPECT_EQ(code, OsErrorToEngineError(EISDIR));
    // Memory is compared as well as the disk: the change must be undone there, or the next
    // successful save would write it after all.
    EXPECT_EQ(config_->Snapshot(), memory);
    EXPECT_EQ(Bytes(File()), before);
    EXPECT_EQ(Bytes(ServerConfigBackupFileName(File())), backup);
    EXPECT_FALSE(config_->Changed());
  }
  const auto entries = log_.Entries();
  // One entry for each failed change, and none for anything else.
  ASSERT_EQ(entries.size(), changes.size());
  EXPECT_EQ(entries[0].Type, TOVDBLogEventType::Error);
  EXPECT_EQ(entries[0].Category, kLogCategoryConfigurationFile);
  EXPECT_EQ(entries[0].Text.rfind("Server could not save configuration file to disk - ", 0), 0u) << entries[0].Text;
  // The fixed part of the text is 51 characters long, so a size over 52 means that a reason of at
  // least two characters follows it.
  EXPECT_GT(entries[0].Text.size(), 52u);

  fs::remove(File() + ".tmp");
  // A plain file left under the temporary name, unlike the folder, must not stop a save; it is
  // replaced and gone afterwards.
  ov::test::WriteFile(File() + ".tmp", "a stale temporary file");
  ASSERT_TRUE(config_->AddUser("later", "1", 1, false, ""));
  EXPECT_FALSE(fs::exists(File() + ".tmp"));
  EXPECT_EQ(Bytes(ServerConfigBackupFileName(File())), before);
  const auto reread = MakeConfig();
  EXPECT_TRUE(reread->CheckLogin("later", "1"));
  // The refused user did not slip into the file along with the later, successful change.
  EXPECT_FALSE(reread->CheckLogin("lost", "1"));
}

TEST(ServerConfigFileBuffer, ReadsNeverPassTheEnd) {
  TOVDBConfigFileBuffer w;
  w.WriteText("abc");
  // One byte behind the text, so that the next read asks for more than there is.
  w.WriteBytes("\x07", 1);
  TOVDBConfigFileBuffer r(w.Data());
  std::string text;
  EXPECT_TRUE(r.ReadText(text));
  EXPECT_EQ(text, "abc");
  uint8_t bytes[4] = {0, 0, 0, 0};
  // A short read answers with the number of bytes it got, here 1 of 4, and at the end with 0.
  EXPECT_EQ(r.ReadBytes(bytes, 4), 1u);
  EXPECT_EQ(bytes[0], 7);
  EXPECT_EQ(r.ReadBytes(bytes, 4), 0u);

  // The length promises 10 bytes and 3 follow. ReadText then answers false, yet hands over the
  // "xyz" it found and uses up the buffer.
  const int32_t tooLong = 10;
  TOVDBConfigFileBuffer cut;
  cut.WriteBytes(&tooLong, 4);
  cut.WriteBytes("xyz", 3);
  TOVDBConfigFileBuffer r2(cut.Data());
  EXPECT_FALSE(r2.ReadText(text));
  EXPECT_EQ(text, "xyz");
  EXPECT_EQ(r2.Remaining(), 0u);
  // Two bytes are too few even for the 4-byte length; the text left from the read before must be
  // emptied.
  TOVDBConfigFileBuffer r3(std::vector<uint8_t>{1, 0});
  EXPECT_FALSE(r3.ReadText(text));
  EXPECT_EQ(text, "");
}

}  // namespace
}  // namespace ov::dbengine
