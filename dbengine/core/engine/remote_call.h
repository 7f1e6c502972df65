// One request of a remote session through its request frame: the request
// lock (which reopens a lost connection), the arguments, the exchange with
// its one resend, the server's error, the results.
//
//   RemoteCall(session, REQUEST_TABLEEXISTS,
//              [&](auto& f) { PutRemoteValue<int32_t>(f, handle); f.PutString(name); },
//              [&](auto& f) { exists = GetRemoteValue<uint8_t>(f) != 0; });
#pragma once

#include <cstdint>
#include <functional>

#include "dbengine/core/engine/session_manager.h"

namespace ov::dbengine {

template <class T>
void PutRemoteValue(TOVDBRemoteRequestFrame& frame, T value) {
  frame.PutBuffer(&value, sizeof value);
}

template <class T>
T GetRemoteValue(TOVDBRemoteRequestFrame& frame) {
  T value{};
  frame.GetBuffer(&value, sizeof value);
  return value;
}

using TOVDBRemoteCallFn = std::function<void(TOVDBRemoteRequestFrame& frame)>;

// Kinds 4 and 5 of the server's callbacks go to OnCallback (with the frame
// positioned after the kind) and the wait goes on.
void RemoteCall(TOVDBSessionManager& session, uint16_t code, const TOVDBRemoteCallFn& put,
                const TOVDBRemoteCallFn& get = {},
                const std::function<void(uint16_t kind, TOVDBRemoteRequestFrame& frame)>& onCallback = {});

}  // namespace ov::dbengine
