/*
 * Formats the system clock's current UTC time as fixed-width text, split into a calendar date and
 * a time of day with no time zone lookup.
 */
#include "common/time_text.h"

#include <fmt/format.h>

#include <chrono>

namespace quor {

std::string UtcTimestamp() {
  const auto now = std::chrono::system_clock::now();
  // Drops the fraction first, so the seconds field below is a whole number.
  const auto seconds = std::chrono::floor<std::chrono::seconds>(now);
  const std::chrono::year_month_day date{std::chrono::floor<std::chrono::days>(seconds)};
  const std::chrono::hh_mm_ss time{seconds - std::chrono::floor<std::chrono::days>(seconds)};
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z", static_cast<int>(date.year()),
                     static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                     time.hours().count(), time.minutes().count(), time.seconds().count());
}

}  // namespace quor
