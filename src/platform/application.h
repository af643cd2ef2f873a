#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/tray_menu.h"
#include "platform/shell.h"

namespace quor::platform {

// One entry of a file dialog's type list: "Pictures and videos" with "*.png", "*.mp4", ...
struct FileFilter {
  std::string name;
  std::vector<std::string> patterns;
};

// The program's shell: the UI thread's event loop, the tray icon and its menu, web pages.
// Created first on the main thread; everything but Post, PostDelayed and ShowMessage is
// called on that thread.
class Application : public Shell {
 public:
  // Runs the event loop until Quit; returns the code given to Quit.
  virtual int Run() = 0;
  virtual void Quit(int code) = 0;

  // Shows the icon: at once when the desktop has a tray, otherwise as soon as one appears,
  // and again after the tray restarts. `inTray` is called on the UI thread, first with
  // whether a tray holds the icon now, then whenever a tray comes or goes.
  virtual void ShowTrayIcon(const std::string& tooltip, std::function<void(bool inTray)> inTray) = 0;
  virtual void ShowBalloon(const std::string& title, const std::string& text) = 0;
  virtual void RemoveTrayIcon() = 0;
  // A click on the icon builds a menu with `build`, shows it at the pointer and hands the
  // chosen command (0 for none) to `chosen`.
  virtual void SetTrayMenu(std::function<TrayMenu()> build,
                           std::function<void(int command, const TrayMenu& menu)> chosen) = 0;

  virtual void OpenPage(const std::string& address) = 0;

  // A modal dialog to pick one existing file; nothing when the user cancels.
  virtual std::optional<std::filesystem::path> ChooseFile(const std::string& title,
                                                          const std::vector<FileFilter>& filters) = 0;

  // Called on the UI thread when the system asks the program to end (a signal, the session).
  virtual void SetTerminationHandler(std::function<void()> handler) = 0;
};

// The program's arguments are not passed on: nothing on the command line has an effect.
std::unique_ptr<Application> CreateApplication();

// The arguments after the program's name, in UTF-8. On Windows they come from the wide
// command line: the narrow `argv` holds them in the ANSI code page, which loses names
// outside it.
std::vector<std::string> ProgramArguments(int argc, char** argv);

}  // namespace quor::platform
