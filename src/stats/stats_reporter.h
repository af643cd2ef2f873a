#pragma once

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

namespace quor {
namespace platform {
class HttpsClient;
}

// "2024-03-05T07:08:09.012Z": UTC with milliseconds.
std::string FormatClientTime(std::chrono::system_clock::time_point time);

// Posts one JSON event per user action to the statistics service, synchronously on the
// caller's thread. Nothing is queued or retried; failures are logged and dropped.
// Members are fixed after Initialize, so any thread may send.
class StatsReporter {
 public:
  static constexpr std::uint16_t kServicePort = 443;

  explicit StatsReporter(platform::HttpsClient* https, std::string schemaVersion = "0.0.4",
                         std::uint16_t port = kServicePort);

  // `baseUrl` must be "https://" followed by a bare host name; anything else sends nothing.
  void Initialize(std::string_view baseUrl, std::string_view userId);

  void SendEvent(std::string_view name, nlohmann::json data);

  void WallpaperSet(std::string_view id, std::string_view title);
  void WallpaperConfigured(std::string_view id, std::string_view title);
  void WallpaperCleared(std::string_view id, std::string_view title);
  void DisplayModeChanged(std::string_view mode);
  void LinkClicked();

  // The body that SendEvent posts, for the given time of sending.
  nlohmann::json BuildEnvelope(std::string_view name, nlohmann::json data,
                               std::chrono::system_clock::time_point now) const;

 private:
  platform::HttpsClient* https_;
  std::string schemaVersion_;
  std::uint16_t port_;
  std::string environment_;
  std::string host_;  // empty: nothing is sent
  std::string userId_;
};

}  // namespace quor
