// Routines on the settings records: create, copy, compare and empty them, and
// load the selective e-mail forwarding rules from the registry.
//
// The records own their lists as values, so a record is freed with its
// holder; the Free and Clear routines only empty what they are given. An
// optional printer list of a modem is "missing" when it holds no list.
#pragma once

#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/texts/definitions.h"

namespace ov::foundation {

// A sorted list of texts that ignores an entry it already holds (texts
// compared without regard to case, as a sorted list of the settings does).
class TSortedTextList {
 public:
  // False when an equal text is there already.
  bool Add(std::string_view text);
  bool Contains(std::string_view text) const { return items_.count(std::string(text)) != 0; }
  // False when the text is not there.
  bool Remove(std::string_view text) { return items_.erase(std::string(text)) != 0; }
  void Clear() { items_.clear(); }
  int Count() const { return static_cast<int>(items_.size()); }
  // The texts in their sorted order.
  StringList Items() const { return StringList(items_.begin(), items_.end()); }

 private:
  struct FoldedLess {
    bool operator()(const std::string& a, const std::string& b) const;
  };
  std::set<std::string, FoldedLess> items_;
};

// A storage group: the station IDs (incoming) or fax numbers (outgoing) whose
// faxes are saved to one folder.
struct TCSIDGroupRecord {
  ShortString<255> GroupName;
  ShortString<255> GroupFolder;
  TSortedTextList Numbers;
};

// ---- create and free ----------------------------------------------------------

TCSIDGroupRecord NewGroupRecord();
void ClearGroupList(std::vector<TCSIDGroupRecord>& list);

std::unique_ptr<TDBConfig> NewDBConfig();
// Nothing for a null record.
void FreeDBConfig(std::unique_ptr<TDBConfig>& config);

// Drops both printer lists (they become missing).
void FreeModemRecord(TModemRecord& record);
void ClearModemRecordList(std::vector<TModemRecord>& list);
void FreeModemForwardRecord(TModemForwardRecord& record);
// Each empties the record's lists; nothing for a null record.
void FreeForwardToEmailRecord(TForwardToEmailRecord* record);
void FreeForwardToFaxRecord(TForwardToFaxRecord* record);
void FreeSelForwardToEmailRecord(TSelForwardToEmailRecord* record);
void FreeSelForwardToFaxRecord(TSelForwardToFaxRecord* record);
void ClearSelForwardToEmailList(std::vector<TSelForwardToEmailRecord>& list);
void FreeClientNotifyRecord(TClientNotifyRecord& record);
void FreeMailRecord(TMailRecord& record);

// ---- copy and compare --------------------------------------------------------

// Every field but "Station ID", "Print Incoming Fax Options", "Print Real
// Time", "Suppress Progress Window", "Save folder In" and "Save folder Out",
// which keep the target's values. A printer list the source has replaces the
// target's contents (the target gets one when it has none); a list the source
// lacks leaves the target's as it is.
void CopyModemRecord(const TModemRecord& source, TModemRecord& target);
// Every field; the target always ends with both printer lists: the source's
// entries where the source has a list, else its own (or an empty one).
void CopyModemRecordDeep(const TModemRecord& source, TModemRecord& target);
// The rule name and a new list of copies of the source's recipients.
void CopySelForwardToEmailRecord(const TSelForwardToEmailRecord& source, TSelForwardToEmailRecord& target);
void CopySelForwardToFaxRecord(const TSelForwardToFaxRecord& source, TSelForwardToFaxRecord& target);
// The two texts; copies of the source's modem entries are added to the target's.
void CopyForwardToEmailRecord(const TForwardToEmailRecord& source, TForwardToEmailRecord& target);
// The client name; copies of the source's option records are added to the target's.
void CopyClientNotifyRecord(const TClientNotifyRecord& source, TClientNotifyRecord& target);

// True when the two modems are the same in every field that needs the modem
// to be set up again: all fields but the station ID, reset flag, receive mode
// at start-up, real-time printing, progress window, DTR control, save folders,
// device id and TAPI use. Texts compare exactly; printer lists must be both
// missing, or both present and equal without regard to case.
bool SameModemRecord(const TModemRecord& a, const TModemRecord& b);

// The positions (from 1) of the modems that differ, as "1,3": pairwise
// (SameModemRecord) when both lists have the same count, else every position
// of the old list; every position of the old list when the new one is
// missing. True when `numbers` is not empty; a missing old list gives False
// and an empty text.
bool ChangedModemNumbers(const std::vector<TModemRecord>* oldList, const std::vector<TModemRecord>* newList,
                         std::string& numbers);

// ---- loading -------------------------------------------------------------------

// Empties the list and fills it from Forwarding\Selective\ToEmail: one rule
// per rule subkey that has recipient subkeys, one recipient per recipient
// subkey that opens, with its "Modem <n>" entries. Read-only: nothing is
// written, not even a default.
void LoadSelForwardToEmailRules(std::vector<TSelForwardToEmailRecord>& list);
// The rule names, the subkeys of Forwarding\Selective\ToEmail.
void GetSelForwardRuleNames(StringList& list);
// Adds the modem entries of one recipient: `recipientKey` is its absolute
// key and `modemNames` the names of its modem subkeys in registry order. In
// online-service mode only the first one that opens is read, with 0 as the
// number when its name holds none; otherwise a name that holds no number
// gives the entry's position counted from 1.
void LoadRecipientModems(std::vector<TModemForwardRecord>& modemList, std::string_view recipientKey,
                         const StringList& modemNames, bool onlineMode);

}  // namespace ov::foundation
