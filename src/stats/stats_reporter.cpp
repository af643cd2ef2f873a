/*
 * Wraps a named event in a JSON envelope and posts it over HTTPS, returning once the post has
 * finished. The event methods shape their own payload and pass it to SendEvent, which lets
 * BuildEnvelope add the schema, client and user parts. Initialize has to run first, because
 * SendEvent posts nothing while host_ is empty.
 */
#include "stats/stats_reporter.h"

#include <fmt/format.h>

#include "common/debug_log.h"
#include "common/json_text.h"
#include "common/product.h"
#include "platform/https_client.h"
#include "platform/system.h"

namespace quor {

using nlohmann::json;

std::string FormatClientTime(std::chrono::system_clock::time_point time) {
  using namespace std::chrono;
  // Floor rounds towards the past where a cast would round towards zero, so even a time before
  // 1970 leaves a remainder between zero and 24 hours for the clock fields. A time of 9.0129 s
  // prints as 09.012.
  const auto millis = floor<milliseconds>(time);
  const auto day = floor<days>(millis);
  const year_month_day date{day};
  const hh_mm_ss clock{millis - day};
  return fmt::format("{}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}Z", static_cast<int>(date.year()),
                     static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                     clock.hours().count(), clock.minutes().count(), clock.seconds().count(),
                     clock.subseconds().count());
}

StatsReporter::StatsReporter(platform::HttpsClient* https, std::string schemaVersion,
                             std::uint16_t port)
    : https_(https), schemaVersion_(std::move(schemaVersion)), port_(port) {}

void StatsReporter::Initialize(std::string_view baseUrl, std::string_view userId) {
  environment_ = "prod";
  constexpr std::string_view kScheme = "https://";
  if (baseUrl.starts_with(kScheme)) {
    host_ = std::string(baseUrl.substr(kScheme.size()));
  } else {
    // host_ keeps its value here, which after construction is empty, so SendEvent returns early.
    DebugLogF("Stats host is not secure, {}\n", baseUrl);
  }
  userId_ = std::string(userId);
}

json StatsReporter::BuildEnvelope(std::string_view name, json data,
                                  std::chrono::system_clock::time_point now) const {
  // A payload of another type, such as an array, is dropped for an empty object, since a string
  // key on an array would throw below. A "user" entry already supplied by the caller wins over
  // userId_.
  if (!data.is_object()) data = json::object();
  if (!data.contains("user")) data["user"] = {{"id", userId_}};
  return json{
      {"schema", {{"version", schemaVersion_}}},
      {"event", {{"name", std::string(name)}, {"time-client", FormatClientTime(now)}}},
      {"client",
       {{"name", "quor-wallpaper"},
        {"version-name", product::kVersionName},
        {"platform", std::string(platform::PlatformName())},
        {"environment", environment_}}},
      {"data", std::move(data)},
  };
}

void StatsReporter::SendEvent(std::string_view name, json data) {
  const json envelope = BuildEnvelope(name, std::move(data), std::chrono::system_clock::now());
  if (host_.empty() || https_ == nullptr) return;

  const platform::HttpHeader headers[] = {{"Content-Type", "application/json"}};
  const std::string body = CompactJson(envelope);
  const auto result = https_->Post({host_, port_}, "/v2/events", headers, body);
  // The status is examined only when the exchange had no error. Anything but 200 is logged as a
  // failure, even another success code such as 204.
  if (result.error) {
    DebugLogF("Error {0} in {1}\n", result.error->code,
              platform::HttpsStageName(result.error->stage));
  } else if (result.status != 200) {
    DebugLogF("Error sending stats, status code {0}\n", result.status);
  }
}

namespace {
// The nested braces become {"wallpaper": {"id": ..., "title": ...}}, and BuildEnvelope later puts
// "user" beside "wallpaper".
json WallpaperData(std::string_view id, std::string_view title) {
  return json{{"wallpaper", {{"id", std::string(id)}, {"title", std::string(title)}}}};
}
}  // namespace

void StatsReporter::WallpaperSet(std::string_view id, std::string_view title) {
  SendEvent("wallpaper-set", WallpaperData(id, title));
}

void StatsReporter::WallpaperConfigured(std::string_view id, std::string_view title) {
  SendEvent("wallpaper-configured", WallpaperData(id, title));
}

void StatsReporter::WallpaperCleared(std::string_view id, std::string_view title) {
  SendEvent("wallpaper-cleared", WallpaperData(id, title));
}

void StatsReporter::DisplayModeChanged(std::string_view mode) {
  SendEvent("display-mode-changed", json{{"display", json::array({"mode", std::string(mode)})}});
}

void StatsReporter::LinkClicked() { SendEvent("link-clicked", json::object()); }

}  // namespace quor
