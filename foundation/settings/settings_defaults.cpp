/*
 * Keeps the settings' defaults in one compile-time table and answers lookups by section and value
 * name. Each row carries a type, the default as text, a rule in words and a mark for defaults that
 * are computed elsewhere. FindSettingDefault returns a row or null, while the typed accessors go
 * through Require, which throws unless the row exists, has the requested type and holds a fixed
 * default. Computed rows can therefore be seen through the span or the lookup, but not read
 * through the typed accessors.
 */
#include "foundation/settings/settings_defaults.h"

#include <array>
#include <stdexcept>

#include "platform/text.h"

namespace ov::foundation {

namespace {

using T = TSettingType;

// Builds a Boolean row. The flag becomes the text "1" or "0", the form DefaultBool compares
// against; any other text there would read as false. The closing false marks the default as fixed,
// which Require insists on.
constexpr TSettingDefault B(std::string_view s, std::string_view v, bool d, std::string_view rule = {}) {
  return {s, v, T::Boolean, d ? "1" : "0", rule, false};
}
// Builds an Integer row. The number is given as text and is not checked when the table is built,
// so it has to be a decimal that fits 32 bits: DefaultInt converts it at each call, and text that
// does not start with a number makes that call throw.
constexpr TSettingDefault I(std::string_view s, std::string_view v, std::string_view d, std::string_view rule = {}) {
  return {s, v, T::Integer, d, rule, false};
}
// Builds a Text row. An empty string here is a real default: DefaultText returns it without an
// error, unlike the empty text of a computed row.
constexpr TSettingDefault S(std::string_view s, std::string_view v, std::string_view d, std::string_view rule = {}) {
  return {s, v, T::Text, d, rule, false};
}
// Builds a row whose default depends on other state, such as the data path or the current time.
// The type is a parameter because Text, Integer and DateTime rows all occur, and the rule is
// mandatory because the Default text is left empty and the rule is what describes the value.
constexpr TSettingDefault C(std::string_view s, std::string_view v, T type, std::string_view rule) {
  return {s, v, type, {}, rule, true};
}

// Short names for the sections, to keep the rows readable. The rows hold views, which stay valid
// because string literals live as long as the program.
constexpr std::string_view G = "General";
constexpr std::string_view F = "Fax";
// Takes the shared constant instead of a literal, so changing kModemSection moves all the modem
// rows with it.
constexpr std::string_view M = kModemSection;
constexpr std::string_view EM = "Email";
constexpr std::string_view RA = "Remote Assistant";
constexpr std::string_view PB = "Publish";
constexpr std::string_view PR = "Printing";
constexpr std::string_view AA = "Auto Archive";
// Nested sections are spelled out in full and are not derived from their parent, so renaming the
// parent means editing these too. "Days" occurs under both the archive and the purge sections,
// which is why a value name alone does not identify a row.
constexpr std::string_view AI = "Auto Archive\\Incoming";
constexpr std::string_view AO = "Auto Archive\\Outgoing";
constexpr std::string_view PG = "Automatic Purge";
constexpr std::string_view PI = "Automatic Purge\\Incoming";
constexpr std::string_view PO = "Automatic Purge\\Outgoing";
// The incoming and outgoing storage rows are close but not equal: "Split Multi Page Files" and
// "Delete Multi Page File" exist for incoming alone, "Sub by Client" for outgoing alone. Asking
// for one of them under the other section throws in the typed accessors.
constexpr std::string_view SI = "File Storage\\Incoming";
constexpr std::string_view SO = "File Storage\\Outgoing";
constexpr std::string_view CN = "Network Client Notifications";
// The %s marks are part of the stored name, and the lookup does not expand them. Callers must pass
// this pattern itself; a path with the names already filled in finds no row. The "Network
// Clients\%s" row works the same way.
constexpr std::string_view NO = "Network Client Notifications\\%s\\%s";  // one notified person

// The array size follows from the rows, so adding one needs no count. A section and value pair
// should occur once, since the lookup stops at the first match and a later duplicate would be
// hidden. Rules are descriptions and nothing here applies them: the rule "0 becomes 1" for "Fax
// Resolution" has to be carried out by the code that loads the setting. The two "Last Purge" rows
// are written out in full because they combine the DateTime type with a fixed default, which none
// of the helpers builds; no typed accessor here accepts that type, so they are read through the
// lookup.
constexpr auto kTable = std::to_array<TSettingDefault>({
    // General
    B(G, "Use Database Server", false),
    B(G, "Use 24 Hour Format", false),
    B(G, "Use CodeSite", false),
    C(G, "Data Path", T::Text, "the default data path; an empty value also gives it"),
    B(G, "Use iFax", false, "online fax service mode instead of modems"),
    S(G, "iFax UserName", ""),
    S(G, "iFax Company", ""),
    S(G, "iFax Password", ""),
    I(G, "iFax Interval", "1", "0 or less becomes 1 in memory"),
    S(G, "iFax FaxAge Fax Number", ""),
    B(G, "iFax Print Incoming", false),
    I(G, "iFax Printer Count", "0", "the printers are iFax Printer1 .. iFax Printer<count>"),
    I(G, "iFax Domain Type", "0"),
    C(G, "iFax Domain Name", T::Text, "the display domain of the domain type"),
    S(G, "iFax SRFax Number", ""),
    S(G, "iFax SRFax Email", ""),
    S(G, "iFax SRFax Account", ""),
    S(G, "iFax SRFax Password", ""),
    I(G, "iFax SR Fax Cover Page Type", "0"),
    B(G, "iFax Always Use SR Fax Cover", true),
    B(G, "iFax SRFax Delete Inbound", false),
    B(G, "iFax Delete Outbound", false),
    C(G, "iFax Delete Outgoing Type", T::Integer, "when missing: 1 if iFax Delete Outbound, else 0"),
    B(G, "iFax Delete Inbound", false),
    C(G, "iFax Delete Incoming Type", T::Integer, "when missing: 1 if iFax Delete Inbound, else 0"),
    B(G, "Use WMF to Render Cover Page", true, "True at every load"),
    B(G, "Start Suspended", false),
    B(G, "Start Minimized", false),
    B(G, "Auto Start When Windows Starts", false, "loaded into the field; writing the property runs the setter"),
    B(G, "Simulate Service At Startup", false, "read only when Auto Start is on, else False"),
    S(G, "Emergency Email", ""),
    B(G, "Auto Restart on Crash", false),
    B(G, "Send Email On Crash", false),
    B(G, "Send Email On Modem Init Failure", false),
    B(G, "Auto CheckOut", false),
    S(G, "Auto CheckOut To", ""),
    B(G, "Grid Mode", false),
    B(G, "No Backup Blobs", false),
    B(G, "Notify On Update Available", false, "False in memory when the install type is 3"),
    S(G, "Update Email", ""),
    I(G, "Update Install Type", "2"),
    S(G, "Primary Archive", "Default", "loaded only"),
    C(G, "Archive Path", T::Text, "from Archives\\Default: the data path followed by Archive"),
    // Fax
    B(F, "Move to Root", true),
    S(F, "Default Folder IN", "", "Trash (any case) becomes empty"),
    S(F, "Default Folder OUT", "", "Trash (any case) becomes empty"),
    S(F, "Default Template File", ""),
    I(F, "Fax Resolution", "1", "0 becomes 1"),
    B(F, "Restrict Transmissions", false, "False in memory in online fax service mode"),
    C(F, "Restrict Start Time", T::DateTime, "the current date and time"),
    C(F, "Restrict End Time", T::DateTime, "the current date and time"),
    // Permissions, Modems, Junk Fax Filters
    B("Permissions", "No Set Permissions", false, "copied to the global flag"),
    S("Permissions", "Access Group", "", "the group given access to the data folder; empty: the server user's own group"),
    B("Permissions", "Export Settings Password To Clients", false,
      "the client object files carry the settings password in clear"),
    I("Modems", "Modems Configured", "0"),
    I("Junk Fax Filters", "Filter Type", "2", "also 2 when the section is missing"),
    B("Junk Fax Filters", "Reject On NO CSID", false, "read only when the filter type is 0"),
    // Printing
    B(PR, "Print Outgoing Confirmation", false),
    B(PR, "Print Incoming Confirmation", false),
    B(PR, "Print Outgoing Success Only", false),
    B(PR, "Print Incoming Success Only", false),
    B(PR, "Always Print Confirmation", false),
    B(PR, "Always Print Status", false),
    I(PR, "Page Size", "0"),
    B(PR, "Print Real Time", false),
    // Email
    S(EM, "Smtp Server", ""),
    I(EM, "Smtp Port", "25"),
    S(EM, "From Email", ""),
    I(EM, "Smtp Authentication Method", "0"),
    S(EM, "Smtp User", ""),
    S(EM, "Smtp Password", "", "enciphered"),
    B(EM, "Use SSL", false),
    B(EM, "Implicit", false),
    S(EM, "Pop Server", ""),
    S(EM, "Pop User", ""),
    S(EM, "Pop Password", "", "enciphered"),
    I(EM, "Pop Port", "110"),
    I(EM, "Timeout", "20"),
    B(EM, "Allow Plain Text Login", false),
    // Remote Assistant
    B(RA, "Use Remote Assistant", false),
    S(RA, "Smtp Server", ""),
    I(RA, "Smtp Port", "25"),
    S(RA, "From Email", ""),
    I(RA, "Smtp Authentication Method", "0"),
    S(RA, "Smtp User", ""),
    S(RA, "Smtp Password", "", "enciphered"),
    B(RA, "Use SSL", false),
    B(RA, "Implicit", false),
    S(RA, "Pop Server", ""),
    S(RA, "Pop User", ""),
    S(RA, "Pop Password", "", "enciphered"),
    I(RA, "Pop Port", "110"),
    I(RA, "Timeout", "20"),
    S(RA, "Pop Mail Server", ""),
    I(RA, "Pop Mail Port", "110"),
    S(RA, "Pop Mail User", ""),
    S(RA, "Pop Mail Password", "", "enciphered"),
    I(RA, "Pop Mail Timeout", "20"),
    B(RA, "Delete Non Fax Mail", false),
    // Publish
    B(PB, "Enabled", false),
    S(PB, "FTP Address", ""),
    S(PB, "FTP User", ""),
    S(PB, "FTP Password", "", "enciphered"),
    I(PB, "FTP Port", "21"),
    S(PB, "Server Path", ""),
    B(PB, "On Local Net", false),
    S(PB, "Network Path", ""),
    S(PB, "Web URL", ""),
    S(PB, "Company Name", ""),
    S(PB, "HTML File", ""),
    S(PB, "Font Name", "Tahoma"),
    I(PB, "Font Size", "12"),
    S(PB, "Text Color", "clBlack", "a colour name"),
    B(PB, "Notify Contacts", true),
    B(PB, "Include Failures", false),
    B(PB, "Automatic Publishing", false),
    I(PB, "Update Minutes", "1"),
    S(PB, "Last Update", ""),
    // Forwarding
    I("Forwarding", "File Format", "0"),
    B("Forwarding\\General\\ToEmail", "Enabled", false),
    B("Forwarding\\General\\ToEmail", "Include External File in Mail Subject", false),
    B("Forwarding\\General\\ToEmail", "Forward Use Template", true),
    S("Forwarding\\General\\ToEmail", "Email Subject", "Fax Received From: $F On: $D at $T"),
    B("Forwarding\\Selective\\ToEmail", "Enabled", false),
    B("Forwarding\\General\\ToFax", "Enabled", false),
    B("Forwarding\\Selective\\ToFax", "Enabled", false),
    // Network clients
    I("Network Clients\\%s", "Priority", "1"),
    S(NO, "Name", ""),
    B(NO, "Notify", true),
    B(NO, "Attach", true),
    B(NO, "Use PDF", true),
    B(NO, "Zip Attachment", false),
    B(NO, "Notify (Incoming)", false),
    B(NO, "Attach (Incoming)", false),
    B(NO, "Use PDF (Incoming)", false),
    B(NO, "Zip Attachment (Incoming)", false),
    B(NO, "Failures Only (Outgoing)", false),
    B(NO, "Failures Only (Incoming)", false),
    // Network client notifications
    S(CN, "Notify Subject", "Sent Fax Notification Fax Sent to: $R at $F"),
    B(CN, "Notify Use Template", true),
    S(CN, "Notify Subject (Incoming)", "Received Fax Notification Fax Received From: $F"),
    B(CN, "Notify Use Template (Incoming)", true),
    // Auto Archive
    B(AA, "Enable Auto Archive", false, "recomputed at load"),
    S(AA, "Destination Archive", "Default"),
    I(AA, "Plan Type", "0"),
    B(AA, "Normalize", false, "read only when the plan type is 1"),
    S(AA, "Base Folder", ""),
    B(AI, "Enabled", false),
    I(AI, "Days", "30"),
    S(AI, "Legacy Destination Archive", ""),
    B(AO, "Enabled", false),
    I(AO, "Days", "30"),
    S(AO, "Legacy Destination Archive", ""),
    // Automatic Purge
    B(PG, "Enabled", false, "False in memory when the purge type is 3"),
    I(PG, "Purge Type", "3"),
    I(PI, "Days", "30"),
    {PI, "Last Purge", T::DateTime, "0", "stored as a date", false},
    I(PO, "Days", "30"),
    {PO, "Last Purge", T::DateTime, "0", "stored as a date", false},
    // File Storage
    I(SI, "Type", "0"),
    S(SI, "Folder", ""),
    B(SI, "Use Template", false),
    I(SI, "Folder Date Format", "0", "index into the file date formats"),
    S(SI, "Template", ""),
    S(SI, "Date Format", "mm-dd-yyyy"),
    S(SI, "Time Format", "hh-mm-ss-zzz ampm"),
    B(SI, "Replace Spaces", false),
    B(SI, "Sub by Modem", false),
    B(SI, "Sub by Date", false),
    B(SI, "Sub by CSID", false),
    B(SI, "Sub By Group", false),
    B(SI, "Use Group Subfolders", false),
    B(SI, "Use Serial", false),
    B(SI, "Prepend Fax", false),
    B(SI, "Split Multi Page Files", false),
    B(SI, "Delete Multi Page File", false, "read only when splitting"),
    I(SI, "Last Serial", "1"),
    I(SO, "Type", "0"),
    S(SO, "Folder", ""),
    B(SO, "Use Template", false),
    I(SO, "Folder Date Format", "0", "index into the file date formats"),
    S(SO, "Template", ""),
    S(SO, "Date Format", "mm-dd-yyyy"),
    S(SO, "Time Format", "hh-mm-ss-zzz ampm"),
    B(SO, "Replace Spaces", false),
    B(SO, "Sub by Modem", false),
    B(SO, "Sub by Date", false),
    B(SO, "Sub by CSID", false),
    B(SO, "Sub By Group", false),
    B(SO, "Use Group Subfolders", false),
    B(SO, "Sub by Client", false),
    B(SO, "Use Serial", false),
    B(SO, "Prepend Fax", false),
    I(SO, "Last Serial", "1"),
    // One configured modem
    I(M, "Modem Number", "0"),
    S(M, "Modem Name", "", "a record only for an installed modem of that name"),
    I(M, "Com Port", "0", "replaced by the installed modem's port"),
    I(M, "Used For", "2", "0 sending, 1 receiving, 2 both, 3 not used"),
    I(M, "Baud Rate In", "0", "above 14400 becomes 8 for class codes 1 to 4"),
    I(M, "Baud Rate Out", "0", "above 14400 becomes 8 for class codes 1 to 4"),
    I(M, "Fax Class", "2"),
    I(M, "Flow Control", "0"),
    I(M, "Comm Thread Priority", "0"),
    B(M, "Reset Modem", true),
    S(M, "Reset Command", "ATZ"),
    B(M, "Pulse Dialing", false),
    B(M, "Blind Dial", false),
    B(M, "Use Event Word", true),
    I(M, "Port Delay", "0"),
    I(M, "Abort Interval", "5"),
    B(M, "Use ECM", false, "off for class codes 0, 1 and 6; for 5 on exactly above 14400"),
    B(M, "Detect Busy", true),
    S(M, "Dial Prefix", ""),
    S(M, "Dial Suffix", ""),
    B(M, "Keep Logs", false),
    B(M, "Include Page In Log", false),
    B(M, "Yield CPU", false),
    B(M, "Speaker Off", false),
    B(M, "Adjust Dialing Speed", true),
    I(M, "S11 Register", "120", "read only when Adjust Dialing Speed, else 120"),
    B(M, "Receive Mode at Startup", false),
    I(M, "Wait to connect", "60"),
    I(M, "Answer On Ring", "2"),
    I(M, "Retry Attempts", "2"),
    I(M, "Wait On Busy", "30"),
    I(M, "Print Outgoing Fax Options", "0"),
    B(M, "Print status on fax", false),
    I(M, "Print Incoming Fax Options", "0"),
    B(M, "Print Real Time", false),
    I(M, "Modem Type", "0"),
    S(M, "Receive Init", ""),
    S(M, "Send Init", ""),
    S(M, "Station ID", ""),
    B(M, "Suppress Progress Window", false),
    B(M, "Use Caller ID", true),
    S(M, "Caller ID Modem Init", "AT+VCID"),
    B(M, "Use Distinctive Ring", false),
    S(M, "DR Modem Init", "AT+VDR=1,10"),
    S(M, "DR DRON Value", "9"),
    S(M, "Save folder In", "", "when empty: the incoming storage folder followed by Modem <number>"),
    S(M, "Save folder Out", "", "when empty: the outgoing storage folder followed by Modem <number>"),
});

// The strict lookup behind the typed accessors. A misspelt name or the wrong accessor raises an
// error that names the setting, instead of passing as an empty or zero default. The returned
// reference points into the static table and stays valid.
const TSettingDefault& Require(std::string_view section, std::string_view value, TSettingType type) {
  const TSettingDefault* d = FindSettingDefault(section, value);
  // The null test must come first because the other two dereference the row. The Computed test is
  // needed even when the type matches: "iFax Delete Outgoing Type" is an Integer row with empty
  // text, which would otherwise reach the number conversion.
  if (d == nullptr || d->Type != type || d->Computed)
    throw std::logic_error("no fixed default for " + std::string(section) + " \"" + std::string(value) + "\"");
  return *d;
}

}  // namespace

// Gives a view of the table without copying it. Computed rows and %s patterns are included, so a
// caller walking the span has to check Computed before using Default.
std::span<const TSettingDefault> SettingDefaults() { return kTable; }

// Scans the rows in order and needs both names to match. The pointer refers to the static table,
// so the caller does not own it; null means that no row matched, and a computed row is returned
// like any other.
const TSettingDefault* FindSettingDefault(std::string_view section, std::string_view value) {
  // The loop variable must stay a reference: its address is returned, and the address of a copy
  // would dangle.
  for (const auto& d : kTable)
    if (platform::SameTextCp1252(d.Section, section) && platform::SameTextCp1252(d.Value, value)) return &d;
  return nullptr;
}

// "Move to Root" in section "Fax" holds "1" and gives true; "Fax Resolution" in the same section
// throws, because it is an Integer row even though its text is also "1".
bool DefaultBool(std::string_view section, std::string_view value) {
  return Require(section, value, TSettingType::Boolean).Default == "1";
}

int32_t DefaultInt(std::string_view section, std::string_view value) {
  // The view is copied into a string because std::stol does not take a view. "Smtp Port" in
  // section "Email" goes from "25" to 25.
  return static_cast<int32_t>(std::stol(std::string(Require(section, value, TSettingType::Integer).Default)));
}

// Returns a copy that the caller owns. "Font Name" in section "Publish" gives "Tahoma" and "FTP
// User" there gives an empty string, while "Data Path" in section "General" throws because it is
// computed.
std::string DefaultText(std::string_view section, std::string_view value) {
  return std::string(Require(section, value, TSettingType::Text).Default);
}

}  // namespace ov::foundation
