// Engine error codes, their texts, and the exceptions that carry them.
//
// Every engine operation reports failure as a negative code (0 is success).
// The text of code -N is the message table's entry N; the table also names
// the dispatch log's entry types and subtypes and the fax states. Components
// pass every result through RaiseForErrorCode, which raises the exception
// class of the code; ErrorCodeFromException turns an exception back into a
// code. Everything here is read-only data or pure functions: any thread may
// use it.
#pragma once

#include <cstdint>
#include <exception>
#include <stdexcept>
#include <string>
#include <string_view>

namespace ov::faxengine {

class TFxBaseComponent;

// ---------------------------------------------------------------------------
// Codes

inline constexpr int32_t ecOK = 0;

// Operating-system error numbers 2 to 162 come back negated from device calls.
inline constexpr int32_t ecFileNotFound = -2;
inline constexpr int32_t ecAccessDenied = -5;
inline constexpr int32_t ecOutOfMemory = -8;  // raised as std::bad_alloc

// File results in that range, as the run-time library numbers them.
inline constexpr int32_t ecReadPastEnd = -100;      // the OVX walk cannot reach the page to rewrite
inline constexpr int32_t ecShortWrite = -160;       // a write stopped short
inline constexpr int32_t ecTiffReadPastEnd = -161;  // a TIFF ended while being read

// General.
inline constexpr int32_t ecBadHandle = -1001;
inline constexpr int32_t ecBadArgument = -1002;
inline constexpr int32_t ecGotQuitMsg = -1003;
inline constexpr int32_t ecBufferTooBig = -1004;
inline constexpr int32_t ecPortNotAssigned = -1005;
inline constexpr int32_t ecInternal = -1006;
inline constexpr int32_t ecModemNotAssigned = -1007;
inline constexpr int32_t ecPhonebookNotAssigned = -1008;
inline constexpr int32_t ecCannotUseWithWinSock = -1009;

// Opening a port.
inline constexpr int32_t ecBadId = -2001;
inline constexpr int32_t ecBaudRate = -2002;
inline constexpr int32_t ecByteSize = -2003;
inline constexpr int32_t ecDefault = -2004;
inline constexpr int32_t ecHardware = -2005;
inline constexpr int32_t ecMemory = -2006;
inline constexpr int32_t ecCommNotOpen = -2007;
inline constexpr int32_t ecAlreadyOpen = -2008;
inline constexpr int32_t ecNoHandles = -2009;
inline constexpr int32_t ecNoTimers = -2010;
inline constexpr int32_t ecNoPortSelected = -2011;
inline constexpr int32_t ecNotOpenedByTapi = -2012;

// Serial input and output.
inline constexpr int32_t ecNullApi = -3001;
inline constexpr int32_t ecNotSupported = -3002;
inline constexpr int32_t ecRegisterHandlerFailed = -3003;
inline constexpr int32_t ecPutBlockFail = -3004;
inline constexpr int32_t ecGetBlockFail = -3005;
inline constexpr int32_t ecOutputBufferTooSmall = -3006;
inline constexpr int32_t ecBufferIsEmpty = -3007;
inline constexpr int32_t ecTracingNotEnabled = -3008;
inline constexpr int32_t ecLoggingNotEnabled = -3009;
inline constexpr int32_t ecBaseAddressNotSet = -3010;

// Modem.
inline constexpr int32_t ecModemNotStarted = -4001;
inline constexpr int32_t ecModemBusy = -4002;
inline constexpr int32_t ecModemNotDialing = -4003;
inline constexpr int32_t ecNotDialing = -4004;
inline constexpr int32_t ecAlreadyDialing = -4005;
inline constexpr int32_t ecModemNotResponding = -4006;
inline constexpr int32_t ecModemRejectedCommand = -4007;
inline constexpr int32_t ecModemStatusMismatch = -4008;

// Triggers.
inline constexpr int32_t ecNoMoreTriggers = -5001;
inline constexpr int32_t ecTriggerTooLong = -5002;
inline constexpr int32_t ecBadTriggerHandle = -5003;

// Protocol.
inline constexpr int32_t ecCancelRequested = -6005;
inline constexpr int32_t ecTimeout = -6006;
inline constexpr int32_t ecRemoteCancel = -6008;
inline constexpr int32_t ecBadCheck = -6009;
inline constexpr int32_t ecNoFilename = -6010;          // nothing to send
inline constexpr int32_t ecFileRejected = -6011;        // the incoming call was refused
inline constexpr int32_t ecUnexpectedDCN = -6017;       // a DCN frame where none was expected
inline constexpr int32_t ecNoMCF = -6018;               // the last page was never confirmed
inline constexpr int32_t ecCFRTimeout = -6023;          // no CFR within 90 s
inline constexpr int32_t ecUnexpectedFrame = -6039;     // neither MCF nor RTP after a page
inline constexpr int32_t ecFaxFileWriteError = -6045;   // page data ended with a file error
inline constexpr int32_t ecFaxClass2PageError = -6046;  // ERROR after a class 2 page
inline constexpr int32_t ecFaxTooManyFCErrors = -6054;  // FCERROR more than three times

// Fax files and conversion.
inline constexpr int32_t ecFaxBadFormat = -8001;
inline constexpr int32_t ecBadGraphicsFormat = -8002;
inline constexpr int32_t ecConvertAbort = -8003;
inline constexpr int32_t ecUnpackAbort = -8004;
inline constexpr int32_t ecCantMakeBitmap = -8005;
inline constexpr int32_t ecNoImageLoaded = -8050;
inline constexpr int32_t ecNoImageBlockMarked = -8051;
inline constexpr int32_t ecFontFileNotFound = -8052;
inline constexpr int32_t ecInvalidPageNumber = -8053;
inline constexpr int32_t ecBmpTooBig = -8054;
inline constexpr int32_t ecEnhFontTooBig = -8055;

// Fax sessions.
inline constexpr int32_t ecNoNextFax = -8059;  // the send component has no next fax
inline constexpr int32_t ecFaxBadMachine = -8060;
inline constexpr int32_t ecFaxBadModemResult = -8061;
inline constexpr int32_t ecFaxTrainError = -8062;
inline constexpr int32_t ecFaxInitError = -8063;
inline constexpr int32_t ecFaxBusy = -8064;
inline constexpr int32_t ecFaxVoiceCall = -8065;
inline constexpr int32_t ecFaxDataCall = -8066;
inline constexpr int32_t ecFaxNoDialTone = -8067;
inline constexpr int32_t ecFaxNoCarrier = -8068;
inline constexpr int32_t ecFaxSessionError = -8069;
inline constexpr int32_t ecFaxPageError = -8070;
inline constexpr int32_t ecFaxGDIPrintError = -8071;
inline constexpr int32_t ecFaxMixedResolution = -8072;
inline constexpr int32_t ecFaxConverterInitFail = -8073;
inline constexpr int32_t ecFaxNoAnswer = -8074;
inline constexpr int32_t ecFaxMonitoring = -8075;
inline constexpr int32_t ecFaxInitTimedOut = -8076;            // no reply to an initialisation command
inline constexpr int32_t ecFaxClassRefused = -8077;            // the modem refused the class command
inline constexpr int32_t ecFaxWidthNotSupported = -8078;       // the remote cannot take the page width
inline constexpr int32_t ecFaxResolutionNotSupported = -8079;  // the remote cannot take the resolution

// TAPI: line error n of the telephony interface is -(13800 + n).
inline constexpr int32_t ecTapiLineErrorBase = -13800;
inline constexpr int32_t ecTapiBusy = -13928;
inline constexpr int32_t ecTapiNotSet = -13929;
inline constexpr int32_t ecTapiNoSelect = -13930;
inline constexpr int32_t ecTapiLoadFail = -13931;
inline constexpr int32_t ecTapiGetAddrFail = -13932;
inline constexpr int32_t ecTapi16Disabled = -13933;
inline constexpr int32_t ecTapiUnexpected = -13934;
inline constexpr int32_t ecTapiVoiceNotSupported = -13935;
inline constexpr int32_t ecTapiWaveFail = -13936;
inline constexpr int32_t ecTapiTranslateFail = -13942;
inline constexpr int32_t ecRasLoadFail = -13980;

// What ErrorCodeFromException gives for an exception of no known kind.
inline constexpr int32_t ecUnknownException = -9999;

// ---------------------------------------------------------------------------
// Message table

struct FxMessageEntry {
  int32_t Id;
  const char* Text;
};

inline constexpr std::size_t kMessageTableSize = 527;
extern const FxMessageEntry MessageTable[kMessageTableSize];

// The text of the entry with that id; empty when there is none.
std::string MessageTableText(int32_t id);

// The text of |code|: the table's, else the operating system's message for
// that number (cleaned), else empty. At most 255 characters. Never fails.
std::string ErrorMessageLookup(int16_t code);
std::string ErrorMessageText(int16_t code);

// Characters below 32 become blanks; runs of blanks shrink to one.
std::string CleanSystemMessage(std::string_view text);

// ---------------------------------------------------------------------------
// Exceptions

class EFxException : public std::runtime_error {
 public:
  // Message is ErrorMessageLookup(|code|); ErrorCode is the code.
  explicit EFxException(int32_t code);
  // A message of the caller's own; ErrorCode is `code` (0 unless given).
  explicit EFxException(const std::string& message, int32_t code = 0);

