// The application object of the widget tests (QT_QPA_PLATFORM=offscreen),
// made for one test and destroyed after it, so that it frees what it holds.
#pragma once

#include <QApplication>
#include <memory>

namespace ov::test {

class QtApp {
 public:
  QtApp() {
    static int argc = 1;
    static char name[] = "foundation_ui_tests";
    static char* argv[] = {name, nullptr};
    if (!QApplication::instance()) app_ = std::make_unique<QApplication>(argc, argv);
  }

 private:
  std::unique_ptr<QApplication> app_;
};

}  // namespace ov::test
