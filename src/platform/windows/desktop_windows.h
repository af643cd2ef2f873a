#pragma once

// The search for the shell's desktop worker, apart from the desktop port so the tests can
// run it against a fake shell (never included by the core).
#include <windows.h>

#include <chrono>
#include <optional>
#include <string>

namespace quor::platform::win32 {

// Where the shell keeps the icons and where our window goes.
enum class ShellLayout {
  // Windows 10 and 11 before 24H2. Message 0x052C makes Progman split the desktop: the icon
  // view ("SHELLDLL_DefView") moves into a new top-level "WorkerW", and a second top-level
  // "WorkerW", right behind it in the Z order, covers the virtual screen above Progman:
  //   WorkerW (holds SHELLDLL_DefView)  <- icon host
  //   WorkerW (empty)                   <- worker
  //   Progman
  Classic,
  // Windows 11 24H2. Progman keeps the icon view and 0x052C gives it a "WorkerW" child placed
  // after (below) the view; no top-level WorkerW is made:
  //   Progman                           <- icon host
  //     SHELLDLL_DefView
  //     WorkerW                         <- worker
  Progman24H2,
};

struct DesktopWorker {
  HWND worker = nullptr;    // our background window's parent
  HWND iconHost = nullptr;  // the top-level window holding the icon view
  HWND progman = nullptr;
  ShellLayout layout = ShellLayout::Classic;
};

struct WorkerSearch {
  std::optional<DesktopWorker> found;
  std::string error;  // why not, for the log; empty when found
};

// Asks Progman for the worker (0x052C, wParam 0x0D, lParam 0 then 1; each send bounded by
// `sendTimeout`, so a hung shell cannot hang us) and looks for it in either layout until
// `lookFor` has passed. `ask` false only looks (the leftover sweep).
WorkerSearch FindDesktopWorker(std::chrono::milliseconds sendTimeout = std::chrono::milliseconds(2000),
                               std::chrono::milliseconds lookFor = std::chrono::milliseconds(500), bool ask = true);

}  // namespace quor::platform::win32
