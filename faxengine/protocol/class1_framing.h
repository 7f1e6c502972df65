// Class 1 framing and session parameters: what the class 1 send and receive
// machines share.
//
// In class 1 the computer runs T.30 itself; the modem only carries HDLC
// frames at 300 bit/s (AT+FTH=3 / AT+FRH=3) and page data at a modulation
// chosen with AT+FTM= / AT+FRM=. This unit builds the frames we send (their
// octets as the modem sees them: the first bit on the line is an octet's
// lowest bit), reads the frames we receive, builds and reads DIS and DCS,
// keeps the speed table with its modulation codes, falls back step by step,
// and puts the training check.
//
// Speeds and modulations (T.30 rate bits 11-14, octet 2 of DIS/DCS):
//   index  bit/s  modulation        DCS rate bits  +FTM/+FRM long/short
//   1      2400   V.27 ter          0x00           24
//   2      4800   V.27 ter          0x08           48
//   3      7200   V.29  | V.17      0x0C | 0x2C    72 | 73/74
//   4      9600   V.29  | V.17      0x04 | 0x24    96 | 97/98
//   5      12000  V.17              0x28           121/122
//   6      14400  V.17              0x20           145/146
// We choose V.17 only at 12000 and 14400; a DCS that selects V.17 at 7200
// or 9600 is read as such, so the receiver trains on the modulation the
// far end chose. A DIS announces V.27 ter (0x08), V.27 ter and V.29 (0x0C),
// or those and V.17 (0x2C).
#pragma once

#include <cstdint>
#include <string>

#include "faxengine/protocol/fax_session.h"
#include "faxengine/protocol/modem_commands.h"

