// One engine session, as far as the engine manager needs it.
//
// Sessions are created and freed only by the engine manager, which keeps
// the list of every session of the process (engine_manager.h). This holds
// what the manager reads and writes: its owning engine and the mark that the
// session belongs to a session component of the application itself.
#pragma once

#include <atomic>

#include "dbengine/core/base/base_object.h"

namespace ov::dbengine {

class TOVDBEngineManager;

class TOVDBSessionManager : public TOVDBBaseObject {
 public:
  explicit TOVDBSessionManager(TOVDBEngineManager& engine) : engine_(engine) {}

  TOVDBEngineManager& Engine() const { return engine_; }
  bool IsComponentSession() const { return componentSession_; }
  void SetComponentSession(bool on) { componentSession_ = on; }

 private:
  TOVDBEngineManager& engine_;
  std::atomic<bool> componentSession_{false};
};

}  // namespace ov::dbengine
