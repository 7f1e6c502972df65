// Class 1 frames, DIS/DCS, the speed table, fall-back and the training
// check (see class1_framing.h).
//
// DIS and DCS octets, as this engine sends them (T.30 bit n is bit n-1 of
// the octet stream, lowest bit first on the line):
//   octet 1  0x00
//   octet 2  0x02 (receiver fax operation) | 0x40 fine | rate bits
//   octet 3  DIS 0xF9: widths 215/255 mm, lengths A4/B4, 0 ms scan time,
//            extend; DCS 0x88 | scan-time bits | 0x01 when the page is wide
//   octet 4  0x00 (the extension octet 3 announces)
#include "faxengine/protocol/class1_framing.h"

#include <algorithm>
#include <array>

#include "faxengine/base/fx_errors.h"
#include "faxengine/serial/dispatcher.h"
#include "faxengine/base/fx_timing.h"

namespace ov::faxengine {
namespace {

// Turns session parameters into T.30 frame octets and back, and puts frames and the training check
// on the modem port. An index from 1 to 6 ties speed, modulation code and rate bits together. The
// session's is cBPSIndex; cSessionBPS, cSessionV17 and cMinBytes follow from it, so code that
// moves the index must refresh them too. A received DIS makes us choose the index, a received DCS
// dictates it, and caNextBPS lowers it. HandleClass1Frame parses cResponse, updates this shared
// session data and tells its caller whether to retrain or stop.
constexpr std::array<int32_t, 7> kSpeeds = {0, 2400, 4800, 7200, 9600, 12000, 14400};

// Scan-time codes 0 to 7: time at normal and at fine resolution.
struct ScanTime {
  int32_t normalMs;
  int32_t fineMs;
};
constexpr std::array<ScanTime, 8> kScanTimes = {{{0, 0}, {5, 5}, {10, 5}, {10, 10}, {20, 10}, {20, 20}, {40, 20}, {40, 40}}};

// T.30 bits 21-23 of a DIS (octet 3 & 0x70) and the code they announce:
// 0x00 20 ms, 0x10 5 ms, 0x20 10 ms, 0x40 40 ms, 0x70 0 ms; with halved fine
// times 0x30 20/10 ms, 0x50 40/20 ms, 0x60 10/5 ms.
constexpr std::array<uint8_t, 8> kScanCodeOfBits = {5, 1, 3, 4, 7, 6, 2, 0};

// DCS scan-time bits per code: a DCS carries one time, the one for the
// session's resolution.
uint8_t DcsBitsOfMs(int32_t ms) {
  // A DCS has no code for split times, so the receiver reads back a code whose two times are
  // equal. Code 4 (20/10 ms) at fine resolution is sent as 10 ms, 0x20, which ScanCodeOfBits turns
  // into code 3, 10 ms at either resolution.
  switch (ms) {
    case 0: return 0x70;
    case 5: return 0x10;
    case 10: return 0x20;
    case 40: return 0x40;
    default: return 0x00;  // 20 ms
  }
}

}  // namespace

int32_t SpeedOfIndex(int32_t index) {
  // Entry 0 of the table only keeps the 1-based indices aligned; the range test also covers index
  // 0, which caNextBPS leaves behind when no speed remains.
  return (index >= kMinBPSIndex && index <= kMaxBPSIndex) ? kSpeeds[static_cast<std::size_t>(index)] : 0;
}

// False for 7200 and 9600 although V.17 can carry them. Callers that derive cSessionV17 from this
// therefore use V.29 at those two speeds; only a received DCS can set V.17 there.
bool IndexNeedsV17(int32_t index) { return index == 5 || index == 6; }

// The flags matter only where a speed has several codes: 1 and 2 ignore both, 5 and 6 ignore v17,
// and V.29 has one code for long and short training. Any other index gives an empty string.
std::string ModulationCode(int32_t index, bool v17, bool shortTraining) {
  switch (index) {
    case 1: return "24";
    case 2: return "48";
    case 3: return v17 ? (shortTraining ? "74" : "73") : "72";
    case 4: return v17 ? (shortTraining ? "98" : "97") : "96";
    case 5: return shortTraining ? "122" : "121";
    case 6: return shortTraining ? "146" : "145";
    default: return "";
  }
}

std::string LongTrainCode(const TModemClassData& cd) { return ModulationCode(cd.cBPSIndex, cd.cSessionV17, false); }
std::string ShortTrainCode(const TModemClassData& cd) { return ModulationCode(cd.cBPSIndex, cd.cSessionV17, true); }

int32_t ScanTimeMs(uint8_t scanCode, bool fine) {
  // The mask keeps the lookup inside the eight entries whatever the caller passes.
  const ScanTime& t = kScanTimes[scanCode & 7];
  return fine ? t.fineMs : t.normalMs;
}

uint8_t ScanCodeOfBits(uint8_t octet3) { return kScanCodeOfBits[(octet3 >> 4) & 7]; }

uint8_t DcsScanBits(uint8_t scanCode, bool fine) { return DcsBitsOfMs(ScanTimeMs(scanCode, fine)); }

void ComputeMinBytes(TModemClassData& cd) {
  // Milliseconds times bits per second, divided by 1000 and by 8, gives bytes: 20 ms at 14400
  // bit/s is 36. The scan code, session resolution and session speed must be set before the call,
  // and a change to one of them needs another call.
  cd.cMinBytes = ScanTimeMs(cd.cScanCode, cd.cSessionRes) * cd.cSessionBPS / 8000;
}

// A DIS names modulations, not single speeds: indices 3 and 4 both give 0x0C, and 5 and 6 both
// give 0x2C.
uint8_t DisRateBits(int32_t index) {
  switch (index) {
    case 1: return 0x00;
    case 2: return 0x08;
    case 5:
    case 6: return 0x2C;
    default: return 0x0C;
  }
}

uint8_t DcsRateBits(int32_t index, bool v17) {
  switch (index) {
    case 1: return 0x00;
    case 2: return 0x08;
    case 3: return v17 ? 0x2C : 0x0C;
    case 5: return 0x28;
    case 6: return 0x20;
    default: return v17 ? 0x24 : 0x04;  // 4, and any other value
  }
}

std::array<bool, 7> DisModulations(uint8_t octet2) {
  std::array<bool, 7> m{};
  m[1] = m[2] = true;
  if (octet2 & 0x04) m[3] = m[4] = true;              // V.29
  // The whole four-bit pattern is compared, because a single bit of it does not announce V.17:
  // 0x0C has two of the three bits and offers V.27 ter and V.29 only.
  if ((octet2 & 0x3C) == 0x2C) m[5] = m[6] = true;   // V.27 ter, V.29 and V.17
  return m;
}

void DcsSpeedOf(uint8_t octet2, int32_t& index, bool& v17) {
  v17 = false;
  // The V.17 patterns must be tested first, on all four rate bits. The second switch drops bit
  // 0x20, so 0x20 (14400) would look like 0x00 (2400) there, and 0x2C (V.17 at 7200) like V.29.
  switch (octet2 & 0x3C) {
    case 0x20: index = 6; v17 = true; return;
    case 0x28: index = 5; v17 = true; return;
    case 0x24: index = 4; v17 = true; return;
    case 0x2C: index = 3; v17 = true; return;
    default: break;
  }
  switch (octet2 & 0x0C) {
    case 0x00: index = 1; return;
    case 0x08: index = 2; return;
    case 0x0C: index = 3; return;
    default: index = 4; return;
  }
}

bool CurrentPageWide(const TModemClassData& cd) { return (cd.cPageHeader.PageFlags & pfWide) != 0; }

uint8_t BuildOctet2(const TModemClassData& cd, bool isDIS) {
  uint8_t o = 0x02;
  // A DIS announces fine resolution regardless of the page, while a DCS sets it only when the
  // session uses it. A fine DCS at index 6 becomes 0x02 | 0x40 | 0x20 = 0x62.
  if (isDIS || cd.cResC == '1') o |= 0x40;
  o |= isDIS ? DisRateBits(cd.cBPSIndex) : DcsRateBits(cd.cBPSIndex, cd.cSessionV17);
  return o;
}

uint8_t BuildOctet3(const TModemClassData& cd, bool isDIS) {
  if (isDIS) return 0xF9;
  uint8_t o = static_cast<uint8_t>(0x88 | DcsScanBits(cd.cScanCode, cd.cResC == '1'));
  if (CurrentPageWide(cd)) o |= 0x01;
  return o;
}

std::string StationIDOctets(std::string_view stationID) {
  // A longer ID keeps its first 20 characters, so the padding length below cannot go negative.
  // "123" becomes 17 blanks and then "321"; HandleClass1Frame undoes this by reading from the last
  // octet back.
  std::string id(stationID.substr(0, kStationIDLength));
  std::string out(kStationIDLength - id.size(), ' ');
  out.append(id.rbegin(), id.rend());
  return out;
}

void caExtractClass1Params(TFaxRecord& fp, bool isDIS, uint8_t octet2, uint8_t octet3) {
  TModemClassData& cd = *fp.ClassData;
  // Capabilities of an earlier frame must not linger. A DCS selects one speed and lists no
  // capabilities, so after it only indices 1 and 2 stay marked.
  cd.cRmtMods = {};
  cd.cRmtMods[1] = cd.cRmtMods[2] = true;
  if (isDIS) {
    cd.cRmtMods = DisModulations(octet2);
    int32_t index = kMaxBPSIndex;
    // Takes the highest speed both sides support within cMaxFaxBPS. With all local speeds, a 14400
    // limit and a DIS with 0x0C, indices 6 and 5 fail and 4 (9600) is taken. Index 1 ends the
    // search untested, so the result is a valid index even when nothing matches.
    while (index > kMinBPSIndex &&
           !(cd.cLocalMods[index] && cd.cRmtMods[index] && SpeedOfIndex(index) <= cd.cMaxFaxBPS)) {
      --index;
    }
    cd.cBPSIndex = index;
    cd.cSessionV17 = IndexNeedsV17(index);
  } else {
    DcsSpeedOf(octet2, cd.cBPSIndex, cd.cSessionV17);
  }
  cd.cSessionBPS = SpeedOfIndex(cd.cBPSIndex);
  // For a DIS we are the sender and our own page settings decide resolution and width; for a DCS
  // the far end has decided and its bits are taken over.
  cd.cSessionRes = isDIS ? cd.cResC == '1' : (octet2 & 0x40) != 0;
  cd.cSessionWid = isDIS ? CurrentPageWide(cd) : (octet3 & 0x03) == 0x01;
  cd.cSessionECM = false;
  if (isDIS) {
    cd.canDoHighRes = (octet2 & 0x40) != 0;
    // Bits 17-18: 0x01 offers 255 mm, 0x02 offers 255 and 303 mm.
    cd.cCanDoWide = (octet3 & 0x03) == 0x01 || (octet3 & 0x03) == 0x02;
    if (afLogging(fp)) {
      afLogF(fp, "[In caExtractClass1Params DIS: %s] cSessionBPS: %d, B2: %d, canDoHighRes: %s, cSessionWid: %s",
             {BoolText(isDIS), cd.cSessionBPS, octet2, BoolText(cd.canDoHighRes), BoolText(cd.cSessionWid)});
      afLog(fp, "Remote Modulations...");
      for (int32_t i = kMinBPSIndex; i <= kMaxBPSIndex; ++i) {
        afLogF(fp, "Supports: %s : %s", {ModulationCode(i, IndexNeedsV17(i), false), YesNoText(cd.cRmtMods[i])});
      }
    }
  }
  cd.cScanCode = ScanCodeOfBits(octet3);
  // Must come last, since it uses the speed, resolution and scan code set above.
  ComputeMinBytes(cd);
}

bool caNextBPS(TFaxRecord& fp) {
  TModemClassData& cd = *fp.ClassData;
  afLogF(fp, "caNextBPS, cBPSIndex: %d", {cd.cBPSIndex});
  // The index drops before the first test, so a success means a lower speed than before. From 5
  // with V.29 on both sides it stops at 4, which gives 9600 without V.17.
  do {
    if (cd.cBPSIndex > 0) --cd.cBPSIndex;
    if (afLogging(fp)) {
      afLogF(fp, "Dec(cBPSIndex), cBPSIndex: %d", {cd.cBPSIndex});
      afLogF(fp, "cLocalMods[cBPSIndex]: %s", {BoolText(cd.cLocalMods[cd.cBPSIndex])});
      afLogF(fp, "cRmtMods[cBPSIndex]: %s", {BoolText(cd.cRmtMods[cd.cBPSIndex])});
    }
  } while (cd.cBPSIndex > 0 && !(cd.cLocalMods[cd.cBPSIndex] && cd.cRmtMods[cd.cBPSIndex]));
  // At index 0 the session keeps its last speed and modulation, so callers must go by the return
  // value and not by cSessionBPS.
  if (cd.cBPSIndex > 0) {
    cd.cSessionBPS = SpeedOfIndex(cd.cBPSIndex);
    cd.cSessionV17 = IndexNeedsV17(cd.cBPSIndex);
  }
  afLogF(fp, "cBPSIndex: %d", {cd.cBPSIndex});
  afLogF(fp, "New SessionBPS: %d", {cd.cSessionBPS});
  ComputeMinBytes(cd);
  return cd.cBPSIndex > 0;
}

// 1.5 s of data in bytes is bps * 1.5 / 8: 9600 gives 1800. 2400 and unlisted speeds share the
// default of 450.
int32_t TrainingCheckLength(int32_t bps) {
  switch (bps) {
    case 4800: return 900;
    case 7200: return 1350;
    case 9600: return 1800;
    case 12000: return 2250;
    case 14400: return 2700;
    default: return 450;
  }
}

void SetStandardLocalMods(TModemClassData& cd) {
  static constexpr const char* kCapabilities = "3,24,48,72,96,73,74,97,98,121,122,145,146";
  cd.cLocalMods = {};
  cd.cLocalMods[1] = cd.cLocalMods[2] = true;
  cd.cBPSIndex = 1;
  const std::vector<std::string> codes = SplitTokens(kCapabilities, ',');
  for (int32_t i = 3; i <= kMaxBPSIndex; ++i) {
    // Only the long-training code is looked up, 72, 96, 121 or 145 for indices 3 to 6. Since the
    // loop climbs, cBPSIndex ends at the highest match.
    const std::string code = ModulationCode(i, IndexNeedsV17(i), false);
    cd.cLocalMods[i] = std::find(codes.begin(), codes.end(), code) != codes.end();
    if (cd.cLocalMods[i]) cd.cBPSIndex = i;
  }
}

// ---------------------------------------------------------------------------
// On the port

namespace {

int32_t PutOctets(TFaxRecord& fp, std::string_view octets) {
  std::string out;
  for (char c : octets) {
    out += c;
    // The modem takes DLE as the start of a control pair such as DLE ETX, so a data octet of that
    // value must be doubled or it could end the frame early.
    if (static_cast<uint8_t>(c) == DLE) out += c;
  }
  return fp.aPData->aPort->WriteBlock(out.data(), static_cast<uint32_t>(out.size()));
}

int32_t PutOctet(TFaxRecord& fp, uint8_t o) { return PutOctets(fp, std::string_view(reinterpret_cast<char*>(&o), 1)); }

int32_t PutIDFrame(TFaxRecord& fp, uint8_t fcf) {
  // Sent as not final because another frame, the DIS or DCS, follows in the same transmission.
  // Each step runs only if the one before returned 0.
  int32_t r = PutFrameHeader(fp, false);
  if (r == 0) r = PutOctet(fp, fcf);
  if (r == 0) r = PutOctets(fp, StationIDOctets(fp.aPData->aStationID));
  if (r == 0) r = PutFrameEnd(fp);
  return r;
}

}  // namespace

int32_t PutFrameHeader(TFaxRecord& fp, bool final) {
  PauseMs(fp, kFrameHeaderPauseMs);
  const uint8_t header[2] = {kFrameAddress, final ? kControlFinal : kControlNotFinal};
  // Written without DLE doubling, which these octets do not need: none of 0xFF, 0x13 and 0x03
  // equals DLE.
  return fp.aPData->aPort->WriteBlock(header, 2);
}

int32_t PutFrameEnd(TFaxRecord& fp) {
  // Must bypass PutOctets, which would double the DLE and turn the end mark into data.
  const uint8_t end[2] = {DLE, ETX};
  return fp.aPData->aPort->WriteBlock(end, 2);
}

int32_t PutShortFrame(TFaxRecord& fp, uint8_t fcf, bool final) {
  int32_t r = PutFrameHeader(fp, final);
  if (r == 0) r = PutOctet(fp, fcf);
  if (r == 0) r = PutFrameEnd(fp);
  return r;
}

int32_t PutTSIFrame(TFaxRecord& fp) { return PutIDFrame(fp, fcfTSI | fcfX); }
int32_t PutCSIFrame(TFaxRecord& fp) { return PutIDFrame(fp, fcfCSI); }

int32_t caPutDCSDISFrame(TFaxRecord& fp, bool isDIS) {
  TModemClassData& cd = *fp.ClassData;
  afLogF(fp, "caPutDCSDISFrame[OLD_WAY] [DIS:%s", {BoolText(isDIS)});
  int32_t r = PutFrameHeader(fp, true);
  const uint8_t octet2 = BuildOctet2(cd, isDIS);
  const uint8_t octet3 = BuildOctet3(cd, isDIS);
  // Keeps the modulation for the training check in step with the speed this DCS announces, also
  // after caNextBPS has changed the index.
  if (!isDIS) cd.cModCode = LongTrainCode(cd);
  if (afLogging(fp)) {
    afLogF(fp, isDIS ? "DIS Sent: %d  %s" : "DCS Sent: %d  %s", {octet2, BinaryText(octet2)});
    if (isDIS) afLogF(fp, "cBPSIndex: %d ,cModCode: %s", {cd.cBPSIndex, cd.cModCode});
    afLogF(fp, "cMaxFaxBPS: %d", {cd.cMaxFaxBPS});
    afLogF(fp, "cBPSIndex: %d", {cd.cBPSIndex});
  }
  // FCF, then information octets 1 to 4. With address and control in front, octets 2 and 3 land at
  // positions 4 and 5, where HandleClass1Frame reads them.
  const uint8_t frame[5] = {static_cast<uint8_t>(isDIS ? fcfDIS : (fcfDCS | fcfX)), 0x00, octet2, octet3, 0x00};
  if (r == 0) r = PutOctets(fp, std::string_view(reinterpret_cast<const char*>(frame), sizeof frame));
  if (r == 0) r = PutFrameEnd(fp);
  return r;
}

int32_t PutTrainingCheck(TFaxRecord& fp) {
  TModemClassData& cd = *fp.ClassData;
  int32_t count = TrainingCheckLength(cd.cSessionBPS);
  // 90 % of the full count, taken before the loop uses count up: 2700 gives 2430.
  cd.cMinTrainChars = count * 90 / 100;
  int32_t r = 0;
  while (count > 0 && r == 0) {
    // The buffer may be shorter than the check and is then sent repeatedly; it must hold at least
    // one byte for count to go down. Zero bytes need no DLE doubling.
    const int32_t block = std::min<int32_t>(count, static_cast<int32_t>(cd.cZeroBuffer.size()));
    r = fp.aPData->aPort->WriteBlock(cd.cZeroBuffer.data(), static_cast<uint32_t>(block));
    count -= block;
  }
  if (r == 0) r = PutFrameEnd(fp);
  return r;
}

bool SelectClass1(TFaxRecord& fp) {
  TModemClassData& cd = *fp.ClassData;
  // Also matches "AT+FCLASS=1.0". An entry that already selects class 1 is sent as it stands, with
  // no second attempt.
  if (cd.cCommands[0].find("AT+FCLASS=1") != std::string::npos) {
    return ExecModemCommand(fp, cd.cCommands[0], cd.cCmdERROR, cd.cCmdTimedOut);
  }
  cd.cCommands[0] = fp.aPData->aFaxClass == fcClass1_0 ? "AT+FCLASS=1.0" : "AT+FCLASS=1";
  bool ok = ExecModemCommand(fp, cd.cCommands[0], cd.cCmdERROR, cd.cCmdTimedOut);
  if (!ok) {
    // The entry keeps this fallback, so later calls send it directly. For a class other than
    // fcClass1_0 this repeats the command that just failed.
    cd.cCommands[0] = "AT+FCLASS=1";
    ok = ExecModemCommand(fp, cd.cCommands[0], cd.cCmdERROR, cd.cCmdTimedOut);
  }
  return ok;
}

void SetStandardCapabilities(TFaxRecord& fp, bool selectFirst) {
  if (selectFirst && !SelectClass1(fp)) return;
  afLog(fp, "Setting standard capabilities");
  // This text is a copy of kCapabilities in SetStandardLocalMods; change both together.
  afLog(fp, "Set: 3,24,48,72,96,73,74,97,98,121,122,145,146");
  SetStandardLocalMods(*fp.ClassData);
}

TFrameResult HandleClass1Frame(TFaxRecord& fp) {
  TModemClassData& cd = *fp.ClassData;
  TFaxSessionData& d = *fp.aPData;
  TFrameResult result;
  // Only a view into cResponse, so cResponse must stay unchanged until the frame has been read.
  std::string_view frame(cd.cResponse);
  while (frame.size() > 1 && static_cast<uint8_t>(frame[0]) != kFrameAddress) frame.remove_prefix(1);
  // Positions count from the address: 0 address, 1 control, 2 FCF, data from 3. Octets past the
  // end read as 0, so a cut-off frame cannot cause a read outside the response.
  auto octet = [&](std::size_t i) -> uint8_t { return i < frame.size() ? static_cast<uint8_t>(frame[i]) : 0; };
  result.last = (octet(1) & kFinalBit) != 0;
  cd.cLastFCF = octet(2);
  // Clearing the X bit lets one case serve both directions, as 0x83 and 0x82 are both a DCS.
  // cLastFCF keeps the octet as received.
  const uint8_t fcf = static_cast<uint8_t>(cd.cLastFCF & ~fcfX);
  if (afLogging(fp)) {
    if (result.last) {
      afLog(fp, "Last set to true");
      afLogF(fp, "cPresponse: %s", {cd.cResponse});
    }
    afLogF(fp, fcf == fcfRTP ? "Frametype: %s" : "FrameType: %s", {FrameTypeName(fcf)});
  }
  auto logRetrain = [&] {
    if (!afLogging(fp)) return;
    afLogF(fp, "Retrain: %s", {BoolText(result.retrain)});
    afLogF(fp, "cMorePages: %s", {BoolText(cd.cMorePages)});
    afLogF(fp, "aCurrpage: %d", {d.aCurrPage});
  };
  if (frame.size() >= 3) {
    switch (fcf) {
      case fcfDIS:
        caExtractClass1Params(fp, true, octet(4), octet(5));
        // This test and the next need the far end's abilities that the call above has just stored.
        // A refusal returns at once, without a new reply wait.
        if (CurrentPageWide(cd) && !cd.cCanDoWide) {
          afReportError(fp, ecFaxWidthNotSupported);
          return result;
        }
        if (cd.cResC == '1' && !cd.canDoHighRes) {
          afReportError(fp, ecFaxResolutionNotSupported);
          return result;
        }
        d.aFaxProgress = fpSessionParams;
        cd.cForceStatus = true;
        break;
      case fcfCSI:
      case fcfTSI: {
        std::string id;
        for (std::size_t i = 0; i < kStationIDLength; ++i) {
          const uint8_t c = octet(3 + kStationIDLength - 1 - i);
          // Control characters and DEL become blanks, so the ID keeps its 20 characters.
          id += (c < 32 || c == 127) ? ' ' : static_cast<char>(c);
        }
        d.aRemoteID = id;
        if (cd.cUseCallerID && cd.cSupportsCallerID) {
          cd.cCIDName = TrimText(d.aRemoteID);
          afLogF(fp, "Set cCIDName to aRemoteID: %s", {cd.cCIDName});
        }
        d.aFaxProgress = fpGetRemoteID;
        cd.cForceStatus = true;
        break;
      }
      case fcfDCS:
        caExtractClass1Params(fp, false, octet(4), octet(5));
        cd.cModCode = LongTrainCode(cd);
        d.aFaxProgress = fpSessionParams;
        cd.cForceStatus = true;
        break;
      case fcfCFR: cd.cGotCFR = true; break;
      case fcfFTT:
      case fcfRTP:
        result.retrain = true;
        logRetrain();
        break;
      case fcfRTN:
        result.rejected = result.retrain = true;
        logRetrain();
        break;
      case fcfDCN:
        result.code = ecUnexpectedDCN;
        afLogF(fp, "DCN Frame Received: %d", {result.code});
        break;
      // Other types, such as MCF or EOP, change nothing here; the caller finds them in cLastFCF.
      default: break;
    }
  }
  PrepareForReply(fp, true, true);
  return result;
}

const char* FrameTypeName(uint8_t fcf) {
  // Clears the X bit itself, so a raw cLastFCF may be passed too.
  switch (fcf & ~fcfX) {
    case fcfDIS: return "DISFrame";
    case fcfCSI: return "CSIFrame";
    case fcfTSI: return "TSIFrame";
    case fcfDCS: return "DCSFrame";
    case fcfCFR: return "CFRFrame";
    case fcfNSF: return "NSFFrame";
    case fcfFTT: return "FTTFrame";
    case fcfRTN: return "RTNFrame";
    case fcfRTP: return "RTPFrame";
    case fcfMCF: return "MCFFrame";
    case fcfMPS: return "MPSFrame";
    case fcfEOP: return "EOPFrame";
    case fcfEOM: return "EOMFrame";
    case fcfDCN: return "DCNFrame";
    default: return "Unknown";
  }
}

}  // namespace ov::faxengine
