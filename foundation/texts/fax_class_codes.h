// Fax class and baud-rate codes of the configured modems.
//
// A modem's fax class lives in three codings: the "Fax Class" setting of
// its registry key (0 detect, 1 and 2 class 1, 3 class 2, 4 class 2.0,
// 5 class 2.1, 6 detect), the text shown to the operator, and the fax
// engine's class. Its two speeds are indexes into the baud table (0 is 33600
// down to 13 for 2400; any other index means 14400). These routines translate
// between them, read the class out of a reply to "AT+FCLASS=?", store what a
// probe found, and turn a Class 2 family hang-up code into a fax result code.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "faxengine/protocol/fax_session.h"
#include "foundation/texts/definitions.h"

namespace ov::foundation {

// The fax engine's class, as the engine defines it.
using faxengine::TFaxClass;
using enum faxengine::TFaxClass;
// A set of engine classes: bit n for the class of ordinal n.
using TFaxClasses = uint8_t;

// Baud table: index -> bits per second; any index outside 0..13 is 14400.
int BaudRateOfIndex(int index);
// The same as decimal text: "33600" ... "2400".
std::string BaudRateText(int index);
// The index of a speed text of the table (case ignored); any other text is 10.
int BaudIndexOfText(std::string_view text);
// 2400 gives 13, 4800 12, 9600 10, every other rate 8.
int BaudIndexOfRate(int rate);

// "Detect", "Class 1", ... for a setting code; empty above 6 (and below 0).
std::string FaxClassName(int setting);
// The support report's text: "Detect" for 0, "Class 2" 3, "Class 2.0" 4,
// "Class 2.1" 5, "Class 1" for every other value.
std::string FaxClassSettingText(int setting);
// Engine class of a class text, case ignored: "Detect"/"Unknown" fcDetect,
// "Class 2" fcClass2, "Class 2.0" fcClass2_0, "Class 2.1" fcClass2_1, any
// other text fcClass1.
TFaxClass FxFaxClassOfName(std::string_view text);
// Setting code of a class text: "Detect"/"Unknown" 0, "Class 2" 3,
// "Class 2.0" 4, "Class 2.1" 5, any other text 1.
int FaxClassSettingOfName(std::string_view text);
// Engine class that a modem runs for its setting: 1 fcClass1, 3 fcClass2,
// 4 fcClass2_0, 5 fcClass2_1, every other value fcDetect.
TFaxClass FxFaxClassOf(int setting);
// The setting code that a reply to "AT+FCLASS=?" names: after the first "OK"
// and then the first "1.0" are removed, "2.1" gives 5, "2.0" 4, "2" 3,
// "1" 1, nothing of these 0.
int ParseFaxClassReply(std::string_view reply);
// The names of the classes in the set ("Unknown", "Class 1", "Class 1.0",
// "Class 2", "Class 2.0", "Class 2.1"; detect adds nothing), joined by ",".
std::string FaxClassFlagsText(TFaxClasses classes);
// The addition alone when text is empty, else text + "," + addition.
std::string AppendCommaText(std::string_view text, std::string_view addition);

// "muSending", "muReceiving", "muBoth" for the "Used For" values 0 to 2.
std::string ModemUsageName(int usage);
// "FaxAge" for the online service type 0, "SRFax" for 1, else empty.
std::string IFaxServiceName(int domainType);

// Writes "Fax Class", "Baud Rate In" and "Baud Rate Out" of modem n (key
// RegistryRoot\Modems\Modem n, created when missing), and "Use ECM" True
// for class 2.1 at 33600 either way. Writes nothing when the key cannot be
// opened.
void SaveModemClassAndBaud(int modem, int setting, int receiveIndex, int sendIndex);

// The fax result to record when a fax ends (direction 0 received, 1 sent):
// for the Class 2 family the hang-up code's result, else -8069; a mapped 0
// keeps a non-zero current result.
int HangupCodeToResult(int direction, TFaxClass faxClass, int hangupCode, int currentResult);

}  // namespace ov::foundation
