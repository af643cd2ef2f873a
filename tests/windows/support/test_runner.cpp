// A stand-in for the engine's runner, for the Windows end-to-end tests: started by the
// program the way it starts runners (-wallpaper -game "<file>" -monitor <n>), it shows a
// window of class "KKTessaryKK", connects to 127.0.0.1:38183, hands over the configuration
// definition and values read from the game file (JSON: {"definition": ..., "values": ...}),
// and appends every frame the program sends to "<game file>.frames", one per line.
// It ends when its window is closed, when it is ended, or after ten minutes.
//
// Three more requests serve the script that drives the program as a user would:
//   -tray-click          posts to the program's hidden window what the shell posts when the
//                        user clicks the tray icon (Wine shows no tray to click)
//   -menus               prints "left top right bottom" of every visible popup menu, the
//                        newest (a submenu) last
//   -locate <class> <id> prints the centre, in screen pixels, of the child <id> of the
//                        configurator's panel of rows in the visible window of <class>
#include <windows.h>
#include <shellapi.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/frame_client.h"

namespace {

using nlohmann::json;
using namespace std::chrono_literals;

constexpr std::uint16_t kPort = 38183;

std::wstring GameArgument() {
  int count = 0;
  LPWSTR* args = ::CommandLineToArgvW(::GetCommandLineW(), &count);
  std::wstring game;
  for (int i = 1; args != nullptr && i + 1 < count; ++i) {
    if (std::wstring(args[i]) == L"-game") game = args[i + 1];
  }
  if (args != nullptr) ::LocalFree(args);
  return game;
}

json ReadGame(const std::wstring& path) {
  std::ifstream file(std::filesystem::path(path), std::ios::binary);
  const std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  json game = json::parse(text, nullptr, false);
  if (!game.is_object()) {
    game = json::parse(R"({"definition": [{"type": "boolean", "name": "on", "label": "On"}],
                           "values": {"on": false}})");
  }
  return game;
}

LRESULT CALLBACK Procedure(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  if (message == WM_DESTROY) {
    ::PostQuitMessage(0);
    return 0;
  }
  if (message == WM_PAINT) {
    PAINTSTRUCT paint;
    HDC dc = ::BeginPaint(window, &paint);
    HBRUSH brush = ::CreateSolidBrush(RGB(20, 60, 120));
    ::FillRect(dc, &paint.rcPaint, brush);
    ::DeleteObject(brush);
    ::EndPaint(window, &paint);
    return 0;
  }
  return ::DefWindowProcW(window, message, wParam, lParam);
}

}  // namespace

int TrayClick() {
  HWND hidden = ::FindWindowW(L"quorWallpaperHiddenWin", nullptr);
  if (hidden == nullptr) return 5;
  // The icon's callback with NOTIFYICON_VERSION_4: the event in the low word of lParam.
  return ::PostMessageW(hidden, WM_USER + 1, MAKEWPARAM(640, 500), MAKELPARAM(WM_RBUTTONDOWN, 0)) ? 0 : 6;
}

int Locate(const wchar_t* className, int id) {
  for (int i = 0; i < 100; ++i) {
    HWND frame = ::FindWindowW(className, nullptr);
    HWND panel = frame != nullptr ? ::FindWindowExW(frame, nullptr, L"QuorLWConfigRowsClass", nullptr) : nullptr;
    HWND child = panel != nullptr ? ::GetDlgItem(panel, id) : nullptr;
    RECT rect;
    if (child != nullptr && ::IsWindowVisible(child) && ::GetWindowRect(child, &rect)) {
      std::printf("%ld %ld\n", (rect.left + rect.right) / 2, (rect.top + rect.bottom) / 2);
      return 0;
    }
    ::Sleep(100);
  }
  return 7;
}

int Menus() {
  std::vector<RECT> found;
  ::EnumWindows(
      [](HWND window, LPARAM parameter) -> BOOL {
        wchar_t name[16]{};
        ::GetClassNameW(window, name, 16);
        RECT rect;
        if (std::wstring(name) == L"#32768" && ::IsWindowVisible(window) && ::GetWindowRect(window, &rect)) {
          reinterpret_cast<std::vector<RECT>*>(parameter)->push_back(rect);
        }
        return TRUE;
      },
      reinterpret_cast<LPARAM>(&found));
  // Windows are listed topmost first: the submenu opened last is above its parent.
  for (auto it = found.rbegin(); it != found.rend(); ++it) {
    std::printf("%ld %ld %ld %ld\n", it->left, it->top, it->right, it->bottom);
  }
  return found.empty() ? 8 : 0;
}

int wmain(int argc, wchar_t** argv) {
  if (argc >= 2 && std::wstring(argv[1]) == L"-menus") return Menus();
  if (argc >= 2 && std::wstring(argv[1]) == L"-tray-click") return TrayClick();
  if (argc >= 4 && std::wstring(argv[1]) == L"-locate") return Locate(argv[2], std::wcstol(argv[3], nullptr, 10));
  const std::wstring game = GameArgument();
  if (game.empty()) return 2;
  const json content = ReadGame(game);
  std::ofstream frames(std::filesystem::path(game + L".frames"), std::ios::binary | std::ios::app);

  WNDCLASSW type{};
  type.lpfnWndProc = &Procedure;
  type.hInstance = ::GetModuleHandleW(nullptr);
  type.lpszClassName = L"KKTessaryKK";
  ::RegisterClassW(&type);
  HWND window = ::CreateWindowExW(0, L"KKTessaryKK", L"Test runner", WS_POPUP | WS_VISIBLE, 0, 0, 320, 200, nullptr,
                                  nullptr, type.hInstance, nullptr);
  if (window == nullptr) return 3;

  // The program may still be starting its server: try for 20 s.
  std::optional<quor::test::FrameClient> client;
  for (const auto until = std::chrono::steady_clock::now() + 20s; std::chrono::steady_clock::now() < until;) {
    client.emplace(kPort);
    if (client->connected()) break;
    client.reset();
    std::this_thread::sleep_for(200ms);
  }
  if (!client) return 4;
  frames << "started" << std::endl;

  bool handedOver = false;
  for (const auto until = std::chrono::steady_clock::now() + 10min; std::chrono::steady_clock::now() < until;) {
    MSG message;
    while (::PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) {
      if (message.message == WM_QUIT) return 0;
      ::TranslateMessage(&message);
      ::DispatchMessageW(&message);
    }
    const auto frame = client->ReadFrame(50ms);
    if (frame) {  // nothing within 50 ms is not an end: the program ends runners itself
      frames << *frame << std::endl;
      if (!handedOver) {
        // After the greeting, as a wallpaper does: what it can be configured with, and its values.
        handedOver = true;
        client->SendFrame(json{{"type", "config_definition"}, {"value", content.value("definition", json())}}.dump());
        client->SendFrame(json{{"type", "config"}, {"value", content.value("values", json::object())}}.dump());
      }
    }
  }
  return 0;
}