  int32_t ErrorCode() const { return errorCode_; }
  virtual const char* ClassName() const { return "EFxException"; }

 private:
  int32_t errorCode_;
};

#define OV_FX_EXCEPTION(Name, Base)                            \
  class Name : public Base {                                   \
   public:                                                     \
    using Base::Base;                                          \
    const char* ClassName() const override { return #Name; }   \
  }

// Families.
OV_FX_EXCEPTION(EGeneral, EFxException);
OV_FX_EXCEPTION(EOpenComm, EFxException);
OV_FX_EXCEPTION(ESerialIO, EFxException);
OV_FX_EXCEPTION(EModem, EFxException);
OV_FX_EXCEPTION(ETrigger, EFxException);
OV_FX_EXCEPTION(EProtocol, EFxException);
OV_FX_EXCEPTION(EINI, EFxException);
OV_FX_EXCEPTION(EFax, EFxException);
OV_FX_EXCEPTION(ETapi, EFxException);
OV_FX_EXCEPTION(ERas, EFxException);

OV_FX_EXCEPTION(EBadArgument, EGeneral);
OV_FX_EXCEPTION(EGotQuitMsg, EGeneral);
OV_FX_EXCEPTION(EBufferTooBig, EGeneral);
OV_FX_EXCEPTION(EPortNotAssigned, EGeneral);
OV_FX_EXCEPTION(EInternal, EGeneral);
OV_FX_EXCEPTION(EModemNotAssigned, EGeneral);
OV_FX_EXCEPTION(EPhonebookNotAssigned, EGeneral);
OV_FX_EXCEPTION(ECannotUseWithWinSock, EGeneral);

OV_FX_EXCEPTION(EBadId, EOpenComm);
OV_FX_EXCEPTION(EBaudRate, EOpenComm);
OV_FX_EXCEPTION(EByteSize, EOpenComm);
OV_FX_EXCEPTION(EDefault, EOpenComm);
OV_FX_EXCEPTION(EHardware, EOpenComm);
OV_FX_EXCEPTION(EMemory, EOpenComm);
OV_FX_EXCEPTION(ECommNotOpen, EOpenComm);
OV_FX_EXCEPTION(EAlreadyOpen, EOpenComm);
OV_FX_EXCEPTION(ENoHandles, EOpenComm);
OV_FX_EXCEPTION(ENoTimers, EOpenComm);
OV_FX_EXCEPTION(ENoPortSelected, EOpenComm);
OV_FX_EXCEPTION(ENotOpenedByTapi, EOpenComm);

OV_FX_EXCEPTION(ENullApi, ESerialIO);
OV_FX_EXCEPTION(ERegisterHandlerFailed, ESerialIO);
OV_FX_EXCEPTION(EPutBlockFail, ESerialIO);
OV_FX_EXCEPTION(EGetBlockFail, ESerialIO);
OV_FX_EXCEPTION(EOutputBufferTooSmall, ESerialIO);
OV_FX_EXCEPTION(EBufferIsEmpty, ESerialIO);
OV_FX_EXCEPTION(ETracingNotEnabled, ESerialIO);
OV_FX_EXCEPTION(ELoggingNotEnabled, ESerialIO);
OV_FX_EXCEPTION(EBaseAddressNotSet, ESerialIO);

OV_FX_EXCEPTION(EModemNotStarted, EModem);
OV_FX_EXCEPTION(EModemBusy, EModem);
OV_FX_EXCEPTION(EModemNotDialing, EModem);
OV_FX_EXCEPTION(ENotDialing, EModem);
OV_FX_EXCEPTION(EAlreadyDialing, EModem);
OV_FX_EXCEPTION(EModemNotResponding, EModem);
OV_FX_EXCEPTION(EModemRejectedCommand, EModem);
OV_FX_EXCEPTION(EModemStatusMismatch, EModem);

OV_FX_EXCEPTION(ETriggerTooLong, ETrigger);
OV_FX_EXCEPTION(EBadTriggerHandle, ETrigger);

OV_FX_EXCEPTION(EKeyTooLong, EINI);
OV_FX_EXCEPTION(EDataTooLarge, EINI);
OV_FX_EXCEPTION(EIniWrite, EINI);
OV_FX_EXCEPTION(EIniRead, EINI);
OV_FX_EXCEPTION(ERecordExists, EINI);
OV_FX_EXCEPTION(ERecordNotFound, EINI);
OV_FX_EXCEPTION(EDatabaseFull, EINI);
OV_FX_EXCEPTION(EDatabaseEmpty, EINI);
OV_FX_EXCEPTION(EBadFieldList, EINI);
OV_FX_EXCEPTION(EBadFieldForIndex, EINI);

OV_FX_EXCEPTION(EFaxBadFormat, EFax);
OV_FX_EXCEPTION(EBadGraphicsFormat, EFax);
OV_FX_EXCEPTION(EConvertAbort, EFax);
OV_FX_EXCEPTION(EUnpackAbort, EFax);
OV_FX_EXCEPTION(ECantMakeBitmap, EFax);
OV_FX_EXCEPTION(EInvalidPageNumber, EFax);
OV_FX_EXCEPTION(EFaxBadMachine, EFax);
OV_FX_EXCEPTION(EFaxBadModemResult, EFax);
OV_FX_EXCEPTION(EFaxTrainError, EFax);
OV_FX_EXCEPTION(EFaxInitError, EFax);
OV_FX_EXCEPTION(EFaxBusy, EFax);
OV_FX_EXCEPTION(EFaxVoiceCall, EFax);
OV_FX_EXCEPTION(EFaxDataCall, EFax);
OV_FX_EXCEPTION(EFaxNoDialTone, EFax);
OV_FX_EXCEPTION(EFaxNoCarrier, EFax);
OV_FX_EXCEPTION(EFaxSessionError, EFax);
OV_FX_EXCEPTION(EFaxPageError, EFax);

OV_FX_EXCEPTION(ETapiAllocated, ETapi);
OV_FX_EXCEPTION(ETapiBadDeviceID, ETapi);
OV_FX_EXCEPTION(ETapiBearerModeUnavail, ETapi);
OV_FX_EXCEPTION(ETapiCallUnavail, ETapi);
OV_FX_EXCEPTION(ETapiCompletionOverrun, ETapi);
OV_FX_EXCEPTION(ETapiConferenceFull, ETapi);
OV_FX_EXCEPTION(ETapiDialBilling, ETapi);
OV_FX_EXCEPTION(ETapiDialDialtone, ETapi);
OV_FX_EXCEPTION(ETapiDialPrompt, ETapi);
OV_FX_EXCEPTION(ETapiDialQuiet, ETapi);
OV_FX_EXCEPTION(ETapiIncompatibleApiVersion, ETapi);
OV_FX_EXCEPTION(ETapiIncompatibleExtVersion, ETapi);
OV_FX_EXCEPTION(ETapiIniFileCorrupt, ETapi);
OV_FX_EXCEPTION(ETapiInUse, ETapi);
OV_FX_EXCEPTION(ETapiInvalAddress, ETapi);
OV_FX_EXCEPTION(ETapiInvalAddressID, ETapi);
OV_FX_EXCEPTION(ETapiInvalAddressMode, ETapi);
OV_FX_EXCEPTION(ETapiInvalAddressState, ETapi);
OV_FX_EXCEPTION(ETapiInvalAppHandle, ETapi);
OV_FX_EXCEPTION(ETapiInvalAppName, ETapi);
OV_FX_EXCEPTION(ETapiInvalBearerMode, ETapi);
OV_FX_EXCEPTION(ETapiInvalCallComplMode, ETapi);
OV_FX_EXCEPTION(ETapiInvalCallHandle, ETapi);
OV_FX_EXCEPTION(ETapiInvalCallParams, ETapi);
OV_FX_EXCEPTION(ETapiInvalCallPrivilege, ETapi);
OV_FX_EXCEPTION(ETapiInvalCallSelect, ETapi);
OV_FX_EXCEPTION(ETapiInvalCallState, ETapi);
OV_FX_EXCEPTION(ETapiInvalCallStatelist, ETapi);
OV_FX_EXCEPTION(ETapiInvalCard, ETapi);
OV_FX_EXCEPTION(ETapiInvalCompletionID, ETapi);
OV_FX_EXCEPTION(ETapiInvalConfCallHandle, ETapi);
OV_FX_EXCEPTION(ETapiInvalConsultCallHandle, ETapi);
OV_FX_EXCEPTION(ETapiInvalCountryCode, ETapi);
OV_FX_EXCEPTION(ETapiInvalDeviceClass, ETapi);
OV_FX_EXCEPTION(ETapiInvalDeviceHandle, ETapi);
OV_FX_EXCEPTION(ETapiInvalDialParams, ETapi);
OV_FX_EXCEPTION(ETapiInvalDigitList, ETapi);
OV_FX_EXCEPTION(ETapiInvalDigitMode, ETapi);
OV_FX_EXCEPTION(ETapiInvalDigits, ETapi);
OV_FX_EXCEPTION(ETapiInvalExtVersion, ETapi);
OV_FX_EXCEPTION(ETapiInvalGroupID, ETapi);
OV_FX_EXCEPTION(ETapiInvalLineHandle, ETapi);
OV_FX_EXCEPTION(ETapiInvalLineState, ETapi);
OV_FX_EXCEPTION(ETapiInvalLocation, ETapi);
OV_FX_EXCEPTION(ETapiInvalMediaList, ETapi);
OV_FX_EXCEPTION(ETapiInvalMediaMode, ETapi);
OV_FX_EXCEPTION(ETapiInvalMessageID, ETapi);
OV_FX_EXCEPTION(ETapiInvalParam, ETapi);
OV_FX_EXCEPTION(ETapiInvalParkID, ETapi);
OV_FX_EXCEPTION(ETapiInvalParkMode, ETapi);
OV_FX_EXCEPTION(ETapiInvalPointer, ETapi);
OV_FX_EXCEPTION(ETapiInvalPrivSelect, ETapi);
OV_FX_EXCEPTION(ETapiInvalRate, ETapi);
OV_FX_EXCEPTION(ETapiInvalRequestMode, ETapi);
OV_FX_EXCEPTION(ETapiInvalTerminalID, ETapi);
OV_FX_EXCEPTION(ETapiInvalTerminalMode, ETapi);
OV_FX_EXCEPTION(ETapiInvalTimeout, ETapi);
OV_FX_EXCEPTION(ETapiInvalTone, ETapi);
OV_FX_EXCEPTION(ETapiInvalToneList, ETapi);
OV_FX_EXCEPTION(ETapiInvalToneMode, ETapi);
OV_FX_EXCEPTION(ETapiInvalTransferMode, ETapi);
OV_FX_EXCEPTION(ETapiLineMapperFailed, ETapi);
OV_FX_EXCEPTION(ETapiNoConference, ETapi);
OV_FX_EXCEPTION(ETapiNoDevice, ETapi);
OV_FX_EXCEPTION(ETapiNoDriver, ETapi);
OV_FX_EXCEPTION(ETapiNoMem, ETapi);
OV_FX_EXCEPTION(ETapiNoRequest, ETapi);
OV_FX_EXCEPTION(ETapiNotOwner, ETapi);
OV_FX_EXCEPTION(ETapiNotRegistered, ETapi);
OV_FX_EXCEPTION(ETapiOperationFailed, ETapi);
OV_FX_EXCEPTION(ETapiOperationUnavail, ETapi);
OV_FX_EXCEPTION(ETapiRateUnavail, ETapi);
OV_FX_EXCEPTION(ETapiResourceUnavail, ETapi);
OV_FX_EXCEPTION(ETapiRequestOverrun, ETapi);
OV_FX_EXCEPTION(ETapiStructureTooSmall, ETapi);
OV_FX_EXCEPTION(ETapiTargetNotFound, ETapi);
OV_FX_EXCEPTION(ETapiTargetSelf, ETapi);
OV_FX_EXCEPTION(ETapiUninitialized, ETapi);
OV_FX_EXCEPTION(ETapiUserUserInfoTooBig, ETapi);
OV_FX_EXCEPTION(ETapiReinit, ETapi);
OV_FX_EXCEPTION(ETapiAddressBlocked, ETapi);
OV_FX_EXCEPTION(ETapiBillingRejected, ETapi);
OV_FX_EXCEPTION(ETapiInvalFeature, ETapi);
OV_FX_EXCEPTION(ETapiNoMultipleInstance, ETapi);
OV_FX_EXCEPTION(ETapiBusy, ETapi);
OV_FX_EXCEPTION(ETapiNotSet, ETapi);
OV_FX_EXCEPTION(ETapiNoSelect, ETapi);
OV_FX_EXCEPTION(ETapiLoadFail, ETapi);
OV_FX_EXCEPTION(ETapiGetAddrFail, ETapi);
OV_FX_EXCEPTION(ETapi16Disabled, ETapi);
OV_FX_EXCEPTION(ETapiVoiceNotSupported, ETapi);
OV_FX_EXCEPTION(ETapiWaveFail, ETapi);
OV_FX_EXCEPTION(ETapiTranslateFail, ETapi);
OV_FX_EXCEPTION(ETapiUnexpected, ETapi);  // no code maps to it

OV_FX_EXCEPTION(ERasLoadFail, ERas);

#undef OV_FX_EXCEPTION

// The run-time library's input/output error: an operating-system error number
// with its text. Codes -2 to -162 other than -8 raise it.
class EInOutError : public std::runtime_error {
 public:
  EInOutError(const std::string& message, int32_t errorCode)
      : std::runtime_error(message), errorCode_(errorCode) {}
  int32_t ErrorCode() const { return errorCode_; }

 private:
  int32_t errorCode_;
};

// The message of a code that has no exception class of its own.
inline constexpr const char* kFaxEngineExceptionText = "Fax engine exception";

// Returns `code` when it is 0 or positive, or when `component` is being
// loaded; otherwise raises exactly one exception:
//  - the class listed for the code (message: the code's text);
//  - codes -2 to -162: std::bad_alloc for -8, else EInOutError with the
//    system's text and the number |code|;
//  - any other code: EFxException "Fax engine exception" carrying the code.
int32_t RaiseForErrorCode(const TFxBaseComponent* component, int32_t code);

// The engine code of an exception: ErrorCode of the EFxException family,
// minus the number of an EInOutError, -8 for std::bad_alloc, -9999 otherwise.
int32_t ErrorCodeFromException(const std::exception& e);
// The same for whatever `e` holds (-9999 for a non-standard exception).
int32_t ErrorCodeFromException(const std::exception_ptr& e);

// What `e` holds, for a log: the class and message of the EFxException
// family, the message of any other standard exception, "unknown exception"
// otherwise.
std::string ExceptionText(const std::exception_ptr& e);

}  // namespace ov::faxengine
