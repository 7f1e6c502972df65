// The settings object's forwarding rules: received faxes forwarded by e-mail
// or to other fax numbers, for every fax of the chosen modems (general rules)
// or for faxes that match a pattern (selective rules).
//
// Registry layout below Forwarding:
//   General\ToEmail\<e-mail address>\Modem <n>
//   General\ToFax\<fax number>\Modem <n>
//   Selective\ToEmail\<pattern>\<e-mail address>\Modem <n>
//   Selective\ToFax\<pattern>\<fax number>\Modem <n>
// A recipient key holds "Name"; a modem key "Modem Number", "Modem Name",
// "Selected", "Always", "Beg Date", "End Date" and, for people reading the
// registry, the two dates as short-date texts "Beg Date (Alpha)" and
// "End Date (Alpha)" (under Selective\ToFax "Beg Date (Alpha" and
// "End Date (Alpha", without the parenthesis). Those texts are never read.
//
// A kind's rules are loaded only while its "Enabled" is on; otherwise its
// list keeps what it held. Each saver deletes the whole key of its kind and
// writes it anew through one registry object, so the new rules reach the
// store file in one save.
#include <cmath>

#include "foundation/settings/options.h"
#include "foundation/settings/settings_defaults.h"
#include "foundation/settings/settings_reader.h"
#include "foundation/settings/settings_records.h"
#include "platform/format.h"

