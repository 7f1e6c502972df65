// Shared by the component tests: a fixture that gives each test a fresh
// engine instance, and the refusal text of a call.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "dbengine/components/engine/database_error.h"
#include "dbengine/components/engine/engine_component.h"

namespace ov::test {

// The components' own engine component is released after each test, and
// with it the instance, its default session and the engine.
class ComponentsTest : public ::testing::Test {
 protected:
  void TearDown() override {
    if (dbengine::GetEngineInstance()) dbengine::GetEngineInstance()->SetActive(false);
    dbengine::ReleaseEngine();
    ASSERT_EQ(dbengine::GetEngineInstance(), nullptr);
  }
};

// The text of the EDatabaseError that Call raises, "" for none.
template <class F>
std::string RefusalOf(F&& call) {
  try {
    call();
  } catch (const dbengine::EDatabaseError& e) {
    return e.what();
  }
  return "";
}

}  // namespace ov::test
