#pragma once

#include "dbengine/core/engine/session_manager.h"

namespace ov::dbengine {

// Holds the request lock of a remote session's frame for one scope, also
// when anything raises.
class TOVDBRequestLock {
 public:
  explicit TOVDBRequestLock(TOVDBRemoteRequestFrame& frame) : frame_(frame) { frame_.LockRequest(); }
  ~TOVDBRequestLock() { frame_.UnlockRequest(); }
  TOVDBRequestLock(const TOVDBRequestLock&) = delete;
  TOVDBRequestLock& operator=(const TOVDBRequestLock&) = delete;

 private:
  TOVDBRemoteRequestFrame& frame_;
};

}  // namespace ov::dbengine
