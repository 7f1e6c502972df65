// Texts of engine codes, raising by code, and codes from exceptions.
//
// The code-to-class map is one table; a code is raised as the class listed
// for it, as the run-time library's error for operating-system numbers, or
// else as the base class with the code kept, so that converting the
// exception back never turns a failure into 0.
#include "faxengine/base/fx_errors.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>

#include "faxengine/base/fx_base_component.h"

namespace ov::faxengine {
namespace {

constexpr std::size_t kShortStringMax = 255;

std::string SystemMessageText(int32_t number) {
  // The description alone, without the "Unknown error N" that strerror makes
  // up for numbers the system does not know.
  const char* text = ::strerrordesc_np(number);
  // strerrordesc_np returns null for a number it does not know, and a std::string must not be
  // built from null, so that case becomes an empty text.
  return text ? CleanSystemMessage(text) : std::string();
}

using Thrower = void (*)(int32_t code);

// Gives every exception class a function of the same signature, so that its address fits the
// Thrower field of the table. E must be constructible from a lone int32_t; the classes made by
// OV_FX_EXCEPTION inherit that constructor, which also looks up the message.
template <class E>
[[noreturn]] void Throw(int32_t code) {
  throw E(code);
}

struct CodeClass {
  int32_t code;
  Thrower raise;
};

// Searched from the top by RaiseForErrorCode, so the order of rows matters only if a code were
// listed twice. Several codes may share a class: -1006, -7003, -7006 and -7012 all raise
// EInternal, yet each exception keeps its own code. Every code here lies below -1000, clear of the
// operating-system range -2 to -162. A declared code without a row, such as -3002, is raised as
// plain EFxException.
constexpr CodeClass kCodeClasses[] = {
    {-1002, &Throw<EBadArgument>},
    {-1003, &Throw<EGotQuitMsg>},
    {-1004, &Throw<EBufferTooBig>},
    {-1005, &Throw<EPortNotAssigned>},
    {-1006, &Throw<EInternal>},
    {-7003, &Throw<EInternal>},
    {-7006, &Throw<EInternal>},
    {-7012, &Throw<EInternal>},
    {-1007, &Throw<EModemNotAssigned>},
    {-1008, &Throw<EPhonebookNotAssigned>},
    {-1009, &Throw<ECannotUseWithWinSock>},

    {-2001, &Throw<EBadId>},
    {-2002, &Throw<EBaudRate>},
    {-2003, &Throw<EByteSize>},
    {-2004, &Throw<EDefault>},
    {-2005, &Throw<EHardware>},
    {-2006, &Throw<EMemory>},
    {-2007, &Throw<ECommNotOpen>},
    {-2008, &Throw<EAlreadyOpen>},
    {-2009, &Throw<ENoHandles>},
    {-2010, &Throw<ENoTimers>},
    {-2011, &Throw<ENoPortSelected>},
    {-2012, &Throw<ENotOpenedByTapi>},

    {-3001, &Throw<ENullApi>},
    {-3003, &Throw<ERegisterHandlerFailed>},
    {-3004, &Throw<EPutBlockFail>},
    {-3005, &Throw<EGetBlockFail>},
    {-3006, &Throw<EOutputBufferTooSmall>},
    {-3007, &Throw<EBufferIsEmpty>},
    {-3008, &Throw<ETracingNotEnabled>},
    {-3009, &Throw<ELoggingNotEnabled>},
    {-3010, &Throw<EBaseAddressNotSet>},

    {-4001, &Throw<EModemNotStarted>},
    {-4002, &Throw<EModemBusy>},
    {-4003, &Throw<EModemNotDialing>},
    {-4004, &Throw<ENotDialing>},
    {-4005, &Throw<EAlreadyDialing>},
    {-4006, &Throw<EModemNotResponding>},
    {-4007, &Throw<EModemRejectedCommand>},
    {-4008, &Throw<EModemStatusMismatch>},

    {-5002, &Throw<ETriggerTooLong>},
    {-5003, &Throw<EBadTriggerHandle>},

    {-6006, &Throw<EProtocol>},
    {-6008, &Throw<EProtocol>},
    {-6009, &Throw<EProtocol>},

    {-7001, &Throw<EKeyTooLong>},
    {-7002, &Throw<EDataTooLarge>},
    {-7004, &Throw<EIniWrite>},
    {-7005, &Throw<EIniRead>},
    {-7007, &Throw<ERecordExists>},
    {-7008, &Throw<ERecordNotFound>},
    {-7010, &Throw<EDatabaseFull>},
    {-7011, &Throw<EDatabaseEmpty>},
    {-7013, &Throw<EBadFieldList>},
    {-7014, &Throw<EBadFieldForIndex>},

    {-8001, &Throw<EFaxBadFormat>},
    {-8002, &Throw<EBadGraphicsFormat>},
    {-8003, &Throw<EConvertAbort>},
    {-8004, &Throw<EUnpackAbort>},
    {-8005, &Throw<ECantMakeBitmap>},
    {-8053, &Throw<EInvalidPageNumber>},
    {-8060, &Throw<EFaxBadMachine>},
    {-8061, &Throw<EFaxBadModemResult>},
    {-8062, &Throw<EFaxTrainError>},
    {-8063, &Throw<EFaxInitError>},
    {-8064, &Throw<EFaxBusy>},
    {-8065, &Throw<EFaxVoiceCall>},
    {-8066, &Throw<EFaxDataCall>},
    {-8067, &Throw<EFaxNoDialTone>},
    {-8068, &Throw<EFaxNoCarrier>},
    {-8069, &Throw<EFaxSessionError>},
    {-8070, &Throw<EFaxPageError>},

    {-13801, &Throw<ETapiAllocated>},
    {-13802, &Throw<ETapiBadDeviceID>},
    {-13803, &Throw<ETapiBearerModeUnavail>},
    {-13805, &Throw<ETapiCallUnavail>},
    {-13806, &Throw<ETapiCompletionOverrun>},
    {-13807, &Throw<ETapiConferenceFull>},
    {-13808, &Throw<ETapiDialBilling>},
    {-13809, &Throw<ETapiDialDialtone>},
    {-13810, &Throw<ETapiDialPrompt>},
    {-13811, &Throw<ETapiDialQuiet>},
    {-13812, &Throw<ETapiIncompatibleApiVersion>},
    {-13813, &Throw<ETapiIncompatibleExtVersion>},
    {-13814, &Throw<ETapiIniFileCorrupt>},
    {-13815, &Throw<ETapiInUse>},
    {-13816, &Throw<ETapiInvalAddress>},
    {-13817, &Throw<ETapiInvalAddressID>},
    {-13818, &Throw<ETapiInvalAddressMode>},
    {-13819, &Throw<ETapiInvalAddressState>},
    {-13820, &Throw<ETapiInvalAppHandle>},
    {-13821, &Throw<ETapiInvalAppName>},
    {-13822, &Throw<ETapiInvalBearerMode>},
    {-13823, &Throw<ETapiInvalCallComplMode>},
    {-13824, &Throw<ETapiInvalCallHandle>},
    {-13825, &Throw<ETapiInvalCallParams>},
    {-13826, &Throw<ETapiInvalCallPrivilege>},
    {-13827, &Throw<ETapiInvalCallSelect>},
    {-13828, &Throw<ETapiInvalCallState>},
    {-13829, &Throw<ETapiInvalCallStatelist>},
    {-13830, &Throw<ETapiInvalCard>},
    {-13831, &Throw<ETapiInvalCompletionID>},
    {-13832, &Throw<ETapiInvalConfCallHandle>},
    {-13833, &Throw<ETapiInvalConsultCallHandle>},
    {-13834, &Throw<ETapiInvalCountryCode>},
    {-13835, &Throw<ETapiInvalDeviceClass>},
    {-13836, &Throw<ETapiInvalDeviceHandle>},
    {-13837, &Throw<ETapiInvalDialParams>},
    {-13838, &Throw<ETapiInvalDigitList>},
    {-13839, &Throw<ETapiInvalDigitMode>},
    {-13840, &Throw<ETapiInvalDigits>},
    {-13841, &Throw<ETapiInvalExtVersion>},
    {-13842, &Throw<ETapiInvalGroupID>},
    {-13843, &Throw<ETapiInvalLineHandle>},
    {-13844, &Throw<ETapiInvalLineState>},
    {-13845, &Throw<ETapiInvalLocation>},
    {-13846, &Throw<ETapiInvalMediaList>},
    {-13847, &Throw<ETapiInvalMediaMode>},
    {-13848, &Throw<ETapiInvalMessageID>},
    {-13850, &Throw<ETapiInvalParam>},
    {-13851, &Throw<ETapiInvalParkID>},
    {-13852, &Throw<ETapiInvalParkMode>},
    {-13853, &Throw<ETapiInvalPointer>},
    {-13854, &Throw<ETapiInvalPrivSelect>},
    {-13855, &Throw<ETapiInvalRate>},
    {-13856, &Throw<ETapiInvalRequestMode>},
    {-13857, &Throw<ETapiInvalTerminalID>},
    {-13858, &Throw<ETapiInvalTerminalMode>},
    {-13859, &Throw<ETapiInvalTimeout>},
    {-13860, &Throw<ETapiInvalTone>},
    {-13861, &Throw<ETapiInvalToneList>},
    {-13862, &Throw<ETapiInvalToneMode>},
    {-13863, &Throw<ETapiInvalTransferMode>},
    {-13864, &Throw<ETapiLineMapperFailed>},
    {-13865, &Throw<ETapiNoConference>},
    {-13866, &Throw<ETapiNoDevice>},
    {-13867, &Throw<ETapiNoDriver>},
    {-13868, &Throw<ETapiNoMem>},
    {-13869, &Throw<ETapiNoRequest>},
    {-13870, &Throw<ETapiNotOwner>},
    {-13871, &Throw<ETapiNotRegistered>},
    {-13872, &Throw<ETapiOperationFailed>},
    {-13873, &Throw<ETapiOperationUnavail>},
    {-13874, &Throw<ETapiRateUnavail>},
    {-13875, &Throw<ETapiResourceUnavail>},
    {-13876, &Throw<ETapiRequestOverrun>},
    {-13877, &Throw<ETapiStructureTooSmall>},
    {-13878, &Throw<ETapiTargetNotFound>},
    {-13879, &Throw<ETapiTargetSelf>},
    {-13880, &Throw<ETapiUninitialized>},
    {-13881, &Throw<ETapiUserUserInfoTooBig>},
    {-13882, &Throw<ETapiReinit>},
    {-13883, &Throw<ETapiAddressBlocked>},
    {-13884, &Throw<ETapiBillingRejected>},
    {-13885, &Throw<ETapiInvalFeature>},
    {-13886, &Throw<ETapiNoMultipleInstance>},
    {-13928, &Throw<ETapiBusy>},
    {-13929, &Throw<ETapiNotSet>},
    {-13930, &Throw<ETapiNoSelect>},
    {-13931, &Throw<ETapiLoadFail>},
    {-13932, &Throw<ETapiGetAddrFail>},
    {-13933, &Throw<ETapi16Disabled>},
    {-13935, &Throw<ETapiVoiceNotSupported>},
    {-13936, &Throw<ETapiWaveFail>},
    {-13942, &Throw<ETapiTranslateFail>},

    {-13980, &Throw<ERasLoadFail>},
};

}  // namespace

// Scans the whole table in order and returns the first match. An entry whose text is empty looks
// the same to the caller as a missing one.
std::string MessageTableText(int32_t id) {
  for (const FxMessageEntry& e : MessageTable) {
    if (e.Id == id) return e.Text;
  }
  return {};
}

// Works in one pass, comparing each character with the last one kept. For example, "Bad", a
// carriage return, a line feed, two blanks and "file" come out as "Bad file". A run at the start
// or end also shrinks to one blank but is not trimmed away.
std::string CleanSystemMessage(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    // Where char is signed, a byte of 128 or more is negative and would pass for a control
    // character; the cast keeps such bytes, as in UTF-8 text, unchanged.
    char ch = static_cast<unsigned char>(c) < 32 ? ' ' : c;
    // Tests the converted character, so control characters and blanks count as one run. The empty
    // check must come first, because back() is undefined on an empty string.
    if (ch == ' ' && !out.empty() && out.back() == ' ') continue;
    out.push_back(ch);
  }
  return out;
}

