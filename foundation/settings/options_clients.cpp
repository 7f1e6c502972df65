// The settings object's network clients: their names, job priorities,
// e-mail notifications and per-modem privileges.
//
// Registry layout:
//   Network Clients\<client>              "Priority"
//   Network Clients\<client>\Modem <n>    "Privileges" (client_privileges.h)
//   Network Client Notifications          the four subject and template values
//   Network Client Notifications\<client>\<e-mail address>   the option values
#include <algorithm>

#include "foundation/settings/options.h"
#include "foundation/settings/registry_utils.h"
#include "foundation/settings/settings_reader.h"
#include "foundation/settings/settings_records.h"
#include "foundation/utils/list_utils.h"

namespace ov::foundation {

namespace {

using platform::Registry;

// Paths relative to the settings root; SettingsKey makes the full key. The two with %s go to
// TSettingsReader with the markers unfilled, while the keys really opened are built by joining
// strings.
constexpr const char* kClients = "Network Clients";
constexpr const char* kNotifications = "Network Client Notifications";
constexpr const char* kClientSection = "Network Clients\\%s";
constexpr const char* kNotifySection = "Network Client Notifications\\%s\\%s";

std::string ClientKey(std::string_view client) { return SettingsKey(std::string(kClients) + "\\" + std::string(client)); }

// The membership test shared by SaveClientPriorities and SaveClientNotifications, so both agree on
// which clients still count.
bool Listed(const StringList& clients, std::string_view client) { return ListContainsText(clients, client, true); }


}  // namespace

// ---- names and priorities --------------------------------------------------------------------

void TOptions::LoadNetworkClients() {
  Registry reg;
  // When the key can't be opened, Client_List keeps what it held; otherwise it is replaced as a
  // whole.
  if (!reg.OpenKey(SettingsKey(kClients), true)) return;
  Client_List = reg.GetKeyNames();
}

// Brings the subkeys into line with Client_List without rewriting those that stay, so their
// "Priority" and modem keys survive. With A and B stored and B and C listed, A is deleted, B is
// left alone and C is created empty. Nothing happens when the root key does not exist.
void TOptions::SaveNetworkClients() {
  const std::string root = SettingsKey(kClients);
  Registry reg;
  if (!reg.KeyExists(root)) return;
  DeleteSubKeysNotListed(reg, root, Client_List);
  if (!reg.OpenKey(root, false)) return;
  for (const auto& client : Client_List)
    if (!client.empty() && !reg.KeyExists(root + "\\" + client)) reg.CreateKey(root + "\\" + client);
}

// Rebuilds the list from the registry, not from Client_List, so a stored client gets an entry even
// if Client_List lacks it. The names are gathered before the loop, which then moves the registry
// object from key to key.
void TOptions::LoadClientPriorities() {
  ClearClientPriorityList();
  const std::string root = SettingsKey(kClients);
  Registry reg;
  for (const std::string& client : SubKeyNames(root)) {
    if (!reg.OpenKey(root + "\\" + client, false)) continue;
    TSettingsReader r(reg, kClientSection, "LoadClientPriorities");
    Client_PriorityList.push_back({client, r.Int("Priority")});
  }
}

// Client_List must be up to date before this runs: an entry whose client is not in it loses its
// key, while a listed one has its key opened, or created, and its priority written. Clients
// without an entry in Client_PriorityList are not touched.
void TOptions::SaveClientPriorities() {
  Registry reg;
  for (const auto& p : Client_PriorityList) {
    if (p.ClientName.empty()) continue;
    if (!Listed(Client_List, p.ClientName)) {
      // Makes sure a key is open on the object before DeleteKey; a key left open by an earlier
      // pass will do.
      if (!reg.HasOpenKey()) reg.OpenKey(SettingsKey(kClients), false);
      reg.DeleteKey(ClientKey(p.ClientName));
    } else if (reg.OpenKey(ClientKey(p.ClientName), true)) {
      reg.WriteInteger("Priority", p.Priority);
    }
  }
}

void TOptions::ClearClientPriorityList() { Client_PriorityList.clear(); }

// ---- notifications ------------------------------------------------------------------------------------

void TOptions::LoadClientNotifications() {
  ClearClientNotifyList();
  const std::string root = SettingsKey(kNotifications);
  // Filled inside the block below and used after it, so that the first registry object is gone
  // before the second one walks the clients.
  StringList clients;
  {
    Registry reg;
    // On failure the list stays empty, but the four subject and template members keep their
    // earlier values.
    if (!reg.OpenKey(root, true)) return;
    TSettingsReader r(reg, kNotifications, "LoadClientNotifications");
    ClientNotify_SubjectOUT = r.Text("Notify Subject");
    ClientNotify_UseTemplateOUT = r.Bool("Notify Use Template");
    ClientNotify_SubjectIN = r.Text("Notify Subject (Incoming)");
    ClientNotify_UseTemplateIN = r.Bool("Notify Use Template (Incoming)");
    clients = reg.GetKeyNames();
  }
  Registry reg;
  for (const std::string& client : clients) {
    const std::string clientKey = root + "\\" + client;
    if (!reg.OpenKey(clientKey, false)) continue;
    const StringList addresses = reg.GetKeyNames();
    // A client key without address keys gives no record, so every record in the list starts from
    // at least one stored address.
    if (addresses.empty()) continue;
    TClientNotifyRecord record;
    record.ClientName = client;
    for (const std::string& address : addresses) {
      if (!reg.OpenKey(clientKey + "\\" + address, false)) continue;
      TSettingsReader r(reg, kNotifySection, "LoadClientNotifications");
      TNotifyOptionsRecord o;
      o.EmailAddress = address;
      o.Name = r.Text("Name");
      o.Notify = r.Bool("Notify");
      o.Attach = r.Bool("Attach");
      o.UsePDF = r.Bool("Use PDF");
      o.ZipAttachment = r.Bool("Zip Attachment");
      // Option5 holds the incoming counterpart of Notify; SaveClientNotifications writes it back
      // under the same value name.
      o.Option5 = r.Bool("Notify (Incoming)");
      o.AttachIncoming = r.Bool("Attach (Incoming)");
      o.UsePDFIncoming = r.Bool("Use PDF (Incoming)");
      o.ZipAttachmentIncoming = r.Bool("Zip Attachment (Incoming)");
      o.FailuresOnlyOutgoing = r.Bool("Failures Only (Outgoing)");
      o.FailuresOnlyIncoming = r.Bool("Failures Only (Incoming)");
      record.Options.push_back(std::move(o));
    }
    ClientNotify_List.push_back(std::move(record));
  }
}

void TOptions::SaveClientNotifications() {
  const std::string root = SettingsKey(kNotifications);
  Registry reg;  // one save for the whole section
  // The section is rebuilt from memory, so whatever is not written below is not carried over.
  if (!RecreateKey(reg, root)) return;
  // These four belong to the section key itself and must be written before the loop opens client
  // keys on the same object.
  reg.WriteString("Notify Subject", ClientNotify_SubjectOUT);
  reg.WriteBool("Notify Use Template", ClientNotify_UseTemplateOUT);
  reg.WriteString("Notify Subject (Incoming)", ClientNotify_SubjectIN);
  reg.WriteBool("Notify Use Template (Incoming)", ClientNotify_UseTemplateIN);
  for (const auto& record : ClientNotify_List) {
    // A client taken out of Client_List loses its notifications at this save, even though its
    // record is still in memory.
    if (record.ClientName.empty() || !Listed(Client_List, record.ClientName)) continue;
    const std::string clientKey = root + "\\" + record.ClientName;
    if (!reg.OpenKey(clientKey, true)) continue;
    for (const auto& o : record.Options) {
      // An empty address would yield a path ending in a backslash. If all addresses are skipped
      // the client key remains empty, and the loader passes over it.
      if (o.EmailAddress.empty() || !reg.OpenKey(clientKey + "\\" + o.EmailAddress, true)) continue;
      reg.WriteString("Name", o.Name);
      reg.WriteBool("Notify", o.Notify);
      reg.WriteBool("Attach", o.Attach);
      reg.WriteBool("Use PDF", o.UsePDF);
      reg.WriteBool("Zip Attachment", o.ZipAttachment);
      reg.WriteBool("Notify (Incoming)", o.Option5);
      reg.WriteBool("Attach (Incoming)", o.AttachIncoming);
      reg.WriteBool("Use PDF (Incoming)", o.UsePDFIncoming);
      reg.WriteBool("Zip Attachment (Incoming)", o.ZipAttachmentIncoming);
      reg.WriteBool("Failures Only (Incoming)", o.FailuresOnlyIncoming);
      reg.WriteBool("Failures Only (Outgoing)", o.FailuresOnlyOutgoing);
    }
  }
}

void TOptions::ClearClientNotifyList() {
  for (auto& r : ClientNotify_List) FreeClientNotifyRecord(r);
  ClientNotify_List.clear();
}

// ---- privileges -----------------------------------------------------------------------------------------

bool TOptions::ModemKeyExists(std::string_view keyName) {
  // Takes the key name, such as "Modem 2", not the number. Its own registry object leaves the
  // caller's open key undisturbed.
  Registry reg;
  return reg.KeyExists(SettingsKey("Modems\\" + std::string(keyName)));
}

// Removes, below each client, the subkeys that have no namesake under Modems. If a client holds
// Modem 1 to Modem 3 and Modems only 1 and 2, the client's Modem 3 is deleted.
void TOptions::PruneClientModemKeys() {
  const std::string root = SettingsKey(kClients);
  StringList clients;
  {
    Registry reg;
    if (!reg.OpenKey(root, false) || !reg.HasSubKeys()) return;
    clients = reg.GetKeyNames();
  }
  Registry reg;
  for (const std::string& client : clients) {
    const std::string key = root + "\\" + client;
    if (!reg.OpenKey(key, false)) continue;
    // GetKeyNames returns a finished list, so deleting keys does not disturb the loop.
    for (const std::string& sub : reg.GetKeyNames())
      if (!ModemKeyExists(sub)) reg.DeleteKey(key + "\\" + sub);
  }
}

namespace {

// WriteClientPrivileges on a given registry object.
void WritePrivileges(Registry& reg, const TClientPrivilegeRecord& record, bool overwrite) {
  const std::string name = record.ClientName();
  if (name.empty()) return;
  const std::string clientKey = ClientKey(name);
  const std::string modemKey = clientKey + "\\" + ModemKeyName(record.ModemNumber);
  if (!reg.OpenKey(clientKey, true)) return;
  // Without overwrite, existing privileges win; the client key has been opened or created by then.
  if (reg.KeyExists(modemKey) && !overwrite) return;
  if (!reg.OpenKey(modemKey, true)) return;
  const TClientPrivilegeBytes bytes = ClientPrivilegesToBytes(record);
  reg.WriteBinaryData("Privileges", bytes.data(), static_cast<int>(bytes.size()));
}

}  // namespace

// Fills gaps only: two clients and three modems give up to six keys, and those already present
// stay as they are. The modem number is the position in Modem_List plus one.
void TOptions::SetDefaultClientPrivileges() {
  Registry reg;  // every record filled in lands in one save
  for (const auto& client : Client_List) {
    for (size_t j = 0; j < Modem_List.size(); ++j) {
      TClientPrivilegeRecord record;
      record.SetClientName(client);
      record.ModemNumber = static_cast<int32_t>(j + 1);
      record.Privileges = DefaultClientPrivileges;
      WritePrivileges(reg, record, false);
    }
  }
}

void TOptions::WriteClientPrivileges(const TClientPrivilegeRecord& record, bool overwrite) {
  Registry reg;
  WritePrivileges(reg, record, overwrite);
}

// Null means that there is no key for this client and modem. A key whose "Privileges" value is
// absent or fails the check gives a default record, in which the client name and modem number are
// not filled in from the arguments. Otherwise the whole record, names included, comes from the
// stored bytes.
std::unique_ptr<TClientPrivilegeRecord> TOptions::ReadClientPrivileges(std::string_view client, int32_t n) {
  Registry reg;
  if (!reg.OpenKey(ClientKey(client) + "\\" + ModemKeyName(n), false)) return nullptr;
  auto record = std::make_unique<TClientPrivilegeRecord>();
  TSettingsReader r(reg, kClientSection, "ReadClientPrivileges");
  if (!reg.ValueExists("Privileges") ||
      !r.Usable("Privileges", platform::RegDataType::Binary, static_cast<int>(sizeof(TClientPrivilegeRecord))))
    return record;
  TClientPrivilegeBytes bytes{};
  reg.ReadBinaryData("Privileges", bytes.data(), static_cast<int>(bytes.size()));
  *record = ClientPrivilegesFromBytes(bytes);
  return record;
}

}  // namespace ov::foundation
