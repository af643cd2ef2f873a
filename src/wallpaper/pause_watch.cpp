/*
 * Turns the pause rules and a set of polled sources into start and end reports for each pause
 * cause. A thread started by the constructor checks at once and then after each interval: it
 * fetches the rules afresh, asks the sources those rules need, and compares the answers with the
 * ones last reported. Only a first or changed answer reaches the callback, which runs on the
 * thread that made the check.
 */
#include "wallpaper/pause_watch.h"

#include <algorithm>
#include <cctype>

#include "common/debug_log.h"
#include "common/stoppable_sleep.h"
#include "common/thread.h"

namespace quor {
namespace {

constexpr std::size_t kMostPrograms = 256;
constexpr std::size_t kLongestName = 255;

// Lower case, without a final ".exe": "Game.EXE" and "game" are the same program.
std::string Normalised(std::string name) {
  // Taken as unsigned char because std::tolower is undefined for the negative values a plain char
  // can hold.
  std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
  // The length test keeps a program named just ".exe" from becoming an empty name.
  if (name.size() > 4 && name.ends_with(".exe")) name.resize(name.size() - 4);
  return name;
}

}  // namespace

// Each key is read on its own: one that is missing or of the wrong type keeps its default, and the
// others still apply.
PauseRules PauseRules::FromSettings(const nlohmann::json& document) {
  PauseRules rules;
  if (!document.is_object()) return rules;
  const auto found = document.find("pauseRules");
  if (found == document.end() || !found->is_object()) return rules;
  if (const auto battery = found->find("onBattery"); battery != found->end() && battery->is_boolean()) {
    rules.onBattery = battery->get<bool>();
  }
  if (const auto programs = found->find("programs"); programs != found->end() && programs->is_array()) {
    for (const auto& program : *programs) {
      if (rules.programs.size() >= kMostPrograms) break;
      // Skipped entries do not count towards the limit of 256.
      if (program.is_string() && !program.get<std::string>().empty() && program.get<std::string>().size() <= kLongestName) {
        rules.programs.push_back(program.get<std::string>());
      }
    }
  }
  if (const auto blanked = found->find("blanked"); blanked != found->end() && blanked->is_boolean()) {
    rules.blanked = blanked->get<bool>();
  }
  if (const auto fullscreen = found->find("fullscreen"); fullscreen != found->end() && fullscreen->is_string()) {
    const std::string value = fullscreen->get<std::string>();
    if (value == "all") rules.fullscreen = Fullscreen::All;
    if (value == "off") rules.fullscreen = Fullscreen::Off;
  }
  return rules;
}

bool AnyListedProgramRuns(const std::vector<std::string>& listed, const std::vector<std::string>& running) {
  if (listed.empty()) return false;
  std::vector<std::string> wanted;
  for (const auto& name : listed) wanted.push_back(Normalised(name));
  for (const auto& name : running) {
    const std::string have = Normalised(name);
    // A listed "LongProgramName1.exe" becomes 16 bytes, "longprogramname1", which a running
    // "longprogramname" of 15 bytes matches; a running name of any other length must be equal.
    for (const auto& want : wanted) {
      // Linux shortens a process's name to 15 bytes.
      if (have == want || (have.size() == 15 && want.size() > 15 && want.starts_with(have))) return true;
    }
  }
  return false;
}

PauseWatch::PauseWatch(Sources sources, Report report, std::chrono::milliseconds interval)
    : sources_(std::move(sources)), report_(std::move(report)) {
  thread_ = StartThread([this, interval](std::stop_token stop) {
    while (!stop.stop_requested()) {
      Check();
      SleepFor(stop, interval);
    }
  });
}

PauseWatch::~PauseWatch() {
  thread_.request_stop();
  if (thread_.joinable()) thread_.join();
}

// A rule that is off, a source that is not set and an unknown power state all give false, so
// switching a rule off also ends a cause reported earlier.
void PauseWatch::Check() {
  const PauseRules rules = sources_.rules ? sources_.rules() : PauseRules{};
  const bool battery = rules.onBattery && sources_.onBattery && sources_.onBattery().value_or(false);
  // The process list is read only when the user listed programs.
  const bool program = !rules.programs.empty() && sources_.programs &&
                       AnyListedProgramRuns(rules.programs, sources_.programs());
  const bool fullscreen = rules.fullscreen != PauseRules::Fullscreen::Off && sources_.fullscreen &&
                          sources_.fullscreen(rules.fullscreen == PauseRules::Fullscreen::All);
  const bool blanked = rules.blanked && sources_.blanked && sources_.blanked();
  // Held while reporting, so the callback must not call Check on the same object.
  std::lock_guard lock(mutex_);
  const auto report = [this](std::optional<bool>& last, PauseCause cause, bool now) {
    // An empty `last` differs from false too, so the first look reports every cause, even those
    // that do not hold.
    if (last == now) return;
    last = now;
    report_(cause, now);
  };
  report(blanked_, PauseCause::Blanked, blanked);
  report(fullscreen_, PauseCause::Fullscreen, fullscreen);
  report(battery_, PauseCause::Battery, battery);
  report(program_, PauseCause::Program, program);
}

}  // namespace quor
