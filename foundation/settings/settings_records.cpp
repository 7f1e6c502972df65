/*
 * Creates, copies, compares and empties the settings records, and loads the selective e-mail
 * forwarding rules from the registry. Loading goes down one key level at a time: rule, recipient,
 * then modem entry, each level skipping keys that do not open. The copy and compare routines treat
 * a printer list that is missing differently from one that is empty. ChangedModemNumbers builds on
 * SameModemRecord to report which modems differ by position.
 */
#include "foundation/settings/settings_records.h"

#include <cmath>
#include <tuple>

#include "foundation/settings/registry_utils.h"
#include "foundation/settings/shared_registry.h"
#include "foundation/utils/list_utils.h"
#include "foundation/utils/text_utils.h"
#include "platform/format.h"
#include "platform/registry.h"

namespace ov::foundation {

namespace {

// The fields whose change means the modem must be set up again.
auto Compared(const TModemRecord& r) {
  // The tuple holds references, not copies, so it must not outlive the record. A field added to
  // TModemRecord is ignored by the comparison until it is listed here. The printer lists are left
  // out because SamePrinterLists compares them without regard to case.
  return std::tie(r.InUse, r.ModemNumber, r.ModemName, r.ComPort, r.UsedFor, r.BaudRateIn, r.BaudRateOut,
                  r.FaxClass, r.FaxClassName, r.FlowControl, r.CommThreadPriority, r.ResetCommand,
                  r.PulseDialing, r.BlindDial, r.DetectBusy, r.KeepLogs, r.IncludePageInLog, r.YieldCPU,
                  r.UseFastPage, r.SpeakerOff, r.AdjustDialingSpeed, r.S11Register, r.DialPrefix, r.DialSuffix,
                  r.WaitToConnect, r.AnswerOnRing, r.RetryAttempts, r.WaitOnBusy, r.PrintOutgoingFaxOptions,
                  r.PrintStatusOnFax, r.PrintIncomingFaxOptions, r.CanSend, r.CanReceive, r.ModemType,
                  r.SendInit, r.ReceiveInit, r.PortDelay, r.AbortInterval, r.UseCallerID, r.CallerIDModemInit,
                  r.UseDistinctiveRing, r.DRModemInit, r.DRDRONValue, r.UseECM, r.UseEventWord);
}

// A missing list and an empty one count as different; the lists are dereferenced only once both
// are known to exist.
bool SamePrinterLists(const std::optional<StringList>& a, const std::optional<StringList>& b) {
  if (!a && !b) return true;
  if (!a || !b) return false;
  return SameLists(&*a, &*b, true);
}

}  // namespace

bool SameModemRecord(const TModemRecord& a, const TModemRecord& b) {
  return Compared(a) == Compared(b) && SamePrinterLists(a.IncomingPrinters, b.IncomingPrinters) &&
         SamePrinterLists(a.OutgoingPrinters, b.OutgoingPrinters);
}

// The set treats two texts as equal when neither folds to less than the other, so "ABC" and "abc"
// share one entry. Add keeps the spelling that came first, and lookups and removals find it in
// either case.
bool TSortedTextList::FoldedLess::operator()(const std::string& a, const std::string& b) const {
  return FoldText(a) < FoldText(b);
}

bool TSortedTextList::Add(std::string_view text) { return items_.emplace(text).second; }

// ---- create and free ----------------------------------------------------------

TCSIDGroupRecord NewGroupRecord() { return TCSIDGroupRecord{}; }

void ClearGroupList(std::vector<TCSIDGroupRecord>& list) { list.clear(); }

std::unique_ptr<TDBConfig> NewDBConfig() { return std::make_unique<TDBConfig>(); }

void FreeDBConfig(std::unique_ptr<TDBConfig>& config) { config.reset(); }

// Resetting makes the lists missing rather than empty, a difference that SameModemRecord and both
// copy routines act on. The other fields keep their values.
void FreeModemRecord(TModemRecord& record) {
  record.IncomingPrinters.reset();
  record.OutgoingPrinters.reset();
}

void ClearModemRecordList(std::vector<TModemRecord>& list) { list.clear(); }

// Unlike its neighbours, this puts every field back to its default value.
void FreeModemForwardRecord(TModemForwardRecord& record) { record = TModemForwardRecord{}; }

// Only the modem entries go; the address and name stay.
void FreeForwardToEmailRecord(TForwardToEmailRecord* record) {
  if (record) record->Modems.clear();
}

void FreeForwardToFaxRecord(TForwardToFaxRecord* record) {
  if (record) record->Modems.clear();
}

void FreeSelForwardToEmailRecord(TSelForwardToEmailRecord* record) {
  if (record) record->Recipients.clear();
}

void FreeSelForwardToFaxRecord(TSelForwardToFaxRecord* record) {
  if (record) record->Recipients.clear();
}

void ClearSelForwardToEmailList(std::vector<TSelForwardToEmailRecord>& list) { list.clear(); }

void FreeClientNotifyRecord(TClientNotifyRecord& record) { record.Options.clear(); }

void FreeMailRecord(TMailRecord& record) { record.RecipientList.clear(); }

// ---- copy and compare --------------------------------------------------------

void CopyModemRecord(const TModemRecord& source, TModemRecord& target) {
  // The old target is set aside so that the fields it must keep survive the full assignment.
  // Source and target must be different records, because the target is emptied before the source
  // is read.
  TModemRecord kept = std::move(target);
  target = source;
  target.StationID = std::move(kept.StationID);
  target.PrintIncomingFaxOptions = kept.PrintIncomingFaxOptions;
  target.PrintRealTime = kept.PrintRealTime;
  target.SuppressProgressWindow = kept.SuppressProgressWindow;
  target.SaveFolderIn = std::move(kept.SaveFolderIn);
  target.SaveFolderOut = std::move(kept.SaveFolderOut);
  // After the assignment a list the source lacks is missing in the target too, so the old one is
  // moved back.
  if (!source.IncomingPrinters) target.IncomingPrinters = std::move(kept.IncomingPrinters);
  if (!source.OutgoingPrinters) target.OutgoingPrinters = std::move(kept.OutgoingPrinters);
}

void CopyModemRecordDeep(const TModemRecord& source, TModemRecord& target) {
  TModemRecord kept = std::move(target);
  target = source;
  // Handles both printer lists alike: a list still missing after the assignment takes the target's
  // old one, or a new empty list if there was none. Later code can then rely on both being
  // present.
  for (auto [list, old] : {std::pair{&target.IncomingPrinters, &kept.IncomingPrinters},
                           std::pair{&target.OutgoingPrinters, &kept.OutgoingPrinters}})
    if (!*list) *list = *old ? std::move(*old) : StringList{};
}

void CopySelForwardToEmailRecord(const TSelForwardToEmailRecord& source, TSelForwardToEmailRecord& target) {
  // Assignment replaces the recipients, whereas CopyForwardToEmailRecord adds to the modem
  // entries.
  target.Pattern = source.Pattern;
  target.Recipients = source.Recipients;
}

void CopySelForwardToFaxRecord(const TSelForwardToFaxRecord& source, TSelForwardToFaxRecord& target) {
  target.Pattern = source.Pattern;
  target.Recipients = source.Recipients;
}

void CopyForwardToEmailRecord(const TForwardToEmailRecord& source, TForwardToEmailRecord& target) {
  target.EmailAddress = source.EmailAddress;
  target.Name = source.Name;
  // Appends, so copying twice into the same target doubles the entries; empty the target's list
  // first for an exact copy.
  target.Modems.insert(target.Modems.end(), source.Modems.begin(), source.Modems.end());
}

void CopyClientNotifyRecord(const TClientNotifyRecord& source, TClientNotifyRecord& target) {
  target.ClientName = source.ClientName;
  // Appends as well; options already in the target stay in front.
  target.Options.insert(target.Options.end(), source.Options.begin(), source.Options.end());
}

bool ChangedModemNumbers(const std::vector<TModemRecord>* oldList, const std::vector<TModemRecord>* newList,
                         std::string& numbers) {
  numbers.clear();
  if (!oldList) return false;
  const int oldCount = static_cast<int>(oldList->size());
  if (newList && newList->size() == oldList->size()) {
    for (int i = 0; i < oldCount; ++i) {
      // Modems are paired by index, not by number or name, so swapping two differing modems
      // reports both positions. With three modems where the first and last differ, i = 0 and i = 2
      // give "1,3".
      if (SameModemRecord((*oldList)[static_cast<size_t>(i)], (*newList)[static_cast<size_t>(i)])) continue;
      if (!numbers.empty()) numbers += ',';
      numbers += std::to_string(i + 1);
    }
  } else {
    // With different counts, or no new list, pairing by index means nothing, so the whole old
    // range is given: 1 to 3 for three old modems.
    numbers = NumberRangeText(1, oldCount);
  }
  return !numbers.empty();
}

// ---- loading -------------------------------------------------------------------

namespace {

std::string ToEmailKey() { return std::string(RegistryRoot) + "\\Forwarding\\Selective\\ToEmail"; }

// Subkey names of an absolute key, opened read-only; empty when it does not open.
StringList SubKeysOf(const std::string& key) {
  platform::Registry reg;
  return reg.OpenKeyReadOnly(key) ? reg.GetKeyNames() : StringList{};
}

}  // namespace

void GetSelForwardRuleNames(StringList& list) {
  StringList names = SubKeysOf(ToEmailKey());
  // Adds to the caller's list without clearing it.
  list.insert(list.end(), names.begin(), names.end());
}

void LoadRecipientModems(std::vector<TModemForwardRecord>& modemList, std::string_view recipientKey,
                         const StringList& modemNames, bool onlineMode) {
  // The whole part of a date-time is the day, so rounding down drops the time. It is taken once,
  // so all entries share the same default date.
  const TDateTime today = std::floor(platform::Now());
  int position = 0;
  for (const std::string& name : modemNames) {
    // Counted before the open, so a key that does not open still uses up its position.
    ++position;
    platform::Registry reg;
    if (!reg.OpenKeyReadOnly(std::string(recipientKey) + "\\" + name)) continue;
    TModemForwardRecord modem;
    int number = 0;
    // Skips the six characters of "Modem ", so "Modem 3" gives 3. The min keeps substr from
    // throwing on a shorter name. If "Modem A" is the second name, its number is 2, or 0 in online
    // mode.
    const std::string_view digits = std::string_view(name).substr(std::min<size_t>(6, name.size()));
    if (!platform::TryStrToInt(digits, number)) number = onlineMode ? 0 : position;
    modem.ModemNumber = number;
    modem.ModemName = ReadRegStrDef(reg, "Modem Name", "");
    modem.Always = ReadRegBoolDef(reg, "Always", true);
    modem.BeginDate = ReadRegDateDef(reg, "Beg Date", today);
    modem.EndDate = ReadRegDateDef(reg, "End Date", today);
    modem.Selected = ReadRegBoolDef(reg, "Selected", true);
    modemList.push_back(std::move(modem));
    // Reached only after an entry was added, so keys that failed to open do not end the search.
    if (onlineMode) return;
  }
}

void LoadSelForwardToEmailRules(std::vector<TSelForwardToEmailRecord>& list) {
  ClearSelForwardToEmailList(list);
  // Read once, so all rules of one load follow the same mode.
  const bool onlineMode = ReadUseIFax();
  const std::string root = ToEmailKey();
  for (const std::string& ruleName : SubKeysOf(root)) {
    const std::string ruleKey = root + "\\" + ruleName;
    platform::Registry ruleReg;
    if (!ruleReg.OpenKeyReadOnly(ruleKey)) continue;
    const StringList recipients = ruleReg.GetKeyNames();
    // A rule without recipient subkeys is left out, but one whose recipients all fail to open is
    // still added with an empty list.
    if (recipients.empty()) continue;
    TSelForwardToEmailRecord rule;
    rule.Pattern = ruleName;
    for (const std::string& recipientName : recipients) {
      const std::string recipientKey = ruleKey + "\\" + recipientName;
      platform::Registry reg;
      if (!reg.OpenKeyReadOnly(recipientKey)) continue;
      TForwardToEmailRecord recipient;
      // The recipient's key name is itself the address; only the display name is a stored value.
      recipient.EmailAddress = recipientName;
      recipient.Name = ReadRegStrDef(reg, "Name", "");
      const StringList modemNames = reg.GetKeyNames();
      if (!modemNames.empty()) LoadRecipientModems(recipient.Modems, recipientKey, modemNames, onlineMode);
      rule.Recipients.push_back(std::move(recipient));
    }
    list.push_back(std::move(rule));
  }
}

}  // namespace ov::foundation