std::string ErrorMessageLookup(int16_t code) {
  // The sign is ignored, so 5 and -5 give the same text. Widening before abs lets -32768 become
  // 32768, which int16_t cannot hold.
  const int32_t number = std::abs(static_cast<int32_t>(code));
  std::string text = MessageTableText(number);
  // The engine's table takes precedence; the system is asked only when the table yields nothing.
  if (text.empty()) text = SystemMessageText(number);
  if (text.size() > kShortStringMax) text.resize(kShortStringMax);
  return text;
}

std::string ErrorMessageText(int16_t code) { return ErrorMessageLookup(code); }

// Only the text lookup narrows the code to 16 bits; errorCode_ keeps the full value. The codes in
// kCodeClasses all fit, the lowest being -13980.
EFxException::EFxException(int32_t code)
    : std::runtime_error(ErrorMessageLookup(static_cast<int16_t>(code))), errorCode_(code) {}

EFxException::EFxException(const std::string& message, int32_t code)
    : std::runtime_error(message), errorCode_(code) {}

int32_t RaiseForErrorCode(const TFxBaseComponent* component, int32_t code) {
  // A null component counts as not loading, so negative codes are raised for it.
  if (code >= 0 || (component && component->Loading())) return code;
  for (const CodeClass& c : kCodeClasses) {
    // The call does not return, since each entry points at a Throw instance; that is why no break
    // follows. A new entry must throw as well, or the code would fall through to the cases below.
    if (c.code == code) c.raise(code);
  }
  // Codes on either side of the range, such as -1 and -163, go on to the base class at the end.
  if (code <= -2 && code >= -162) {
    // Has to be tested before the general case. std::bad_alloc carries no number, so
    // ErrorCodeFromException restores -8 from the type alone.
    if (code == ecOutOfMemory) throw std::bad_alloc();
    // EInOutError holds the positive number: -5 is stored as 5, and ErrorCodeFromException negates
    // it back to -5.
    throw EInOutError(ErrorMessageLookup(static_cast<int16_t>(-code)), -code);
  }
  // The message is the fixed text even if the table has an entry for the code, so the code must be
  // passed explicitly; left out, it would default to 0.
  throw EFxException(kFaxEngineExceptionText, code);
}

