// Test objects that record their destruction, to check who frees what and in
// which order.
#pragma once

#include <functional>
#include <vector>

#include "dbengine/core/base/base_object.h"

namespace ov::dbengine::test {

// Appends its id to `log` when destroyed, then runs `onDestroy` if set.
class Tracked : public TOVDBHandleObject {
 public:
  Tracked(int id, std::vector<int>* log) : id_(id), log_(log) {}
  ~Tracked() override {
    if (log_) log_->push_back(id_);
    if (onDestroy) onDestroy(this);
  }
  int id() const { return id_; }
  std::function<void(Tracked*)> onDestroy;

 private:
  int id_;
  std::vector<int>* log_;
};

}  // namespace ov::dbengine::test
