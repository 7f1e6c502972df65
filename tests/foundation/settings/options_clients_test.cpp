/*
 * Checks network clients and their per-modem privileges, from the byte layout of one record up to
 * loading and saving the whole options object. Privileges live in a key for each client and modem;
 * a load fills in missing records and removes those of vanished modems. A save makes the stored
 * client keys match Client_List, so whatever the list lacks is deleted. The tests read raw bytes
 * beside the public calls to show what was really stored.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "foundation/settings/client_privileges.h"
#include "foundation/settings/options.h"
#include "platform/registry.h"
#include "tests/foundation/options_fixture.h"

namespace ov::foundation {
namespace {

using test::Key;
using test::Put;
using test::PutInt;
using test::Stored;
using test::SubKeys;

class ClientsTest : public test::SettingsTest {};

// Gives an empty vector for a missing key and for a value that isn't binary, so tests check the
// size before they index into it.
std::vector<uint8_t> PrivilegeBytes(const std::string& client, int modem) {
  platform::Registry reg;
  if (!reg.OpenKeyReadOnly(Key("Network Clients\\" + client + "\\Modem " + std::to_string(modem)))) return {};
  return reg.GetDataType("Privileges") == platform::RegDataType::Binary ? reg.ReadBinary("Privileges")
                                                                         : std::vector<uint8_t>{};
}

// Bypasses the options code, which lets a test store a record of the wrong size.
void PutPrivilegeBytes(const std::string& client, int modem, const std::vector<uint8_t>& bytes) {
  platform::Registry reg;
  ASSERT_TRUE(reg.OpenKey(Key("Network Clients\\" + client + "\\Modem " + std::to_string(modem)), true));
  reg.WriteBinaryData("Privileges", bytes.data(), static_cast<int>(bytes.size()));
}

// The record takes 52 bytes: a length byte, 40 bytes of name, zero filling up to 43, the modem
// number from 44, the privileges at 48 and zeros to the end. Stored data depends on these offsets.
TEST(ClientPrivilegeRecordTest, BytesAndBack) {
  TClientPrivilegeRecord r;
  r.SetClientName("FRONT DESK");
  // Four different bytes reveal the byte order: 0x04 at offset 44 and 0x01 at 47, so the lowest
  // byte comes first.
  r.ModemNumber = 0x01020304;
  // 0x82 masked to the low six bits leaves 0x02, which is the value expected after the round trip
  // too.
  r.Privileges = 0x02 | 0x80;  // bits 6 and 7 are never stored
  const auto b = ClientPrivilegesToBytes(r);
  EXPECT_EQ(b[0], 10);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(&b[1]), 10), "FRONT DESK");
  for (size_t i = 11; i < 44; ++i) EXPECT_EQ(b[i], 0) << i;
  EXPECT_EQ(b[44], 0x04);
  EXPECT_EQ(b[47], 0x01);
  EXPECT_EQ(b[48], 0x02);
  for (size_t i = 49; i < 52; ++i) EXPECT_EQ(b[i], 0) << i;
  const TClientPrivilegeRecord back = ClientPrivilegesFromBytes(b);
  EXPECT_EQ(back.ClientName(), "FRONT DESK");
  EXPECT_EQ(back.ModemNumber, 0x01020304);
  EXPECT_EQ(back.Privileges, 0x02);
  TClientPrivilegeBytes bad{};
  // The length byte comes from storage and can exceed the field. Capping it at 40 keeps the read
  // inside the name.
  bad[0] = 200;  // a length beyond the field reads as 40
  EXPECT_EQ(ClientPrivilegesFromBytes(bad).ClientName().size(), 40u);
}

TEST_F(ClientsTest, NewClientsAndModemsGetEveryPrivilegeAndStoredOnesStay) {
  InstallModems(3);
  test::MakeKey(Key("Network Clients\\PC1"));
  test::MakeKey(Key("Network Clients\\PC2"));
  auto o = Loaded();
  ASSERT_EQ(o->Modem_List.size(), 3u);
  EXPECT_EQ(o->Client_List, (StringList{"PC1", "PC2"}));
  for (const char* client : {"PC1", "PC2"})
    for (int n = 1; n <= 3; ++n) {
      SCOPED_TRACE(std::string(client) + " modem " + std::to_string(n));
      const auto b = PrivilegeBytes(client, n);
      ASSERT_EQ(b.size(), 52u);
      // All six stored privilege bits are set, since nobody has yet restricted this client on this
      // modem.
      EXPECT_EQ(b[48], 0x3F);
      int32_t number = 0;
      // The number is copied from its offset in host byte order, which matches the stored
      // low-byte-first order on a little-endian machine.
      std::memcpy(&number, &b[44], 4);
      EXPECT_EQ(number, n);
      EXPECT_EQ(b[0], 3);
    }
  // Only "Can Send", stored by the dialog: kept through any number of loads.
  TClientPrivilegeRecord r;
  r.SetClientName("PC1");
  r.ModemNumber = 2;
  r.Privileges = 0x02;
  TOptions::WriteClientPrivileges(r, true);
  // Loading is what fills in full privileges, so two loads in a row show that it leaves an
  // existing 0x02 alone.
  o->LoadAllOptions(false);
  o->LoadAllOptions(false);
  EXPECT_EQ(PrivilegeBytes("PC1", 2)[48], 0x02);
  auto read = TOptions::ReadClientPrivileges("PC1", 2);
  ASSERT_NE(read, nullptr);
  EXPECT_EQ(read->Privileges, 0x02);
  EXPECT_EQ(read->ClientName(), "PC1");
  r.Privileges = 0x01;
  TOptions::WriteClientPrivileges(r, false);  // without overwrite an existing record stays
  EXPECT_EQ(PrivilegeBytes("PC1", 2)[48], 0x02);

  // A modem key that went takes every client's key for it along.
  {
    platform::Registry reg;
    reg.DeleteKey(Key("Modems\\Modem 3"));
  }
  o->LoadAllOptions(false);
  EXPECT_EQ(SubKeys(Key("Network Clients\\PC1")), (StringList{"Modem 1", "Modem 2"}));
  EXPECT_EQ(SubKeys(Key("Network Clients\\PC2")), (StringList{"Modem 1", "Modem 2"}));
}

TEST_F(ClientsTest, PrivilegeReadsOfMissingAndUnusableValues) {
  // Null means there is no key for this client and modem. A key without a usable value gives a
  // zeroed record instead, whose modem number is 0 and not the one asked for.
  EXPECT_EQ(TOptions::ReadClientPrivileges("PC9", 1), nullptr);
  test::MakeKey(Key("Network Clients\\PC9"));
  EXPECT_EQ(TOptions::ReadClientPrivileges("PC9", 1), nullptr);
  test::MakeKey(Key("Network Clients\\PC9\\Modem 1"));
  auto zero = TOptions::ReadClientPrivileges("PC9", 1);
  ASSERT_NE(zero, nullptr);
  EXPECT_EQ(zero->Privileges, 0);
  EXPECT_EQ(zero->ModemNumber, 0);

  // Two kinds of unusable value: binary of 60 bytes instead of 52, and text. Both must read as no
  // privileges at all, although every byte of the first is 0x3F.
  PutPrivilegeBytes("PC9", 2, std::vector<uint8_t>(60, 0x3F));
  Put("Network Clients\\PC9\\Modem 3", "Privileges", "all");
  for (int n : {2, 3}) {
    auto r = TOptions::ReadClientPrivileges("PC9", n);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->Privileges, 0) << n;
  }
  // The unusable values are reported once each but not overwritten, so the stored data remains for
  // someone to inspect.
  EXPECT_EQ(PrivilegeBytes("PC9", 2).size(), 60u);
  EXPECT_EQ(Stored(Key("Network Clients\\PC9\\Modem 3"), "Privileges"), "all");
  EXPECT_EQ(hub_->Count("Network Clients\\PC9\\Modem 2 \"Privileges\" has the wrong type"), 1);
  EXPECT_EQ(hub_->Count("Network Clients\\PC9\\Modem 3 \"Privileges\" has the wrong type"), 1);
}

TEST_F(ClientsTest, ARemovedClientLosesItsKeysAtTheNextSave) {
  InstallModems(1);
  test::MakeKey(Key("Network Clients\\PC1"));
  test::MakeKey(Key("Network Clients\\PC2"));
  Put("Network Client Notifications\\PC2\\b@example.org", "Name", "Bob");
  Put("Network Client Notifications\\PC1\\a@example.org", "Name", "Ann");
  Put("Network Client Notifications\\PC3\\c@example.org", "Name", "Cid");  // not a client
  auto o = Loaded();
  ASSERT_EQ(o->ClientNotify_List.size(), 3u);  // loaded whether listed or not
  EXPECT_EQ(o->Client_PriorityList.size(), 2u);
  // The priority was never stored; the load assigned the default and wrote it back.
  EXPECT_EQ(Stored(Key("Network Clients\\PC1"), "Priority"), "1");
  // PC2 was stored first, yet entry 0 belongs to PC1: the list follows key order, not the order of
  // writing.
  const auto& a = o->ClientNotify_List[0].Options[0];
  EXPECT_EQ(a.Name, "Ann");
  EXPECT_TRUE(a.Notify && a.Attach && a.UsePDF);
  EXPECT_FALSE(a.ZipAttachment || a.Option5 || a.FailuresOnlyIncoming);
  EXPECT_EQ(Stored(Key("Network Client Notifications\\PC1\\a@example.org"), "Use PDF"), "1");

  // Dropping PC2 from the list removes both its client key and its notifications. The PC3
  // notifications go too, as PC3 is no client.
  o->Client_List = {"PC1"};
  o->SaveAllOptions();
  EXPECT_EQ(SubKeys(Key("Network Clients")), StringList{"PC1"});
  EXPECT_EQ(SubKeys(Key("Network Client Notifications")), StringList{"PC1"});

  o->Client_List.clear();
  o->SaveAllOptions();
  // A second object loads the emptied store and saves again, to show that an empty client list
  // survives the round trip and brings no client back.
  auto other = Loaded();
  EXPECT_TRUE(other->Client_List.empty());
  other->SaveAllOptions();
  EXPECT_EQ(SubKeys(Key("Network Clients")), StringList{});
}

TEST_F(ClientsTest, ALongClientNameIsFiledUnderItsFirstFortyCharacters) {
  InstallModems(1);
  const std::string name(41, 'N');
  test::MakeKey(Key("Network Clients\\" + name));
  auto o = Loaded();
  const std::string cut(40, 'N');
  // The name field holds 40 characters, so the record for a 41-character client is filed under the
  // shortened name, and the full key gets no modem keys.
  const auto b = PrivilegeBytes(cut, 1);
  ASSERT_EQ(b.size(), 52u);
  EXPECT_EQ(b[0], 40);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(&b[1]), 40), cut);
  EXPECT_EQ(SubKeys(Key("Network Clients\\" + name)), StringList{});
}

TEST_F(ClientsTest, SaveNetworkClientsWritesNothingWithoutItsKey) {
  auto o = NewOptions();
  o->Client_List = {"PC1"};
  // The save doesn't create the parent key. Without it the listed client is not stored, and the
  // same call works once the key exists.
  o->SaveNetworkClients();
  EXPECT_EQ(SubKeys(Key("Network Clients")), StringList{"<no key>"});
  test::MakeKey(Key("Network Clients"));
  o->SaveNetworkClients();
  EXPECT_EQ(SubKeys(Key("Network Clients")), StringList{"PC1"});
}

}  // namespace
}  // namespace ov::foundation
