/*
 * Tests a registry that is kept as REGEDIT4 text in the configuration folder and shared between
 * objects and processes. A Registry object opens a key, changes values and saves when the key is
 * closed or the object is destroyed; many tests therefore write in an inner block and look at the
 * file or open a second object after it. Saves go through a temporary file beside the real one,
 * and tests make them fail by pointing that name at a full device. Keys under HKEY_LOCAL_MACHINE
 * are different: the last test finds them filled from the COM port map and closed to writing.
 */
#include "platform/registry.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/com_ports.h"
#include "tests/support/temp_dir.h"

namespace ov::platform {
namespace {

using test::ReadFile;
using test::WriteFile;

class RegistryTest : public test::TempEnvTest {
 protected:
  // Tests read this file to see what was saved, and overwrite it to play an edit made by hand.
  std::string UserFile() const { return configDir_ + "/HKEY_CURRENT_USER.reg"; }
};

TEST_F(RegistryTest, NamesAreCaseInsensitiveAndKeepTheirCase) {
  {
    Registry reg;
    ASSERT_TRUE(reg.OpenKey("\\Software\\Orvane\\Sub By CSID", true));
    reg.WriteString("Hardware ID", "first");
    reg.WriteString("hardware id", "second");  // the same value
    // The name starts with a byte outside ASCII and is looked up below as \xE4, so case folding
    // has to cover such letters too.
    reg.WriteInteger("\xC4nderung", 7);
  }
  Registry reg;
  ASSERT_TRUE(reg.OpenKeyReadOnly("\\SOFTWARE\\orvane\\Sub by CSID"));
  EXPECT_EQ(reg.ReadString("HARDWARE Id"), "second");
  EXPECT_EQ(reg.ReadInteger("\xE4NDERUNG"), 7);
  // The second write changed the data of \"Hardware ID\" but not its spelling, and added no
  // further name.
  EXPECT_EQ(reg.GetValueNames(), (std::vector<std::string>{"Hardware ID", "\xC4nderung"}));
  ASSERT_TRUE(reg.OpenKeyReadOnly("\\Software\\Orvane"));
  EXPECT_EQ(reg.GetKeyNames(), std::vector<std::string>{"Sub By CSID"});
}

TEST_F(RegistryTest, SubkeysInNameOrderValuesInCreationOrder) {
  Registry reg;
  ASSERT_TRUE(reg.OpenKey("\\Modems", true));
  for (const char* k : {"Modem 3", "modem 1", "Modem 2"}) ASSERT_TRUE(reg.CreateKey(k));
  for (const char* v : {"Zeta", "Alpha", "Mid"}) reg.WriteInteger(v, 1);
  // In plain byte order \"modem 1\" would come last, as small letters follow capitals; it comes
  // first because the order ignores case.
  EXPECT_EQ(reg.GetKeyNames(), (std::vector<std::string>{"modem 1", "Modem 2", "Modem 3"}));
  EXPECT_EQ(reg.GetValueNames(), (std::vector<std::string>{"Zeta", "Alpha", "Mid"}));
  EXPECT_TRUE(reg.HasSubKeys());
}

TEST_F(RegistryTest, TypedReadsAndWrites) {
  Registry reg;
  ASSERT_TRUE(reg.OpenKey("\\T", true));
  reg.WriteInteger("I", -5);
  reg.WriteBool("B", true);
  reg.WriteString("S", "");
  reg.WriteDateTime("D", 45000.25);
  uint8_t rec[52] = {1, 2, 3};
  reg.WriteBinaryData("R", rec, sizeof rec);

  EXPECT_EQ(reg.ReadInteger("I"), -5);
  EXPECT_TRUE(reg.ReadBool("B"));
  EXPECT_TRUE(reg.ValueExists("S"));
  EXPECT_EQ(reg.ReadString("S"), "");
  // An empty text still takes one byte, its closing zero.
  EXPECT_EQ(reg.GetDataSize("S"), 1);
  EXPECT_DOUBLE_EQ(reg.ReadDateTime("D"), 45000.25);
  EXPECT_EQ(reg.GetDataType("R"), RegDataType::Binary);
  EXPECT_EQ(reg.GetDataSize("R"), 52);
  // A size of -1 sets a missing value apart from an empty one; ReadString returns the same empty
  // text for both.
  EXPECT_EQ(reg.GetDataSize("missing"), -1);
  EXPECT_EQ(reg.ReadString("missing"), "");

  uint8_t big[64] = {};
  // The result is the number of bytes stored, 52, and not the 64 that the buffer could take.
  EXPECT_EQ(reg.ReadBinaryData("R", big, sizeof big), 52);
  EXPECT_EQ(big[2], 3);
  uint8_t small[8];
  // A buffer that is too small raises; the data is not cut to fit.
  EXPECT_THROW(reg.ReadBinaryData("R", small, sizeof small), RegistryError);
}

TEST_F(RegistryTest, WrongTypeAndMissingValuesRaise) {
  Registry reg;
  ASSERT_TRUE(reg.OpenKey("\\T", true));
  reg.WriteString("S", "12");
  reg.WriteInteger("I", 12);
  // Each row is one read that must raise. A missing integer belongs here because, unlike a missing
  // text, it has no neutral result.
  struct {
    const char* what;
    std::function<void()> read;
  } cases[] = {
      {"integer of a text", [&] { reg.ReadInteger("S"); }},
      {"text of an integer", [&] { reg.ReadString("I"); }},
      {"date of an integer", [&] { reg.ReadDateTime("I"); }},
      {"missing integer", [&] { reg.ReadInteger("none"); }},
  };
  for (auto& c : cases) {
    try {
      c.read();
      ADD_FAILURE() << c.what;
    } catch (const RegistryError& e) {
      EXPECT_NE(std::string(e.what()).find("Invalid data type for '"), std::string::npos) << c.what;
    }
  }
}

TEST_F(RegistryTest, ReadOnlyKeysRefuseWrites) {
  { Registry reg; ASSERT_TRUE(reg.OpenKey("\\T", true)); }
  Registry reg;
  ASSERT_TRUE(reg.OpenKeyReadOnly("\\T"));
  EXPECT_EQ(reg.CurrentAccess(), KEY_READ);
  EXPECT_THROW(reg.WriteInteger("X", 1), RegistryError);
  // Refusal takes two forms on a read-only key: writing raises, while deleting just returns false.
  EXPECT_FALSE(reg.DeleteValue("X"));
  EXPECT_FALSE(reg.OpenKeyReadOnly("\\Nope"));
  EXPECT_EQ(reg.CurrentPath(), "\\T");  // a failed open keeps the key that was open

  // The access given to the constructor also limits OpenKey, so even the create flag makes no key
  // here.
  Registry readOnly(KEY_READ);
  EXPECT_FALSE(readOnly.OpenKey("\\New", true));
  EXPECT_FALSE(readOnly.KeyExists("\\New"));
}

TEST_F(RegistryTest, RelativeAndAbsolutePaths) {
  Registry reg;
  ASSERT_TRUE(reg.OpenKey("\\Software\\A", true));
  // A path without a leading backslash starts at the open key: \"B\" below \\Software\\A becomes
  // \\Software\\A\\B. A leading backslash starts again at the root.
  ASSERT_TRUE(reg.OpenKey("B", true));
  EXPECT_EQ(reg.CurrentPath(), "\\Software\\A\\B");
  ASSERT_TRUE(reg.OpenKey("\\Software", false));
  EXPECT_EQ(reg.CurrentPath(), "\\Software");
  // KeyExists resolves a relative path in the same way, here from \\Software.
  EXPECT_TRUE(reg.KeyExists("A\\B"));
}

TEST_F(RegistryTest, DeleteKeyRemovesTheWholeTree) {
  Registry reg;
  ASSERT_TRUE(reg.OpenKey("\\Archives\\One\\Deep", true));
  reg.WriteInteger("x", 1);
  // Closing saves the key, so the file really contains \"One\" before the deletion.
  reg.CloseKey();
  EXPECT_TRUE(reg.DeleteKey("\\archives\\one"));
  EXPECT_FALSE(reg.KeyExists("\\Archives\\One\\Deep"));
  EXPECT_TRUE(reg.KeyExists("\\Archives"));
  EXPECT_FALSE(reg.DeleteKey("\\Archives\\One"));
  // The file is read without another CloseKey, so DeleteKey itself must have saved the change.
  EXPECT_EQ(ReadFile(UserFile()).find("One"), std::string::npos);
}

TEST_F(RegistryTest, FileIsRegedit4TextAndReadsBack) {
  {
    Registry reg;
    ASSERT_TRUE(reg.OpenKey("\\Software\\Orvane Software", true));
    reg.WriteString("Data Path", "C:\\fax \"3\"");
    reg.WriteInteger("Count", 10);
    uint8_t b[3] = {0x01, 0xAB, 0xFF};
    reg.WriteBinaryData("Bin", b, 3);
    reg.WriteString("Lines", "a\r\nb");
    reg.WriteString("Euro", "\x80");
  }
  std::string text = ReadFile(UserFile());
  // The exact text pins the format. A parent key gets its own section even without values, and
  // backslashes and quotes are escaped. The number 10 becomes 0000000a. A text with line breaks
  // cannot stand on one quoted line, so it is written as hex(1) with its closing zero byte. The
  // single byte \\x80 is written as the three UTF-8 bytes of the euro sign.
  EXPECT_EQ(text,
            "REGEDIT4\n\n"
            "[HKEY_CURRENT_USER\\Software]\n\n"
            "[HKEY_CURRENT_USER\\Software\\Orvane Software]\n"
            "\"Data Path\"=\"C:\\\\fax \\\"3\\\"\"\n"
            "\"Count\"=dword:0000000a\n"
            "\"Bin\"=hex:01,ab,ff\n"
            "\"Lines\"=hex(1):61,0d,0a,62,00\n"
            "\"Euro\"=\"\xE2\x82\xAC\"\n\n");

  // A file written by hand, with a continued binary line, reads back the same.
  WriteFile(UserFile(),
            "REGEDIT4\r\n\r\n[HKEY_CURRENT_USER\\X]\r\n\"Bin\"=hex:01,\\\r\n  02\r\n@=\"default\"\r\n");
  Registry reg;
  ASSERT_TRUE(reg.OpenKeyReadOnly("\\X"));
  // The backslash at the line end joins the next line on, and its indent is ignored, so both bytes
  // belong to one value.
  EXPECT_EQ(reg.ReadBinary("Bin"), (std::vector<uint8_t>{1, 2}));
  EXPECT_EQ(reg.ReadString(""), "default");
}

// A save far larger than the pieces it is written in: every value of every
// type, in several keys, reads back from the file; a save whose writes fail
// raises and leaves the file as it was.
TEST_F(RegistryTest, LargeSavesReadBackWholeAndFailedWritesRaise) {
  std::vector<uint8_t> blob(100000);
  // As 7 is odd, i * 7 modulo 256 runs through all 256 byte values before it repeats; for example
  // i = 37 gives 259, stored as 3.
  for (size_t i = 0; i < blob.size(); ++i) blob[i] = static_cast<uint8_t>(i * 7);
  auto name = [](int k, int i) { return "Key " + std::to_string(k) + " Value \xC4 " + std::to_string(i); };
  {
    Registry reg;
    for (int k = 0; k < 3; ++k) {
      ASSERT_TRUE(reg.OpenKey("\\Software\\Big\\K" + std::to_string(k), true));
      for (int i = 0; i < 3000; ++i) {
        if (i % 3 == 0) reg.WriteInteger(name(k, i), i * k);
        // Among these indexes odd and even alternate (1, 4, 7). The odd ones hold quotes and a
        // line break, the even ones a byte outside ASCII, so both ways of writing a text occur
        // many times.
        if (i % 3 == 1) reg.WriteString(name(k, i), i % 2 ? "text \"" + std::to_string(i) + "\"\r\n" : "\x80 plain");
        if (i % 3 == 2) reg.WriteBinaryData(name(k, i), &i, sizeof i);
      }
      reg.WriteBinaryData("Blob", blob.data(), static_cast<int>(blob.size()));
    }
  }
  const std::string saved = ReadFile(UserFile());
  // Guards the premise of the test. The three blobs alone take about 900,000 characters, at two
  // hex digits and a comma per byte.
  ASSERT_GT(saved.size(), 1000000u);
  WriteFile(UserFile(), saved);  // a hand edit: read from the file again
  Registry reg;
  for (int k = 0; k < 3; ++k) {
    ASSERT_TRUE(reg.OpenKeyReadOnly("\\Software\\Big\\K" + std::to_string(k)));
    // 3000 numbered values and the blob.
    ASSERT_EQ(reg.GetValueNames().size(), 3001u);
    for (int i = 0; i < 3000; ++i) {
      int back = -1;
      // The choice by i % 3 must match the one in the writing loop, since a read of the wrong type
      // raises.
      switch (i % 3) {
        case 0: ASSERT_EQ(reg.ReadInteger(name(k, i)), i * k); break;
        case 1: ASSERT_EQ(reg.ReadString(name(k, i)), i % 2 ? "text \"" + std::to_string(i) + "\"\r\n" : "\x80 plain"); break;
        default:
          ASSERT_EQ(reg.ReadBinaryData(name(k, i), &back, sizeof back), static_cast<int>(sizeof back));
          ASSERT_EQ(back, i);
      }
    }
    EXPECT_EQ(reg.ReadBinary("Blob"), blob);
  }

  // The temporary file is a full device: the first piece fails.
  std::filesystem::create_symlink("/dev/full", UserFile() + ".tmp");
  ASSERT_TRUE(reg.OpenKey("\\Software\\Big\\K0", false));
  reg.WriteInteger("One more", 1);
  // WriteInteger only changes the value in memory; the save, and so its error, comes with
  // CloseKey.
  EXPECT_THROW(reg.CloseKey(), RegistryError);
  EXPECT_EQ(ReadFile(UserFile()), saved);
}

TEST_F(RegistryTest, MalformedFileNamesTheLineAndIsNeverOverwritten) {
  const std::string bad = "REGEDIT4\n\n[HKEY_CURRENT_USER\\General]\n\"Count\"=dword:xyz\n";
  WriteFile(UserFile(), bad);
  Registry reg;
  try {
    reg.OpenKey("\\General", true);
    FAIL() << "no error";
  } catch (const RegistryError& e) {
    EXPECT_NE(std::string(e.what()).find("line 4"), std::string::npos) << e.what();
  }
  // A later change through the same object must fail as well; if it went through, its save would
  // replace the text that could not be read.
  EXPECT_THROW(reg.CreateKey("\\Other"), RegistryError);
  EXPECT_EQ(ReadFile(UserFile()), bad);
}

TEST_F(RegistryTest, FailedSavesOfObjectsThatGoAreCollectedForOneReport) {
  { Registry(KEY_ALL_ACCESS).CreateKey("\\Software\\Kept"); }
  const std::string before = ReadFile(UserFile());
  std::filesystem::create_symlink("/dev/full", UserFile() + ".tmp");
  // The object is destroyed when the lambda returns, so the save fails in its destructor. No
  // exception reaches the caller from there, which leaves the collector or stderr as the only
  // places to see the failure.
  auto changeAndGo = [](const char* key) {
    Registry reg;
    ASSERT_TRUE(reg.OpenKey(key, true));
    reg.WriteInteger("Value", 1);
  };
  EXPECT_EQ(RegistrySaveFailures::Current(), nullptr);
  {
    RegistrySaveFailures failures;
    EXPECT_EQ(RegistrySaveFailures::Current(), &failures);
    testing::internal::CaptureStderr();
    changeAndGo("\\Software\\A");
    {
      // The newest collector takes over while it lives, so the failure for B is counted here and
      // not in the outer one.
      RegistrySaveFailures inner;
      changeAndGo("\\Software\\B");
      EXPECT_EQ(inner.Count(), 1);
    }
    changeAndGo("\\Software\\C");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "") << "each failure wrote a line";
    // A and C; the outer collector became current again when the inner one went.
    EXPECT_EQ(failures.Count(), 2);
    EXPECT_EQ(failures.Folder(), configDir_);
    // Each write to /dev/full fails with ENOSPC, so that is the reason reported.
    EXPECT_EQ(failures.Reason(), std::strerror(ENOSPC));
    // One the caller caught itself counts the same.
    Registry reg;
    ASSERT_TRUE(reg.OpenKey("\\Software\\D", true));
    try {
      reg.CloseKey();
      FAIL() << "the save did not fail";
    } catch (const RegistryError& e) {
      // An exception that the caller caught does not reach the collector by itself and has to be
      // added by hand.
      failures.Add(e);
    }
    EXPECT_EQ(failures.Count(), 3);
  }
  EXPECT_EQ(RegistrySaveFailures::Current(), nullptr);
  // Without a collector a failure is a line of its own.
  testing::internal::CaptureStderr();
  changeAndGo("\\Software\\E");
  EXPECT_NE(testing::internal::GetCapturedStderr().find("registry: changes not saved: Cannot write"), std::string::npos);
  // None of the failed saves, collected or not, touched the real file.
  EXPECT_EQ(ReadFile(UserFile()), before);
}

// Runs `body` in a child process and returns its exit status.
template <class Fn>
int InChild(Fn body) {
  pid_t pid = ::fork();
  if (pid == 0) {
    int rc = 0;
    try {
      // Registry objects inside the body are destroyed, and so saved, when it returns. This has to
      // happen before _exit, which runs no destructors and keeps the child from going on with the
      // parent's tests.
      body();
    } catch (...) {
      rc = 3;  // the parent sees the failure in the exit status
    }
    ::_exit(rc);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  // This is the raw status from waitpid, so callers have to take it apart with WIFEXITED and
  // WEXITSTATUS.
  return status;
}

TEST_F(RegistryTest, ChangesOfAnotherProcessAreSeen) {
  Registry reg;
  ASSERT_TRUE(reg.OpenKey("\\General", true));
  reg.WriteInteger("Mine", 1);
  // The save must be done before the fork, because the child opens the key without the create flag
  // and throws if it is not there.
  reg.CloseKey();
  int status = InChild([] {
    Registry child;
    if (!child.OpenKey("\\General", false)) throw 1;
    child.WriteString("Theirs", "from child");
  });
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  ASSERT_TRUE(reg.OpenKeyReadOnly("\\General"));
  EXPECT_EQ(reg.ReadString("Theirs"), "from child");
  // The child's save added its value and kept the one that was already in the file.
  EXPECT_EQ(reg.ReadInteger("Mine"), 1);
}

// A key kept open sees another process's save at its next read, and an edit
// made without the store (same size, no save counter) is found when a key
// is opened, by the file's stamp. Deleting and re-creating a value moves it
// to the end of the creation order.
TEST_F(RegistryTest, AnOpenKeySeesOtherSavesAndOpeningSeesHandEdits) {
  Registry reg;
  ASSERT_TRUE(reg.OpenKey("\\General", true));
  reg.WriteInteger("A", 1);
  reg.WriteInteger("B", 2);
  reg.CloseKey();
  ASSERT_TRUE(reg.OpenKey("\\General", false));
  // Reads the value once before the child changes it, so the 7 seen later must come from a fresh
  // look at the file.
  ASSERT_EQ(reg.ReadInteger("A"), 1);
  int status = InChild([] {
    Registry child;
    if (!child.OpenKey("\\General", false)) throw 1;
    child.WriteInteger("A", 7);
  });
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(reg.ReadInteger("A"), 7) << "the key stayed open";

  std::string text = ReadFile(UserFile());
  const size_t at = text.find("dword:00000007");
  ASSERT_NE(at, std::string::npos);
  // Both texts are 14 characters long, so the file keeps its size and a comparison of sizes alone
  // would miss the edit.
  text.replace(at, 14, "dword:00000009");
  WriteFile(UserFile(), text);
  ASSERT_TRUE(reg.OpenKey("\\General", false));
  EXPECT_EQ(reg.ReadInteger("A"), 9);

  // The name matches \"A\" without regard to case. The write that follows creates a new value,
  // which therefore takes the new spelling and the last place.
  ASSERT_TRUE(reg.DeleteValue("a"));
  reg.WriteInteger("a", 3);
  EXPECT_EQ(reg.GetValueNames(), (std::vector<std::string>{"B", "a"}));
  EXPECT_FALSE(reg.DeleteValue("C"));
}

TEST_F(RegistryTest, TwoProcessesWritingAtOnceLoseNothing) {
  constexpr int kValues = 40;
  auto writer = [](const char* key) {
    return [key] {
      for (int i = 0; i < kValues; ++i) {
        // A new object in each round means 40 separate saves per process, interleaved with those
        // of the other. A save that wrote back an old view of the file would drop the other
        // process's values.
        Registry r;
        if (!r.OpenKey(std::string("\\Concurrent\\") + key, true)) throw 1;
        r.WriteInteger("v" + std::to_string(i), i);
      }
    };
  };
  pid_t a = ::fork();
  if (a == 0) { writer("A")(); ::_exit(0); }
  pid_t b = ::fork();
  if (b == 0) { writer("B")(); ::_exit(0); }
  int sa = 0, sb = 0;
  ::waitpid(a, &sa, 0);
  ::waitpid(b, &sb, 0);
  ASSERT_TRUE(WIFEXITED(sa) && WEXITSTATUS(sa) == 0);
  ASSERT_TRUE(WIFEXITED(sb) && WEXITSTATUS(sb) == 0);
  Registry reg(KEY_READ);
  for (const char* key : {"A", "B"}) {
    ASSERT_TRUE(reg.OpenKeyReadOnly(std::string("\\Concurrent\\") + key));
    // Every value from v0 to v39 must have survived, so a single lost save shows in the count.
    EXPECT_EQ(reg.GetValueNames().size(), static_cast<size_t>(kValues)) << key;
    EXPECT_EQ(reg.ReadInteger("v39"), 39);
  }
}

TEST_F(RegistryTest, AWriterKilledInTheMiddleLeavesAWholeFile) {
  const std::string big(300000, 'x');
  // The wait before the kill grows from 2 ms in round 0 to 35 ms in round 11, so that the kill
  // falls at different points of the writer's work.
  for (int round = 0; round < 12; ++round) {
    pid_t pid = ::fork();
    if (pid == 0) {
      // The loop has no end of its own; only SIGKILL stops it, so no destructor or cleanup runs at
      // that moment.
      for (int i = 0;; ++i) {
        Registry r;
        r.OpenKey("\\Big", true);
        r.WriteString("Payload", big);
        r.WriteInteger("Round", i);
      }
    }
    ::usleep(2000 + round * 3000);
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    Registry reg(KEY_READ);
    if (!reg.OpenKeyReadOnly("\\Big")) continue;  // killed before the first save
    // The payload must be whole whichever save was the last to finish; a file cut off in the
    // middle would give a shorter text or an error.
    EXPECT_EQ(reg.ReadString("Payload"), big) << "round " << round;
    EXPECT_GE(reg.ReadInteger("Round"), 0);
  }
}

TEST_F(RegistryTest, HardwareKeysComeFromTheComPortMap) {
  std::string dev = tmp_ / "fake-tty";
  WriteFile(dev, "");
  MapComPort(7, dev);
  EXPECT_EQ(ComPortDevice(7), dev);
  // A port that is not mapped falls back to the serial device numbered one lower, so COM2 is
  // ttyS1.
  EXPECT_EQ(ComPortDevice(2), "/dev/ttyS1");

  Registry reg(KEY_READ);
  // Without this call the object works on HKEY_CURRENT_USER, as in the tests above.
  reg.SetRootKey(HKEY_LOCAL_MACHINE);
  ASSERT_TRUE(reg.OpenKeyReadOnly("\\HARDWARE\\DEVICEMAP\\SERIALCOMM"));
  // The device path is the value's name and the COM name its data.
  EXPECT_EQ(reg.ReadString(dev), "COM7");

  const std::string cls = "\\SYSTEM\\CurrentControlSet\\Control\\Class\\{4D36E96D-E325-11CE-BFC1-08002BE10318}";
  ASSERT_TRUE(reg.OpenKeyReadOnly(cls));
  EXPECT_EQ(reg.ReadString("Class"), "Modem");
  bool found = false;
  // The names of the subkeys are not assumed, so each one is opened until the entry attached to
  // COM7 turns up.
  for (const auto& inst : reg.GetKeyNames()) {
    Registry sub(KEY_READ);
    sub.SetRootKey(HKEY_LOCAL_MACHINE);
    ASSERT_TRUE(sub.OpenKeyReadOnly(cls + "\\" + inst));
    if (sub.ReadString("AttachedTo") == "COM7") {
      found = true;
      EXPECT_EQ(sub.ReadString("FriendlyName"), "Modem on COM7");
    }
  }
  EXPECT_TRUE(found);

  Registry writer;
  writer.SetRootKey(HKEY_LOCAL_MACHINE);
  // The refusal comes from the key itself: this object has full access and does not ask to create
  // anything.
  EXPECT_FALSE(writer.OpenKey("\\HARDWARE\\DEVICEMAP\\SERIALCOMM", false));
  EXPECT_FALSE(writer.DeleteKey("\\HARDWARE\\DEVICEMAP"));

  MapComPort(7, "");
  // Port 7 is back at its fallback, 7 - 1 = 6.
  EXPECT_EQ(ComPortDevice(7), "/dev/ttyS6");
}

}  // namespace
}  // namespace ov::platform
