/*
 * Counts the engine component handles in the process and ties the shared instance to that count:
 * the first handle creates it, the last deletes it. GetEngine keeps one handle of its own, which
 * holds the instance until ReleaseEngine.
 */
#include "dbengine/components/engine/engine_component.h"

#include <mutex>

#include "dbengine/components/engine/session.h"

namespace ov::dbengine {
namespace {

// Guards the component count, the instance's birth and death and the
// components' own engine component.
std::recursive_mutex& UnitLock() {
  // Recursive, because GetEngine and ReleaseEngine hold it while the TOVDBEngine constructor and
  // destructor lock it again.
  static std::recursive_mutex lock;
  return lock;
}
int gCount = 0;
TOVDBEngine* gUnitEngine = nullptr;

}  // namespace

TOVDBEngine::TOVDBEngine() {
  std::lock_guard<std::recursive_mutex> guard(UnitLock());
  instance_ = GetEngineInstance();
  if (!instance_) instance_ = new TOVDBEngineInstance();
  ++gCount;
}

TOVDBEngine::~TOVDBEngine() {
  std::lock_guard<std::recursive_mutex> guard(UnitLock());
  if (--gCount == 0) delete instance_;
}

std::string TOVDBEngine::EngineVersion() const { return kComponentEngineVersion; }

int TOVDBEngine::Count() {
  std::lock_guard<std::recursive_mutex> guard(UnitLock());
  return gCount;
}

TOVDBEngine* GetEngine() {
  std::lock_guard<std::recursive_mutex> guard(UnitLock());
  if (!gUnitEngine) {
    gUnitEngine = new TOVDBEngine();
    TOVDBEngineInstance& instance = gUnitEngine->Instance();
    // An instance first made by another handle may already have its default session, which is then
    // kept.
    if (!instance.DefaultSession()) {
      auto session = std::make_unique<TOVDBSession>(instance);
      session->SetSessionName("Default");
      instance.SetDefaultSession(std::move(session));
    }
  }
  return gUnitEngine;
}

TOVDBSession* GetDefaultSession() { return GetEngine()->Instance().DefaultSession(); }

void ReleaseEngine() {
  std::lock_guard<std::recursive_mutex> guard(UnitLock());
  delete gUnitEngine;
  gUnitEngine = nullptr;
}

}  // namespace ov::dbengine
