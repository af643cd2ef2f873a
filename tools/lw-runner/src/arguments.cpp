/*
 * Turns the command line into Arguments or a text naming the first mismatch, checking the count
 * before it reads any argument, then the flags, the game and the monitor.
 */
#include "arguments.h"

#include <charconv>
#include <string_view>

namespace lw {

namespace {

// Plain decimal digits only: no sign, no spaces, nothing after the number.
bool ParseIndex(std::string_view text, int& index) {
  // Four digits at most keeps the value within 9999, so it fits an int; "00012" is refused for its
  // length.
  if (text.empty() || text.size() > 4) return false;
  for (char c : text) {
    // std::from_chars would take a leading minus, so "-1" has to be refused here.
    if (c < '0' || c > '9') return false;
  }
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), index);
  return error == std::errc() && end == text.data() + text.size();
}

}  // namespace

std::string Usage() { return "usage: lw-runner -wallpaper -game <file> -monitor main|span|<index>"; }

std::variant<Arguments, std::string> ParseArguments(int argc, const char* const* argv) {
  if (argc != 6) {
    return "expected 5 arguments, got " + std::to_string(argc > 0 ? argc - 1 : 0);
  }
  // Entry i stands for argv[i + 1]; an empty entry marks a value, checked further down.
  const std::string_view expected[] = {"-wallpaper", "-game", "", "-monitor", ""};
  for (int i = 0; i < 5; ++i) {
    if (!expected[i].empty() && argv[i + 1] != expected[i]) {
      return "argument " + std::to_string(i + 1) + " must be '" + std::string(expected[i]) + "', not '" +
             argv[i + 1] + "'";
    }
  }
  Arguments arguments;
  const std::string_view game = argv[3];
  if (game.empty()) return std::string("the game file after -game is empty");
  arguments.game = std::filesystem::path(game);

  const std::string_view monitor = argv[5];
  if (monitor == "main") {
    arguments.monitor.kind = MonitorChoice::Kind::Main;
  } else if (monitor == "span") {
    arguments.monitor.kind = MonitorChoice::Kind::Span;
  } else if (int index = 0; ParseIndex(monitor, index)) {
    // Only the form is checked here: "12" passes with any number of monitors, and AreaFor refuses
    // an index beyond the list.
    arguments.monitor = {MonitorChoice::Kind::Index, index};
  } else {
    return "-monitor takes main, span or a monitor index, not '" + std::string(monitor) + "'";
  }
  return arguments;
}

}  // namespace lw
