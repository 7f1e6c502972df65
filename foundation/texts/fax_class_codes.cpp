/*
 * Translates a modem's fax class and speeds between stored setting numbers, operator texts and the
 * fax engine's class values. Most routines are pure lookups without shared state;
 * SaveModemClassAndBaud alone touches the registry. A probe reply goes through ParseFaxClassReply
 * to a setting code, which FxFaxClassOf turns into an engine class and SaveModemClassAndBaud can
 * store. HangupCodeToResult takes an engine class and maps a modem hang-up code to a result
 * number.
 */
#include "foundation/texts/fax_class_codes.h"

#include <array>

#include "platform/registry.h"
#include "platform/text.h"

namespace ov::foundation {

namespace {

// The position is the stored baud index, so reordering or inserting a rate changes the meaning of
// indexes already saved in the registry.
constexpr std::array<int, 14> kBaudRates = {33600, 31200, 28800, 26400, 24000, 21600, 19200,
                                            16800, 14400, 12000, 9600,  7200,  4800,  2400};
constexpr int kDefaultBaudIndex = 8;  // 14400

// FaxClassFlagsText uses a bit number as the index into this engine array, so the array must reach
// the ordinal of fcClass2_1.
static_assert(FxFaxClassNames.size() == fcClass2_1 + 1, "a name for each of the engine's fax classes");

constexpr std::array<std::string_view, 7> kFaxClassNames = {
    "Detect", "Class 1", "Class 1", "Class 2", "Class 2.0", "Class 2.1", "Detect",
};

bool Same(std::string_view a, std::string_view b) { return platform::SameTextCp1252(a, b); }

// Removes the first occurrence of `part`, case-sensitive.
void RemoveFirst(std::string& text, std::string_view part) {
  // Later occurrences stay in the text, and a text without the part is left unchanged.
  size_t at = text.find(part);
  if (at != std::string::npos) text.erase(at, part.size());
}

}  // namespace

int BaudRateOfIndex(int index) {
  if (index < 0 || index >= static_cast<int>(kBaudRates.size())) index = kDefaultBaudIndex;
  return kBaudRates[index];
}

std::string BaudRateText(int index) { return std::to_string(BaudRateOfIndex(index)); }

int BaudIndexOfText(std::string_view text) {
  // The whole text must match, so "14400" gives 8 but "14400 bps" falls through to 10. That is
  // also the index of 9600, so a caller can't tell an unknown text from "9600".
  for (size_t i = 0; i < kBaudRates.size(); ++i)
    if (Same(text, std::to_string(kBaudRates[i]))) return static_cast<int>(i);
  return 10;
}

int BaudIndexOfRate(int rate) {
  // Rates outside the three cases share the default: 7200 gives 8, which BaudRateOfIndex reads
  // back as 14400.
  switch (rate) {
    case 2400: return 13;
    case 4800: return 12;
    case 9600: return 10;
    default: return kDefaultBaudIndex;
  }
}

std::string FaxClassName(int setting) {
  if (setting < 0 || setting >= static_cast<int>(kFaxClassNames.size())) return {};
  return std::string(kFaxClassNames[setting]);
}

// Unlike FaxClassName, this has a text for every number: setting 6 gives "Class 1" here and
// "Detect" there, and 9 gives "Class 1" here and an empty text there.
std::string FaxClassSettingText(int setting) {
  switch (setting) {
    case 0: return "Detect";
    case 3: return "Class 2";
    case 4: return "Class 2.0";
    case 5: return "Class 2.1";
    default: return "Class 1";
  }
}

TFaxClass FxFaxClassOfName(std::string_view text) {
  if (Same(text, "Detect") || Same(text, "Unknown")) return fcDetect;
  if (Same(text, "Class 2")) return fcClass2;
  if (Same(text, "Class 2.0")) return fcClass2_0;
  if (Same(text, "Class 2.1")) return fcClass2_1;
  // "Class 1" has no test of its own; it arrives here together with empty and unknown texts.
  return fcClass1;
}

int FaxClassSettingOfName(std::string_view text) {
  if (Same(text, "Detect") || Same(text, "Unknown")) return 0;
  if (Same(text, "Class 2")) return 3;
  if (Same(text, "Class 2.0")) return 4;
  if (Same(text, "Class 2.1")) return 5;
  return 1;
}

// Setting 2 falls to fcDetect, although FaxClassName shows it as "Class 1".
TFaxClass FxFaxClassOf(int setting) {
  switch (setting) {
    case 1: return fcClass1;
    case 3: return fcClass2;
    case 4: return fcClass2_0;
    case 5: return fcClass2_1;
    default: return fcDetect;
  }
}

int ParseFaxClassReply(std::string_view reply) {
  std::string rest(reply);
  RemoveFirst(rest, "OK");
  // Without this step the "1" inside "1.0" would count as class 1. "0,1.0" becomes "0," and gives
  // 0, while "0,1,1.0" becomes "0,1," and still gives 1.
  RemoveFirst(rest, "1.0");
  auto has = [&](std::string_view part) { return rest.find(part) != std::string::npos; };
  // The longer names must be tried first, because "2" is also found inside "2.0" and "2.1". The
  // highest class offered wins: "0,1,2,2.0" gives 4.
  if (has("2.1")) return 5;
  if (has("2.0")) return 4;
  if (has("2")) return 3;
  if (has("1")) return 1;
  return 0;
}

std::string AppendCommaText(std::string_view text, std::string_view addition) {
  // The first item gets no leading comma, so callers can build a list starting from an empty
  // string.
  if (text.empty()) return std::string(addition);
  std::string out(text);
  out += ',';
  out += addition;
  return out;
}

std::string FaxClassFlagsText(TFaxClasses classes) {
  std::string out;
  // Bit 1 is left out on purpose, as it stands for detect. Names come out in ascending bit order:
  // a set of 0x14 has bits 2 and 4 and gives those two names with a comma between them.
  for (int bit : {0, 2, 3, 4, 5, 6})
    if (classes & (1u << bit)) out = AppendCommaText(out, FxFaxClassNames[bit]);
  return out;
}

std::string ModemUsageName(int usage) {
  switch (usage) {
    case 0: return "muSending";
    case 1: return "muReceiving";
    case 2: return "muBoth";
    default: return {};
  }
}

std::string IFaxServiceName(int domainType) {
  switch (domainType) {
    case dtFaxAge: return "FaxAge";
    case dtSRFax: return "SRFax";
    default: return {};
  }
}

void SaveModemClassAndBaud(int modem, int setting, int receiveIndex, int sendIndex) {
  platform::Registry reg;
  const std::string key = std::string(RegistryRoot) + "\\Modems\\Modem " + std::to_string(modem);
  // The caller is not told about the failure, since the function returns nothing.
  if (!reg.OpenKey(key, true)) return;
  reg.WriteInteger("Fax Class", setting);
  reg.WriteInteger("Baud Rate In", receiveIndex);
  reg.WriteInteger("Baud Rate Out", sendIndex);
  // Baud index 0 is 33600. The value is only ever switched on here; for other classes or speeds an
  // existing "Use ECM" keeps its content.
  if (setting == 5 && (receiveIndex == 0 || sendIndex == 0)) reg.WriteBool("Use ECM", true);
  reg.CloseKey();
}

int HangupCodeToResult(int direction, TFaxClass faxClass, int hangupCode, int currentResult) {
  // Hang-up codes are interpreted for the three Class 2 variants only; for other classes neither
  // the code nor the current result is looked at.
  if (faxClass != fcClass2 && faxClass != fcClass2_0 && faxClass != fcClass2_1) return -8069;
  int result;
  switch (hangupCode) {
    case 0: result = 0; break;
    // The same code reads differently by direction: received gives -8068, sent gives -8074, and
    // any other direction value gives -8069.
    case 11: result = direction == 0 ? -8068 : direction == 1 ? -8074 : -8069; break;
    case 20: case 70: result = -6058; break;
    case 22: case 72: case 164: result = -6062; break;
    case 23: result = -6063; break;
    case 25: result = -6031; break;
    case 26: result = -6032; break;
    case 27: result = -8062; break;
    case 28: result = -6033; break;
    case 29: result = -6064; break;
    case 40: case 90: result = -6059; break;
    case 43: result = -6065; break;
    case 48: result = -6066; break;
    case 50: result = -6067; break;
    case 51: result = -6068; break;
    case 52: result = -6034; break;
    case 53: result = -6035; break;
    case 54: result = -6036; break;
    case 55: result = -6037; break;
    case 56: result = -6038; break;
    case 57: result = -6039; break;
    case 73: result = -6040; break;
    case 74: result = -6041; break;
    case 91: result = -6060; break;
    case 92: case 94: result = -6042; break;
    case 93: result = -6061; break;
    case 165: result = -6006; break;
    case 167: result = -6069; break;
    // Codes without a case of their own split by range: 180 lies within 177 to 183 and gives
    // -6062, while 100 gives -6057.
    default: result = (hangupCode >= 177 && hangupCode <= 183) ? -6062 : -6057;
  }
  // A normal hang-up must not hide an earlier failure: code 0 with a current result of -6005
  // returns -6005. A non-zero mapped result replaces the current one.
  return (result == 0 && currentResult != 0) ? currentResult : result;
}

}  // namespace ov::foundation
