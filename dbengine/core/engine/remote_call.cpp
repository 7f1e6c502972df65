/*
 * Runs one request in a fixed order under the frame's lock, which is released also when a step
 * raises. The arguments go in between BeginRequest and FinishRequest, and results are read only
 * once CheckReply has returned.
 */
#include "dbengine/core/engine/remote_call.h"
#include "dbengine/core/engine/request_lock.h"

namespace ov::dbengine {

void RemoteCall(TOVDBSessionManager& session, uint16_t code, const TOVDBRemoteCallFn& put,
                const TOVDBRemoteCallFn& get,
                const std::function<void(uint16_t kind, TOVDBRemoteRequestFrame& frame)>& onCallback) {
  TOVDBRemoteRequestFrame& frame = *session.RequestFrame();
  TOVDBRequestLock lock(frame);
  frame.SetRequestCode(code);
  frame.BeginRequest();
  if (put) put(frame);
  frame.FinishRequest();
  // Progress and log callbacks need no answer: the wait goes on.
  for (uint16_t kind = frame.ExecuteRequest(); kind == 4 || kind == 5; kind = frame.ReceiveReply())
    if (onCallback) onCallback(kind, frame);
  frame.CheckReply();
  if (get) get(frame);
}

}  // namespace ov::dbengine
