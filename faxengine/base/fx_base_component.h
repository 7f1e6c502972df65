// The base of every fax engine component (serial port, fax components,
// converter, unpacker, TAPI device and their status and log companions).
//
// It carries the engine's version text and the "being loaded from its stored
// form" state, during which RaiseForErrorCode (fx_errors.h) lets negative
// codes pass instead of raising them.
#pragma once

#include <string>

namespace ov::faxengine {

class TFxBaseComponent {
 public:
  static constexpr const char* kVersion = "v3.06";

  TFxBaseComponent() = default;
  virtual ~TFxBaseComponent() = default;
  TFxBaseComponent(const TFxBaseComponent&) = delete;
  TFxBaseComponent& operator=(const TFxBaseComponent&) = delete;

  // Always "v3.06"; assigning it has no effect.
  std::string Version() const { return kVersion; }
  void SetVersion(const std::string&) {}

  // True while the component's stored properties are being read back.
  bool Loading() const { return loading_; }
  void SetLoading(bool loading) { loading_ = loading; }

 private:
  bool loading_ = false;
};

}  // namespace ov::faxengine
