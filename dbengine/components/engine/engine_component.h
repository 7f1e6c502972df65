// The engine component: the program's handle on the engine's settings.
//
// TOVDBEngine keeps nothing of its own: it is a proxy of the process's one
// TOVDBEngineInstance, made with the first engine component and freed with
// the last. Any number may exist; all show the same settings. GetEngine()
// is the components' own engine component, made on first use together
// with the default session "Default"; ReleaseEngine() frees it again.
//   GetEngine()->SetMaxTableDataBufferSize(2 * 32768);
//   GetEngine()->SetActive(true);
#pragma once

#include <string>

#include "dbengine/components/engine/engine_instance.h"

namespace ov::dbengine {

class TOVDBEngine {
 public:
  TOVDBEngine();
  // The last one frees the instance, which stops the engine.
  ~TOVDBEngine();
  TOVDBEngine(const TOVDBEngine&) = delete;
  TOVDBEngine& operator=(const TOVDBEngine&) = delete;

  std::string EngineVersion() const;
  bool Active() const { return instance_->GetActive(); }
  void SetActive(bool on) { instance_->SetActive(on); }
  TOVDBEngineInstance& Instance() const { return *instance_; }
  // Every setting, event and registry call of the instance.
  TOVDBEngineInstance* operator->() const { return instance_; }

  // Engine components in existence.
  static int Count();

 private:
  TOVDBEngineInstance* instance_;
};

// The components' engine component, with the default session made beside
// it on first use. Thread-safe.
TOVDBEngine* GetEngine();
// The default session "Default" (made by GetEngine when needed).
TOVDBSession* GetDefaultSession();
// Frees the components' engine component; with the last one the instance
// goes, and with it the engine and every session it holds.
void ReleaseEngine();

}  // namespace ov::dbengine
