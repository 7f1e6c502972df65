// Telephony lines: the loader of the telephony library and one wrapper per
// line function the fax engine calls.
//
// Linux has no telephony interface of this kind and no way to hand a call's
// comm handle to a serial port, so the library is absent: LoadTapi always
// answers False and every wrapper returns kTapiLoadFail, leaving its
// arguments alone but for the growing structures, which it empties. Nothing
// pretends to be a line. A later call asks again, as a loader of a missing library
// does. Any thread may call these.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace ov::platform {

// The loader's own results (the engine's codes of the same numbers).
inline constexpr int32_t kTapiLoadFail = -13931;     // the library cannot be loaded
inline constexpr int32_t kTapiGetAddrFail = -13932;  // a function is not exported

// The line errors the engine names; the others keep their numeric value.
inline constexpr int32_t LINEERR_ALLOCATED = static_cast<int32_t>(0x80000001u);
inline constexpr int32_t LINEERR_REINIT = static_cast<int32_t>(0x80000052u);
inline constexpr int32_t LINEERR_NOMULTIPLEINSTANCE = static_cast<int32_t>(0x80000056u);

using HLINEAPP = uint32_t;
using HLINE = uint32_t;
using HCALL = uint32_t;

// What the library would call for every line message of an application.
using TapiLineCallback = void (*)(uint32_t device, uint32_t message, uintptr_t instance, uintptr_t param1,
                                  uintptr_t param2, uintptr_t param3);

// True when the library is loaded; here always False.
bool LoadTapi();

// The engine number of a line function's result: 0 for 0, otherwise 13800
// plus the result with its top bit cleared (LINEERR_ALLOCATED gives 13801).
int32_t TapiErrorCode(int32_t result);

// The wrappers: kTapiLoadFail when the library cannot be loaded, otherwise
// the function's own result.
int32_t TapiLineInitialize(HLINEAPP* app, uintptr_t instance, TapiLineCallback callback,
                           const std::string& appName, uint32_t* deviceCount);
int32_t TapiLineShutdown(HLINEAPP app);
int32_t TapiLineNegotiateAPIVersion(HLINEAPP app, uint32_t device, uint32_t lowVersion, uint32_t highVersion,
                                    uint32_t* apiVersion, uint8_t extensionId[16]);
int32_t TapiLineOpen(HLINEAPP app, uint32_t device, HLINE* line, uint32_t apiVersion, uint32_t extVersion,
                     uintptr_t callbackInstance, uint32_t privileges, uint32_t mediaModes);
int32_t TapiLineMakeCall(HLINE line, HCALL* call, const std::string& destAddress, uint32_t countryCode);
int32_t TapiLineAccept(HCALL call);
int32_t TapiLineAnswer(HCALL call);
int32_t TapiLineDeallocateCall(HCALL call);
int32_t TapiLineDrop(HCALL call);
int32_t TapiLineClose(HLINE line);
// `deviceId` is the caller's variable-length string buffer.
int32_t TapiLineGetID(HLINE line, uint32_t addressId, HCALL call, uint32_t select, std::vector<uint8_t>* deviceId,
                      const std::string& deviceClass);
int32_t TapiLineSetStatusMessages(HLINE line, uint32_t lineStates, uint32_t addressStates);
int32_t TapiLineMonitorDigits(HCALL call, uint32_t digitModes);

// The structures that grow until TAPI's answer fits; `structure` is emptied
// and holds the answer when one is returned.
int32_t TapiGetDevCaps(HLINEAPP app, uint32_t device, uint32_t apiVersion, uint32_t extVersion,
                       std::vector<uint8_t>* structure);
int32_t TapiGetCallInfo(HCALL call, std::vector<uint8_t>* structure);
int32_t TapiGetCallStatus(HCALL call, std::vector<uint8_t>* structure);

}  // namespace ov::platform
