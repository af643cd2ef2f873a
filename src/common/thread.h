#pragma once

#include <stop_token>
#include <thread>
#include <type_traits>
#include <utility>

#include "platform/crash_handler.h"

namespace quor {

// Every thread of the program starts here: it gets a spare signal stack first, so a stack
// overflow on it still leaves a crash report. `body` takes a std::stop_token or nothing.
template <typename Body>
std::jthread StartThread(Body&& body) {
  return std::jthread([body = std::forward<Body>(body)](std::stop_token stop) mutable {
    platform::ThreadCrashStack crashStack;
    if constexpr (std::is_invocable_v<Body&, std::stop_token>) {
      body(std::move(stop));
    } else {
      body();
    }
  });
}

}  // namespace quor
