#pragma once

#include <filesystem>
#include <string>
#include <variant>

namespace lw {

// Which part of the desktop the wallpaper covers: the primary monitor, the bounding box of
// every monitor, or one monitor by its index in the host's list.
struct MonitorChoice {
  enum class Kind { Main, Span, Index };
  Kind kind = Kind::Main;
  int index = 0;
};

struct Arguments {
  std::filesystem::path game;
  MonitorChoice monitor;
};

// Exactly what the host passes: -wallpaper -game <file> -monitor main|span|<index>.
// Anything else gives the reason as text.
std::variant<Arguments, std::string> ParseArguments(int argc, const char* const* argv);

// One line showing the accepted command line.
std::string Usage();

}  // namespace lw
