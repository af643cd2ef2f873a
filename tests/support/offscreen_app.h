#pragma once

#include <cstdlib>

#include "platform/application.h"

namespace quor::test {

// One Qt application for the whole test run, without a display. It is never destroyed:
// at exit Qt's own statics may already be gone.
inline platform::Application& OffscreenApplication() {
  static platform::Application* app = [] {
    ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    return platform::CreateApplication().release();
  }();
  return *app;
}

}  // namespace quor::test
