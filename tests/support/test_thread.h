// Test helper: a platform::Thread that runs a function, started at once and
// waited for when it goes out of scope.
#pragma once

#include <functional>
#include <utility>

#include "platform/thread.h"

namespace ov::test {

class TestThread : public platform::Thread {
 public:
  explicit TestThread(std::function<void()> body, bool start = true) : body_(std::move(body)) {
    if (start) Start();
  }
  ~TestThread() override {
    if (Started()) WaitFor();
  }

 protected:
  void Execute() override { body_(); }

 private:
  std::function<void()> body_;
};

}  // namespace ov::test