namespace ov::foundation {

namespace {

using platform::Registry;

// Name given to modem number 0, the single entry that stands for all modems while General_UseIFax
// is on.
constexpr const char* kVirtualModemName = "Fax Service Virtual Modem";
constexpr const char* kForwarding = "Forwarding";
constexpr const char* kToEmail = "Forwarding\\General\\ToEmail";
constexpr const char* kToFax = "Forwarding\\General\\ToFax";
constexpr const char* kSelToEmail = "Forwarding\\Selective\\ToEmail";
constexpr const char* kSelToFax = "Forwarding\\Selective\\ToFax";


// The number after "Modem "; 0 when that is no number.
int32_t ModemNumberOfKey(std::string_view keyName) {
  // Skips six characters without checking what they are: "Modem 12" gives 12. The minimum keeps
  // substr within a shorter name, since a start beyond the end throws; "Modem" leaves an empty
  // text and gives 0.
  int number = 0;
  return platform::TryStrToInt(keyName.substr(std::min<size_t>(6, keyName.size())), number) ? number : 0;
}


// "Always", the two dates and "Selected" of one modem key.
void ReadModemValues(TSettingsReader& r, TModemForwardRecord& modem, TDateTime today) {
  // Missing values mean a selected modem that always forwards, with both dates set to today.
  modem.Always = r.Bool("Always", true);
  modem.BeginDate = r.Date("Beg Date", today);
  modem.EndDate = r.Date("End Date", today);
  modem.Selected = r.Bool("Selected", true);
}

// The text follows the global format settings, so the same date can read differently on another
// system; the numeric dates written beside it are the ones loaded back.
std::string ShortDateText(TDateTime date) {
  const auto& settings = platform::GlobalFormatSettings();
  return platform::FormatDateTime(settings.ShortDateFormat, date, settings);
}

// The value orders of the savers, as the registry shows them.
enum class ModemLayout { General, Selective, SelectiveFax };

// Writes one modem entry into the key now open on `reg`. General rules put the number first and
// "Selected" before "Always"; both selective layouts put the name first and "Selected" last.
void WriteModem(Registry& reg, const TModemForwardRecord& m, ModemLayout layout) {
  const char* begAlpha = layout == ModemLayout::SelectiveFax ? "Beg Date (Alpha" : "Beg Date (Alpha)";
  const char* endAlpha = layout == ModemLayout::SelectiveFax ? "End Date (Alpha" : "End Date (Alpha)";
  if (layout == ModemLayout::General) {
    reg.WriteInteger("Modem Number", m.ModemNumber);
    reg.WriteString("Modem Name", m.ModemName);
    reg.WriteBool("Selected", m.Selected);
  } else {
    reg.WriteString("Modem Name", m.ModemName);
    reg.WriteInteger("Modem Number", m.ModemNumber);
  }
  reg.WriteBool("Always", m.Always);
  reg.WriteDate("Beg Date", m.BeginDate);
  reg.WriteDate("End Date", m.EndDate);
  reg.WriteString(begAlpha, ShortDateText(m.BeginDate));
  reg.WriteString(endAlpha, ShortDateText(m.EndDate));
  if (layout != ModemLayout::General) reg.WriteBool("Selected", m.Selected);
}

// One recipient below `parent`: its key with "Name", and a key per modem.
template <class Recipient>
void WriteRecipient(Registry& reg, const std::string& parent, const std::string& keyText, const Recipient& recipient,
                    ModemLayout layout) {
  // An empty text would address the parent key itself and put the recipient's values there.
  if (keyText.empty()) return;
  const std::string key = parent + "\\" + keyText;
  if (!reg.OpenKey(key, true)) return;
  // Has to come before the loop, which moves `reg` on to the modem keys.
  reg.WriteString("Name", recipient.Name);
  for (const auto& modem : recipient.Modems) {
    // The key name comes from ModemNumber alone, so two entries with the same number share one key
    // and the later one overwrites the earlier.
    if (!reg.OpenKey(key + "\\" + ModemKeyName(modem.ModemNumber), true)) continue;
    WriteModem(reg, modem, layout);
  }
}

// Replaces the stored rules. The deletion takes the values of the ToEmail key along with its
// recipients, which is why SaveForwardingEmail writes those values after this call.
void WriteToEmailRules(Registry& reg, const std::vector<TForwardToEmailRecord>& list) {
  const std::string root = SettingsKey(kToEmail);
  // Opens the parent only when the object has no key yet, so DeleteKey runs with one open; callers
  // may pass an object already in use.
  if (!reg.HasOpenKey()) reg.OpenKey(SettingsKey(kForwarding), true);
  reg.DeleteKey(root);
  for (const auto& r : list) WriteRecipient(reg, root, r.EmailAddress, r, ModemLayout::General);
}

// Works as WriteToEmailRules does, with the fax number as the recipient's key name; here too the
// values of the section key go with the deletion.
void WriteToFaxRules(Registry& reg, const std::vector<TForwardToFaxRecord>& list) {
  const std::string root = SettingsKey(kToFax);
  if (!reg.HasOpenKey()) reg.OpenKey(SettingsKey(kForwarding), true);
  reg.DeleteKey(root);
  for (const auto& r : list) WriteRecipient(reg, root, r.FaxNumber, r, ModemLayout::General);
}

void WriteSelToEmailRules(Registry& reg, const std::vector<TSelForwardToEmailRecord>& list) {
  const std::string root = SettingsKey(kSelToEmail);
  if (!reg.HasOpenKey()) reg.OpenKey(SettingsKey(kForwarding), true);
  reg.DeleteKey(root);
  for (const auto& rule : list) {
    if (rule.Pattern.empty()) continue;
    // The pattern has no key opened for it here: opening a recipient's key creates the path, so a
    // rule without recipients leaves no trace.
    for (const auto& r : rule.Recipients)
      WriteRecipient(reg, root + "\\" + rule.Pattern, r.EmailAddress, r, ModemLayout::Selective);
  }
}

// Unlike the e-mail counterpart, this one writes "Enabled" itself, because the flag lives in the
// key being recreated, and it must do so before the loop opens pattern keys.
void WriteSelToFaxRules(Registry& reg, const std::vector<TSelForwardToFaxRecord>& list, bool enabled) {
  const std::string root = SettingsKey(kSelToFax);
  if (!RecreateKey(reg, root)) return;
  reg.WriteBool("Enabled", enabled);
  for (const auto& rule : list) {
    if (rule.Pattern.empty()) continue;
    const std::string pattern = root + "\\" + rule.Pattern;
    // The pattern key is created even for a rule without recipients; LoadSelForwardToFaxRules
    // skips such an empty pattern.
    if (!reg.OpenKey(pattern, true)) continue;
    for (const auto& r : rule.Recipients) WriteRecipient(reg, pattern, r.FaxNumber, r, ModemLayout::SelectiveFax);
  }
}

void WriteBoolAt(Registry& reg, const char* section, const char* name, bool value) {
  // Opens the section by its full path, since the rule writers leave the object on some deeper
  // key.
  if (reg.OpenKey(SettingsKey(section), true)) reg.WriteBool(name, value);
}

}  // namespace

// ---- modem lookups ---------------------------------------------------------------------

bool TOptions::IsReceivingModem(std::string_view keyName) {
  Registry reg;
  if (!reg.OpenKey(SettingsKey("Modems\\" + std::string(keyName)), false)) return false;
  TSettingsReader r(reg, kModemSection, "IsReceivingModem");
  const int32_t usedFor = r.Int("Used For");
  // Codes as in LoadModem: 0 sends only, 1 receives only, 2 does both. A modem without a key
  // counts as not receiving.
  return usedFor == 1 || usedFor == 2;
}

std::string TOptions::ModemNameOfKey(std::string_view keyName) {
  Registry reg;
  // An absent modem key gives an empty name, not an error.
  if (!reg.OpenKey(SettingsKey("Modems\\" + std::string(keyName)), false)) return {};
  TSettingsReader r(reg, kModemSection, "ModemNameOfKey");
  return r.Text("Modem Name");
}

bool TOptions::ModemInForwardList(const std::vector<TModemForwardRecord>& list, int32_t n) {
  for (const auto& m : list)
    if (m.ModemNumber == n) return true;
  return false;
}

// Completes a recipient's modem list so that modems the stored rule does not mention show up too.
// With a count of 3, an entry for modem 1, a modem 2 that only sends and a modem 3 that receives,
// just modem 3 is appended. Modems numbered above the count are not looked at.
void TOptions::AddMissingForwardModems(std::vector<TModemForwardRecord>& list, int32_t count) const {
  // Sets number and name only; the other members keep the defaults of TModemForwardRecord.
  auto unselected = [](int32_t n, std::string name) {
    TModemForwardRecord m;
    m.ModemNumber = n;
    m.ModemName = std::move(name);
    return m;
  };
  // In this mode the list needs modem 0 alone, and real modems are not added.
  if (General_UseIFax) {
    if (!ModemInForwardList(list, 0)) list.push_back(unselected(0, kVirtualModemName));
    return;
  }
  for (int32_t i = 1; i <= count; ++i) {
    const std::string key = ModemKeyName(i);
    if (!ModemInForwardList(list, i) && IsReceivingModem(key)) list.push_back(unselected(i, ModemNameOfKey(key)));
  }
}

// ---- loading ---------------------------------------------------------------------------------

void TOptions::LoadForwardingEmail() {
  {
    Registry reg;
    if (reg.OpenKey(SettingsKey(kForwarding), true)) {
      TSettingsReader r(reg, kForwarding, "LoadForwardingEmail");
      // The inner cast keeps the low eight bits before the value becomes the enum type: a stored
      // 258 turns into 2.
      Forward_FileFormat = static_cast<TFaxForwardFormat>(static_cast<uint8_t>(r.Int("File Format")));
    }
  }
  {
    Registry reg;
    if (reg.OpenKey(SettingsKey(kToEmail), true)) {
      TSettingsReader r(reg, kToEmail, "LoadForwardingEmail");
      Forward_EnableToEmail = r.Bool("Enabled");
      Forward_IncludeExtFileInSubject = r.Bool("Include External File in Mail Subject");
      Forward_UseTemplate = r.Bool("Forward Use Template");
      Forward_ToEmailSubject = r.Text("Email Subject");
    }
  }
  {
    Registry reg;
    if (reg.OpenKey(SettingsKey(kSelToEmail), true)) {
      TSettingsReader r(reg, kSelToEmail, "LoadForwardingEmail");
      Forward_EnableSelectiveToEmail = r.Bool("Enabled");
    }
  }
  // The flags just read decide what is loaded. Where a section could not be opened, its flag still
  // holds the earlier value and that value decides.
  if (Forward_EnableToEmail) LoadForwardToEmailRules();
  if (Forward_EnableSelectiveToEmail) {
    // An exception from the selective rules is logged and stops here, so it does not reach the
    // caller; the general rules are already loaded by then.
    try {
      LoadSelForwardToEmailRules(Forward_SelToEmailList);
    } catch (const std::exception& e) {
      LogSettingsProblem("LoadSelForwardToEmailRules", e.what());
    }
  }
}

void TOptions::LoadForwardingFax() {
  // Each pair joins a section with the member that takes its "Enabled" value, so one loop serves
  // both kinds.
  for (auto [section, flag] : {std::pair{kToFax, &Forward_EnableToFax}, std::pair{kSelToFax, &Forward_EnableSelectiveToFax}}) {
    Registry reg;
    if (!reg.OpenKey(SettingsKey(section), true)) continue;
    TSettingsReader r(reg, section, "LoadForwardingFax");
    *flag = r.Bool("Enabled");
  }
  if (Forward_EnableToFax) LoadForwardToFaxRules();
  if (Forward_EnableSelectiveToFax) LoadSelForwardToFaxRules();
}

// Loads the general e-mail rules and tidies the registry on the way: outside the General_UseIFax
// mode, modem keys that no longer belong to a receiving modem are deleted from the store, not just
// left out of the list.
void TOptions::LoadForwardToEmailRules() {
  ClearForwardToEmailRules();
  // Stays 0 when the Modems key can't be opened, and then AddMissingForwardModems finds no real
  // modems to add.
  int32_t configured = 0;
  {
    Registry reg;
    if (reg.OpenKey(SettingsKey("Modems"), false)) {
      TSettingsReader r(reg, "Modems", "LoadForwardToEmailRules");
      configured = r.Int("Modems Configured");
    }
  }
  // The whole part of a TDateTime is the day and the fraction the time, so 45000.75 becomes 45000.
  // Used where a rule has no dates.
  const TDateTime today = std::floor(Clock());
  const std::string root = SettingsKey(kToEmail);
  Registry reg;  // what the load writes back lands in one save
  for (const std::string& address : SubKeyNames(root)) {
    const std::string key = root + "\\" + address;
    // A recipient without modem keys is not taken into the list.
    if (!reg.OpenKey(key, false) || !reg.HasSubKeys()) continue;
    TSettingsReader r(reg, kToEmail, "LoadForwardToEmailRules");
    TForwardToEmailRecord recipient;
    recipient.EmailAddress = address;
    // Must be read while the recipient's key is open; the loop below moves `reg` to the modem
    // keys.
    recipient.Name = r.Text("Name", "");
    for (const std::string& modemKey : reg.GetKeyNames()) {
      // The recipient key is opened again before the deletion, because an earlier pass may have
      // left `reg` on another modem's key.
      if (!General_UseIFax && !IsReceivingModem(modemKey)) {
        // The modem is gone or no longer receives.
        if (reg.OpenKey(key, false)) reg.DeleteKey(key + "\\" + modemKey);
        continue;
      }
      // The virtual modem appears once, whatever the keys are called.
      if (General_UseIFax && ModemInForwardList(recipient.Modems, 0)) continue;
      if (!reg.OpenKey(key + "\\" + modemKey, false)) continue;
      TModemForwardRecord modem;
      modem.ModemNumber = General_UseIFax ? 0 : ModemNumberOfKey(modemKey);
      // The name comes from the modem's own settings, not from the copy stored with the rule, so a
      // renamed modem shows its present name.
      modem.ModemName = General_UseIFax ? std::string(kVirtualModemName) : ModemNameOfKey(modemKey);
      ReadModemValues(r, modem, today);
      recipient.Modems.push_back(std::move(modem));
    }
    // Runs after the stored entries are in, since it adds just those numbers the list still lacks.
    AddMissingForwardModems(recipient.Modems, configured);
    Forward_ToEmailList.push_back(std::move(recipient));
  }
}

namespace {

// The modem entries of one fax recipient, each read from its own key with
// its own "Modem Name"; `reg` ends on another key.
void ReadFaxModems(Registry& reg, TForwardToFaxRecord& recipient, std::string_view recipientKey,
                   const StringList& modemKeyNames, TDateTime today) {
  // Takes the entries as stored: in contrast to the e-mail rules, nothing checks whether the modem
  // still receives, no key is deleted and no missing modem is added. A key that can't be opened is
  // skipped.
  for (const std::string& modemKey : modemKeyNames) {
    if (!reg.OpenKey(std::string(recipientKey) + "\\" + modemKey, false)) continue;
    TSettingsReader r(reg, kToFax, "LoadForwardToFaxRules");
    TModemForwardRecord modem;
    modem.ModemNumber = ModemNumberOfKey(modemKey);
    modem.ModemName = r.Text("Modem Name", "");
    ReadModemValues(r, modem, today);
    recipient.Modems.push_back(std::move(modem));
  }
}

// The fax recipient whose key `key` is open on `reg`, with its modem entries.
TForwardToFaxRecord ReadFaxRecipient(Registry& reg, const std::string& key, const std::string& number,
                                     const char* section, TDateTime today) {
  TSettingsReader r(reg, section, "LoadForwardToFaxRules");
  TForwardToFaxRecord recipient;
  recipient.FaxNumber = number;
  recipient.Name = r.Text("Name", "");
  // The subkey names are fetched as an argument, while the recipient's key is still open; inside
  // the call `reg` leaves it.
  ReadFaxModems(reg, recipient, key, reg.GetKeyNames(), today);
  return recipient;
}

}  // namespace

// Appends to recipient.Modems without clearing it, so the caller should pass a recipient with no
// entries yet. `recipientKey` is the full path of the recipient's key.
void TOptions::LoadSelFaxRecipientModems(TForwardToFaxRecord& recipient, std::string_view recipientKey,
                                         const StringList& modemKeyNames) {
  Registry reg;
  ReadFaxModems(reg, recipient, recipientKey, modemKeyNames, std::floor(Clock()));
}

void TOptions::LoadForwardToFaxRules() {
  ClearForwardToFaxRules();
  const TDateTime today = std::floor(Clock());
  const std::string root = SettingsKey(kToFax);
  Registry reg;
  for (const std::string& number : SubKeyNames(root)) {
    const std::string key = root + "\\" + number;
    // Each turn opens its key by full path, because reading the previous recipient left `reg`
    // elsewhere. Numbers without modem keys are passed over.
    if (!reg.OpenKey(key, false) || !reg.HasSubKeys()) continue;
    Forward_ToFaxList.push_back(ReadFaxRecipient(reg, key, number, kToFax, today));
  }
}

void TOptions::LoadSelForwardToFaxRules() {
  ClearSelForwardToFaxRules();
  const TDateTime today = std::floor(Clock());
  const std::string root = SettingsKey(kSelToFax);
  Registry reg;
  for (const std::string& pattern : SubKeyNames(root)) {
    const std::string patternKey = root + "\\" + pattern;
    if (!reg.OpenKey(patternKey, false)) continue;
    const StringList numbers = reg.GetKeyNames();
    // A pattern without recipients gives no rule. A recipient without modem keys does stay here,
    // with an empty modem list, unlike in LoadForwardToFaxRules.
    if (numbers.empty()) continue;
    TSelForwardToFaxRecord rule;
    rule.Pattern = pattern;
    for (const std::string& number : numbers) {
      const std::string key = patternKey + "\\" + number;
      if (!reg.OpenKey(key, false)) continue;
      rule.Recipients.push_back(ReadFaxRecipient(reg, key, number, kSelToFax, today));
    }
    Forward_SelToFaxList.push_back(std::move(rule));
  }
}

// ---- saving ----------------------------------------------------------------------------------------

void TOptions::SaveForwardToEmailRules() {
  Registry reg;
  WriteToEmailRules(reg, Forward_ToEmailList);
}

void TOptions::SaveForwardToFaxRules() {
  Registry reg;
  WriteToFaxRules(reg, Forward_ToFaxList);
}

void TOptions::SaveSelForwardToEmailRules() {
  Registry reg;
  WriteSelToEmailRules(reg, Forward_SelToEmailList);
}

void TOptions::SaveSelForwardToFaxRules() {
  Registry reg;
  // The flag goes along because the writer recreates the key that holds it.
  WriteSelToFaxRules(reg, Forward_SelToFaxList, Forward_EnableSelectiveToFax);
}

// The order matters: both rule writers delete their section's key first, so the section values can
// only be written after them. Written earlier, "Enabled" and the mail subject would vanish with
// the deletion.
void TOptions::SaveForwardingEmail() {
  Registry reg;  // one save for the whole section
  WriteToEmailRules(reg, Forward_ToEmailList);
  WriteSelToEmailRules(reg, Forward_SelToEmailList);
  // "File Format" lives in the Forwarding key itself, above both kinds, so deleting the rules does
  // not touch it.
  if (reg.OpenKey(SettingsKey(kForwarding), true)) reg.WriteInteger("File Format", Forward_FileFormat);
  if (reg.OpenKey(SettingsKey(kToEmail), true)) {
    reg.WriteBool("Enabled", Forward_EnableToEmail);
    reg.WriteBool("Include External File in Mail Subject", Forward_IncludeExtFileInSubject);
    reg.WriteString("Email Subject", Forward_ToEmailSubject);
    reg.WriteBool("Forward Use Template", Forward_UseTemplate);
  }
  WriteBoolAt(reg, kSelToEmail, "Enabled", Forward_EnableSelectiveToEmail);
}

void TOptions::SaveForwardingFax() {
  Registry reg;  // one save for the whole section
  WriteToFaxRules(reg, Forward_ToFaxList);
  WriteSelToFaxRules(reg, Forward_SelToFaxList, Forward_EnableSelectiveToFax);
  // Follows WriteToFaxRules, which deletes the ToFax key together with its flag.
  WriteBoolAt(reg, kToFax, "Enabled", Forward_EnableToFax);
  // Repeats the value WriteSelToFaxRules has already written, so the flag is still stored if that
  // function returned early.
  WriteBoolAt(reg, kSelToFax, "Enabled", Forward_EnableSelectiveToFax);
}

// ---- clearing ------------------------------------------------------------------------------------------

void TOptions::ClearForwardToEmailRules() {
  // Every record goes through its free function while the vector still holds it; clearing first
  // would leave nothing to pass.
  for (auto& r : Forward_ToEmailList) FreeForwardToEmailRecord(&r);
  Forward_ToEmailList.clear();
}

void TOptions::ClearForwardToFaxRules() {
  for (auto& r : Forward_ToFaxList) FreeForwardToFaxRecord(&r);
  Forward_ToFaxList.clear();
}

void TOptions::ClearSelForwardToFaxRules() {
  for (auto& r : Forward_SelToFaxList) FreeSelForwardToFaxRecord(&r);
  Forward_SelToFaxList.clear();
}

}  // namespace ov::foundation
