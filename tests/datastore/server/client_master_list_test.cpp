// The client master list built from the clients table and the registry:
// the edge cases of the build as a table over a temporary registry, then
// the questions the job manager asks of it.
#include "datastore/server/client_master_list.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "datastore/tables/clients_table.h"
#include "foundation/settings/client_privileges.h"
#include "platform/format.h"
#include "platform/registry.h"
#include "tests/datastore/datastore_support.h"
#include "tests/support/test_thread.h"

namespace ov::datastore {
namespace {

using foundation::StringList;

std::string ClientKey(const std::string& client) { return test::Key("Network Clients\\" + client); }

// Writes the record's bytes padded with zeros to the given size. The default of 52 is the size the
// build accepts; 53 adds one zero byte and makes the value too long for its record.
void PutPrivileges(const std::string& client, int modem, uint8_t set, int size = 52) {
  foundation::TClientPrivilegeRecord record;
  record.SetClientName(client);
  record.ModemNumber = modem;
  record.Privileges = set;
  const auto bytes = foundation::ClientPrivilegesToBytes(record);
  std::vector<uint8_t> value(bytes.begin(), bytes.end());
  value.resize(static_cast<size_t>(size), 0);
  platform::Registry reg;
  ASSERT_TRUE(reg.OpenKey(ClientKey(client) + "\\" + platform::Format("Modem %d", {modem}), true));
  reg.WriteBinaryData("Privileges", value.data(), size);
}

// Makes the modem's subkey without a Privileges value, which the build must tell apart from a
// modem that has no subkey at all.
void PutModemKey(const std::string& client, int modem) {
  test::MakeKey(ClientKey(client) + "\\" + platform::Format("Modem %d", {modem}));
}

// The entries as "name modem priority privileges" (in hex).
std::vector<std::string> Entries() {
  std::vector<std::string> out;
  // The list is its own lock. It is held for the whole walk, as the records are read through
  // references into the list and not copied first.
  std::lock_guard guard(*foundation::ClientMasterList);
  for (const auto& item : foundation::ClientMasterList->Items()) {
    const auto& e = dynamic_cast<const TClientMasterRecord&>(*item);
    out.push_back(platform::Format("%s %d %d %.2x", {e.ClientName, e.ModemNumber, e.Priority,
                                                       static_cast<int>(e.Privileges)}));
  }
  return out;
}

// The master list is a global pointer that the class under test works on, so each test gets a new,
// empty list and gives it up again afterwards.
class ClientMasterListTest : public test::DataStoreTest {
 protected:
  void SetUp() override {
    DataStoreTest::SetUp();
    foundation::ClientMasterList = std::make_unique<foundation::TThreadList<foundation::TOwnedRecord>>();
    TClientsTableClass::CreateTable();
  }
  void TearDown() override {
    foundation::ClientMasterList.reset();
    DataStoreTest::TearDown();
  }
  // The order matters: the clients table is first brought in line with the registry, and the build
  // then takes the clients from that table. Without the sync, a client just put into the registry
  // would be missing from the list.
  static void BuildFromRegistry() {
    TClientsTableClass::SyncFromRegistry();
    TClientMasterListClass::Build();
  }
};

// One registry layout and the list it must give; configure runs after the loop has emptied the
// client and modem keys, so it states everything its case depends on.
struct BuildCase {
  const char* name;
  std::function<void()> configure;
  std::vector<std::string> entries;
};

TEST_F(ClientMasterListTest, BuildGivesAModemZeroEntryAndOneEntryPerConfiguredModem) {
  const std::vector<BuildCase> cases = {
      {"two modems, privileges on both",
       [] {
         // The Priority value belongs to the client, so 5 appears in all three entries, while the
         // privileges are read per modem. Modem 0 has no subkey of its own and gets the full set,
         // 3F.
         test::PutInt("Modems", "Modems Configured", 2);
         test::PutInt("Network Clients\\ws1", "Priority", 5);
         PutPrivileges("ws1", 1, 0x3F);
         PutPrivileges("ws1", 2, 0x3C);
       },
       {"ws1 0 5 3F", "ws1 1 5 3F", "ws1 2 5 3C"}},
      {"no modems configured: only the modem-0 entries",
       [] {
         PutPrivileges("ws1", 1, 0x01);
         test::MakeKey(ClientKey("ws2"));
       },
       {"ws1 0 1 3F", "ws2 0 1 3F"}},
      {"only modems that have a subkey; none beyond the count",
       [] {
         // With a count of 3, modems 1 to 3 are looked at. Only 2 has a subkey there, and modem 4
         // lies beyond the count although its subkey exists.
         test::PutInt("Modems", "Modems Configured", 3);
         PutPrivileges("ws1", 2, 0x02);
         PutPrivileges("ws1", 4, 0x02);
       },
       {"ws1 0 1 3F", "ws1 2 1 02"}},
      {"no Priority value, or one that cannot be read, is 1",
       [] {
         test::PutInt("Modems", "Modems Configured", 1);
         PutPrivileges("a", 1, 0x02);
         // The value is text where a number is expected, so the build falls back to 1. Client b
         // also has no modem subkey and therefore gets just its modem-0 entry.
         test::Put("Network Clients\\b", "Priority", "high");
       },
       {"a 0 1 3F", "a 1 1 02", "b 0 1 3F"}},
      {"a modem without Privileges has every privilege",
       [] {
         test::PutInt("Modems", "Modems Configured", 1);
         PutModemKey("ws1", 1);
       },
       {"ws1 0 1 3F", "ws1 1 1 3F"}},
      {"online-service mode: modem 0 only, priority 1",
       [] {
         // The settings below would give priority 9 and an entry for modem 1 with no privileges;
         // in this mode neither may show in the result.
         test::PutInt("General", "Use iFax", 1);
         test::PutInt("Modems", "Modems Configured", 2);
         test::PutInt("Network Clients\\ws1", "Priority", 9);
         PutPrivileges("ws1", 1, 0x00);
       },
       {"ws1 0 1 3F"}},
      {"no clients: an empty list", [] { test::PutInt("Modems", "Modems Configured", 2); }, {}},
  };
  // All cases run within one set-up, so the table and the list still hold the previous case's
  // clients when the next begins. The last case, which expects an empty list, also shows that a
  // rebuild removes them.
  for (const BuildCase& c : cases) {
    SCOPED_TRACE(c.name);
    {
      platform::Registry reg;
      reg.DeleteKey(test::Key("Network Clients"));
      reg.DeleteKey(test::Key("Modems"));
    }
    // This switch lies under General, which the deletions above do not touch. Left at 1 by the
    // online-service case, it would carry over into the one after it.
    test::PutInt("General", "Use iFax", 0);
    c.configure();
    BuildFromRegistry();
    EXPECT_EQ(Entries(), c.entries);
  }
}

TEST_F(ClientMasterListTest, APrivilegesValueLongerThanItsRecordRaises) {
  test::PutInt("Modems", "Modems Configured", 1);
  // One byte more than the 52 of the record.
  PutPrivileges("ws1", 1, 0x3F, 53);
  TClientsTableClass::SyncFromRegistry();
  // The modem-0 entry needs no Privileges value and is added before modem 1's is read, so it is
  // already in the list when the exception leaves the build.
  EXPECT_THROW(TClientMasterListClass::Build(), platform::RegistryError);
  EXPECT_EQ(Entries(), std::vector<std::string>{"ws1 0 1 3F"});  // what came before stays
}

TEST_F(ClientMasterListTest, AnEntryWithoutModemNumberIsRefused) {
  TClientMasterRecord entry;
  entry.ClientName = "ws1";
  // Caught by hand, since EXPECT_THROW would check the type of the exception but not its text.
  try {
    TClientMasterListClass::Add(entry);
    ADD_FAILURE() << "no exception";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "ModemNumber has not been assigned");
  }
  EXPECT_EQ(Entries(), std::vector<std::string>{});
}

TEST_F(ClientMasterListTest, TheJobManagersQuestions) {
  test::PutInt("Modems", "Modems Configured", 3);
  test::PutInt("Network Clients\\ws1", "Priority", 7);
  PutPrivileges("ws1", 1, 0x02);  // Can Send
  // 0x3C is binary 111100: the two lowest bits, 0x01 for Administrator and 0x02 for Can Send, are
  // clear. Either one alone is enough to send, as modems 1 and 3 show.
  PutPrivileges("ws1", 2, 0x3C);  // neither Administrator nor Can Send
  PutPrivileges("ws1", 3, 0x01);  // Administrator
  test::MakeKey(ClientKey("reception"));
  BuildFromRegistry();

  // Configured in lower case, asked with the submitter's capitals.
  EXPECT_TRUE(TClientMasterListClass::IsEnabledClient("WS1"));
  EXPECT_EQ(TClientMasterListClass::PriorityOf("WS1"), 7);
  EXPECT_FALSE(TClientMasterListClass::IsEnabledClient("WS9"));
  // An unknown client gets the same priority as one without a Priority value, so a caller cannot
  // tell the two apart by this answer and has to ask IsEnabledClient.
  EXPECT_EQ(TClientMasterListClass::PriorityOf("WS9"), 1);
  // Modem 0 is open to every client in the list but not to the unknown WS9. Modem 4 is beyond the
  // count, and reception has no subkey for modem 1, so both are refused for want of an entry.
  const struct {
    const char* client;
    int modem;
    bool may;
  } sends[] = {{"WS1", 0, true},       {"WS1", 1, true},       {"WS1", 2, false}, {"WS1", 3, true},
               {"WS1", 4, false},      {"RECEPTION", 0, true}, {"RECEPTION", 1, false}, {"WS9", 0, false}};
  for (const auto& s : sends)
    EXPECT_EQ(TClientMasterListClass::MaySendOnModem(s.client, s.modem), s.may) << s.client << " " << s.modem;

  StringList names;
  TClientMasterListClass::GetClientNames(names);
  // The names come one per entry, not one per client: ws1 appears four times, for modem 0 and
  // modems 1 to 3.
  EXPECT_EQ(names, (StringList{"reception", "ws1", "ws1", "ws1", "ws1"}));
  TClientMasterListClass::Clear();
  EXPECT_FALSE(TClientMasterListClass::IsEnabledClient("WS1"));
  EXPECT_EQ(Entries(), std::vector<std::string>{});
}

// The job manager asks while the main thread rebuilds the list: every
// answer is one of a whole list's, never of a half-made entry.
TEST(ClientMasterListThreads, QuestionsDuringARebuildSeeWholeEntries) {
  // This test does not use the fixture, so it makes the global list itself and must release it at
  // the end, after the asking thread has stopped using it.
  foundation::ClientMasterList = std::make_unique<foundation::TThreadList<foundation::TOwnedRecord>>();
  std::atomic<bool> done{false};
  std::atomic<int> wrong{0};
  {
    test::TestThread asker([&] {
      while (!done) {
        const int32_t priority = TClientMasterListClass::PriorityOf("WS1");
        // Between Clear and the first Add the client is unknown and the answer is 1; once an entry
        // is in, it is 7. Any other number would come from a record still being filled.
        if (priority != 1 && priority != 7) ++wrong;
        // Modem 2 is added with 0x3C, which does not allow sending, and before that it has no
        // entry. The answer is therefore false at every moment of the rebuild.
        if (TClientMasterListClass::MaySendOnModem("ws1", 2)) ++wrong;
        StringList names;
        TClientMasterListClass::GetClientNames(names);
        for (const std::string& n : names)
          if (n != "ws1") ++wrong;
        (void)TClientMasterListClass::IsEnabledClient("ws1");
      }
    });
    for (int round = 0; round < 300; ++round) {
      TClientMasterListClass::Clear();
      for (int modem = 0; modem <= 2; ++modem) {
        TClientMasterRecord entry;
        entry.ClientName = "ws1";
        entry.ModemNumber = modem;
        entry.Priority = 7;
        entry.Privileges = modem == 2 ? 0x3C : 0x3F;
        TClientMasterListClass::Add(entry);
      }
    }
    // The asking loop ends only on this flag, so it has to be set before the thread object goes
    // out of scope.
    done = true;
  }
  EXPECT_EQ(wrong, 0);
  foundation::ClientMasterList.reset();
}

}  // namespace
}  // namespace ov::datastore