// Tells the kinds apart by dynamic type, so derived classes are covered too: an EFaxBusy is found
// as an EFxException, and std::bad_array_new_length counts as std::bad_alloc. Pass the exception
// by reference from the catch, since a copy made as std::exception would lose its type and give
// -9999.
int32_t ErrorCodeFromException(const std::exception& e) {
  if (auto* fx = dynamic_cast<const EFxException*>(&e)) return fx->ErrorCode();
  if (auto* io = dynamic_cast<const EInOutError*>(&e)) return -io->ErrorCode();
  if (dynamic_cast<const std::bad_alloc*>(&e)) return ecOutOfMemory;
  return ecUnknownException;
}

int32_t ErrorCodeFromException(const std::exception_ptr& e) {
  // Rethrowing a null pointer is undefined, so it is answered before the try.
  if (!e) return ecUnknownException;
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    // Picks the overload for std::exception. Catching by reference keeps the dynamic type that its
    // casts depend on.
    return ErrorCodeFromException(ex);
  } catch (...) {
    return ecUnknownException;
  }
}

std::string ExceptionText(const std::exception_ptr& e) {
  if (!e) return "no exception";
  try {
    // The EFxException handler must stay ahead of the std::exception one, which would also match
    // and drop the class name. ClassName is virtual, so an EFaxBusy yields "EFaxBusy: " followed
    // by its message, not the name of its base.
    std::rethrow_exception(e);
  } catch (const EFxException& fx) {
    return std::string(fx.ClassName()) + ": " + fx.what();
  } catch (const std::exception& ex) {
    return ex.what();
  } catch (...) {
    return "unknown exception";
  }
}

}  // namespace ov::faxengine
