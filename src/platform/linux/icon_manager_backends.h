#pragma once

// What the icon managers' background settings share: the kept file of the user's own values
// and the programs' names. One file a manager: icon_manager_<manager>.cpp.
#include <filesystem>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "platform/linux/icon_manager.h"

namespace quor::platform::linux_desktop {

// Monitor, profile and property names go into argument vectors and paths: one that is not
// plain printable ASCII without '/' is not ours to touch.
bool PlainName(const std::string& name);

// The kept file, {"manager": NAME, "values": {key: the user's value or null}, ...}: nothing
// when there is no file; an empty object when it cannot be read as one (nothing to put back).
std::optional<nlohmann::json> ReadKept(const std::filesystem::path& file);

// Adds the user's value of each of `keys` (read by `current`; nothing: not set) to the kept
// file of `manager`, once: a value kept before is never replaced (ours may be shown now).
// `about` (an object) is stored beside, e.g. where the manager's configuration lives. Another
// manager's values waiting there are put back first. False when they could not be kept: the
// caller then changes nothing.
bool KeepUserValues(const std::filesystem::path& keptFile, const std::string& manager, const nlohmann::json& about,
                    const std::vector<std::string>& keys,
                    const std::function<std::optional<std::string>(const std::string&)>& current);

// A process's command line (arguments) and one variable of its environment, as /proc shows
// them to its own user; empty when it is gone or not ours.
std::vector<std::string> CommandLineOf(int process);
std::optional<std::string> EnvironmentOf(int process, const std::string& name);

// Whether a process named `name` (its command name as /proc/<pid>/comm shows it) runs as this
// user.
bool ProcessRunning(const std::string& name);

// Each manager: its setting, and the put-back of a kept file it wrote (false: try later).
std::unique_ptr<IconManagerBackground> XfdesktopSetting(const std::filesystem::path& keptFile);
bool RestoreXfdesktop(const nlohmann::json& kept);
std::unique_ptr<IconManagerBackground> PcmanfmQtSetting(const std::filesystem::path& keptFile, int owner);
bool RestorePcmanfmQt(const nlohmann::json& kept, const std::filesystem::path& keptFile);
std::unique_ptr<IconManagerBackground> CajaSetting(const std::filesystem::path& keptFile);
bool RestoreCaja(const nlohmann::json& kept);
bool RestoreGnome(const nlohmann::json& kept);

}  // namespace quor::platform::linux_desktop
