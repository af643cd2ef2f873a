/*
 * Keeps the process-wide choice of the /proc and /sys tree to read, with helpers that read and
 * parse its small text files. The tree and its generation are changed and copied out under one
 * mutex, so a caller gets a matching pair and can drop samples taken from an earlier tree. Callers
 * work on their own copy, so a replacement does not disturb a query already running.
 */
#include <charconv>
#include <fstream>
#include <mutex>
#include <sstream>

#include "platform/linux/system_tree.h"

namespace quor::platform {
namespace {

std::mutex treeMutex;
SystemTree tree;              // under treeMutex
std::uint64_t generation = 0;  // under treeMutex

}  // namespace

void UseSystemTree(SystemTree next) {
  std::lock_guard lock(treeMutex);
  tree = std::move(next);
  ++generation;
}

SystemTree CurrentSystemTree(std::uint64_t* currentGeneration) {
  std::lock_guard lock(treeMutex);
  if (currentGeneration) *currentGeneration = generation;
  return tree;
}

std::optional<std::string> ReadSystemText(const std::filesystem::path& path) {
  std::ifstream file(path, std::ios::binary);
  if (!file) return std::nullopt;
  std::ostringstream text;
  text << file.rdbuf();
  // An empty file passes and gives an empty string; only a failed read gives nothing.
  if (file.bad()) return std::nullopt;
  return text.str();
}

std::string TrimBlanks(std::string_view text) {
  const auto first = text.find_first_not_of(" \t\r\n");
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(" \t\r\n");
  return std::string(text.substr(first, last - first + 1));
}

namespace {
template <typename Number>
std::optional<Number> Parse(std::string_view text) {
  const std::string trimmed = TrimBlanks(text);
  Number value{};
  const auto [end, error] = std::from_chars(trimmed.data(), trimmed.data() + trimmed.size(), value);
  // Anything left over rejects the whole text: "42\n" gives 42, "42 kB" gives nothing.
  if (trimmed.empty() || error != std::errc() || end != trimmed.data() + trimmed.size()) return std::nullopt;
  return value;
}
}  // namespace

std::optional<std::int64_t> ParseInteger(std::string_view text) { return Parse<std::int64_t>(text); }
std::optional<double> ParseDecimal(std::string_view text) { return Parse<double>(text); }

std::optional<std::int64_t> ReadInteger(const std::filesystem::path& path) {
  const auto text = ReadSystemText(path);
  if (!text) return std::nullopt;
  return ParseInteger(*text);
}

}  // namespace quor::platform