namespace ov::faxengine {

// Frame octets.
inline constexpr uint8_t kFrameAddress = 0xFF;
inline constexpr uint8_t kControlFinal = 0x13;
inline constexpr uint8_t kControlNotFinal = 0x03;
inline constexpr uint8_t kFinalBit = 0x10;

// Control-field octets as recognised (the X bit, the lowest, cleared).
inline constexpr uint8_t fcfDIS = 0x80;
inline constexpr uint8_t fcfCSI = 0x40;
inline constexpr uint8_t fcfNSF = 0x20;
inline constexpr uint8_t fcfDCS = 0x82;
inline constexpr uint8_t fcfTSI = 0x42;
inline constexpr uint8_t fcfCFR = 0x84;
inline constexpr uint8_t fcfFTT = 0x44;
inline constexpr uint8_t fcfMCF = 0x8C;
inline constexpr uint8_t fcfRTN = 0x4C;
inline constexpr uint8_t fcfRTP = 0xCC;
inline constexpr uint8_t fcfMPS = 0x4E;
inline constexpr uint8_t fcfEOM = 0x8E;
inline constexpr uint8_t fcfEOP = 0x2E;
inline constexpr uint8_t fcfDCN = 0xFA;
// The X bit: set in the frames the calling station sends.
inline constexpr uint8_t fcfX = 0x01;

inline constexpr int kMinBPSIndex = 1;
inline constexpr int kMaxBPSIndex = 6;

// The speed of an index 1 to 6; 0 for any other.
int32_t SpeedOfIndex(int32_t index);
// Whether the speed of an index can run on V.17 (7200 to 14400) or needs it
// (12000, 14400).
bool IndexNeedsV17(int32_t index);
// The +FTM/+FRM code of an index on the given modulation.
std::string ModulationCode(int32_t index, bool v17, bool shortTraining);
// The session's codes: long training (training check) and short training
// (page data after CFR).
std::string LongTrainCode(const TModemClassData& cd);
std::string ShortTrainCode(const TModemClassData& cd);

// Minimum scan-line time of a code 0 to 7 in ms at normal or fine resolution.
int32_t ScanTimeMs(uint8_t scanCode, bool fine);
// The code of the scan-time bits of a received DIS or DCS (octet 3 & 0x70).
uint8_t ScanCodeOfBits(uint8_t octet3);
// The scan-time bits we send in a DCS for a code at a resolution.
uint8_t DcsScanBits(uint8_t scanCode, bool fine);
// cMinBytes := scan time at the session resolution x cSessionBPS / 8000.
void ComputeMinBytes(TModemClassData& cd);

// Octet 2 rate bits of a DIS that offers up to `index`, and of a DCS that
// selects `index` on the given modulation.
uint8_t DisRateBits(int32_t index);
uint8_t DcsRateBits(int32_t index, bool v17);
// The indices a DIS's rate bits offer (index 1 and 2 always).
std::array<bool, 7> DisModulations(uint8_t octet2);
// The index and modulation a DCS's rate bits select.
void DcsSpeedOf(uint8_t octet2, int32_t& index, bool& v17);

// Whether the current page (cPageHeader) is wide.
bool CurrentPageWide(const TModemClassData& cd);

// The information octets 2 and 3 of a DIS or DCS we send, without the frame
// around them (exposed for tests and logs).
uint8_t BuildOctet2(const TModemClassData& cd, bool isDIS);
uint8_t BuildOctet3(const TModemClassData& cd, bool isDIS);
// The 20 octets of a CSI/TSI: blanks for the missing characters, then the
// station ID from its last character to its first.
std::string StationIDOctets(std::string_view stationID);

// Reads a received DIS (isDIS) or DCS into the session parameters.
void caExtractClass1Params(TFaxRecord& fp, bool isDIS, uint8_t octet2, uint8_t octet3);
// Falls back one common speed; false when none below remains.
bool caNextBPS(TFaxRecord& fp);
// The training-check length at a speed (1.5 s of zero bytes).
int32_t TrainingCheckLength(int32_t bps);

// Fixed local capabilities: every speed; cBPSIndex the highest.
void SetStandardLocalMods(TModemClassData& cd);

// ---------------------------------------------------------------------------
// On the session's port. Frame octets that equal DLE are sent doubled.

// Pause 20 ms, then the address and the control octet (0x13 final, 0x03 not).
int32_t PutFrameHeader(TFaxRecord& fp, bool final);
int32_t PutFrameEnd(TFaxRecord& fp);  // DLE ETX
// Header, the FCF, end: MPS, EOM, EOP, DCN, and the receiver's answers.
int32_t PutShortFrame(TFaxRecord& fp, uint8_t fcf, bool final);
int32_t PutTSIFrame(TFaxRecord& fp);  // not final, FCF 0x43
int32_t PutCSIFrame(TFaxRecord& fp);  // not final, FCF 0x40
// A DIS (final, FCF 0x80) of our capabilities, or a DCS (final, FCF 0x83)
// of the session's parameters; a DCS also sets cModCode.
int32_t caPutDCSDISFrame(TFaxRecord& fp, bool isDIS);
// 1.5 s of zero bytes at the session speed, then DLE ETX; cMinTrainChars
// becomes 90 % of the count.
int32_t PutTrainingCheck(TFaxRecord& fp);

// Selects class 1 (entry 0 of the command table, "AT+FCLASS=1" or, for
// fcClass1_0, "AT+FCLASS=1.0" falling back to "AT+FCLASS=1").
bool SelectClass1(TFaxRecord& fp);
// The fixed local capabilities, after SelectClass1 when `selectFirst` (and
// only when it succeeds).
void SetStandardCapabilities(TFaxRecord& fp, bool selectFirst);

struct TFrameResult {
  int32_t code = 0;  // 0, or ecUnexpectedDCN for a DCN
  bool retrain = false;
  bool last = false;
  bool rejected = false;
};
// Reads the frame in cResponse (leading bytes before the 0xFF address
// skipped) and reacts to its type: DIS and DCS set the session parameters,
// CSI and TSI the remote ID, CFR cGotCFR, FTT/RTN/RTP ask to retrain, DCN
// gives ecUnexpectedDCN. Re-arms the reply wait unless a DIS was refused for
// the page's width or resolution (aFaxError then holds -8078 or -8079).
TFrameResult HandleClass1Frame(TFaxRecord& fp);
// The frame type's name for the dispatch log ("DISFrame", ...).
const char* FrameTypeName(uint8_t fcf);

}  // namespace ov::faxengine
