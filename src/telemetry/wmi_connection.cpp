/*
 * Runs WMI queries and turns their result objects into JSON rows. RunWmiQuery opens a connection
 * of its own for each call, Query walks the results, and ConvertProperty decides what each
 * property adds to its row. A failing property costs only its own key, while a failed connection
 * or query is reported and gives no rows.
 */
#include "telemetry/wmi_connection.h"

#include <fmt/format.h>

#include <array>
#include <exception>

#include "crash/crash_reporter.h"

namespace quor {

using nlohmann::json;
using platform::WmiVariant;

namespace {

// The 64-bit properties of the queried classes, which WMI delivers as text.
bool IsUnsigned64(std::string_view name) {
  // Matched against the WMI name, not the JSON key. Text of a property not listed here stays a
  // string.
  static constexpr std::array<std::string_view, 4> kNames = {"Size", "FreeSpace", "TotalVisibleMemorySize",
                                                             "FreePhysicalMemory"};
  for (const auto known : kNames) {
    if (name == known) return true;
  }
  return false;
}

void ReportFailure(const platform::WmiFailure& failure) {
  CrashReporter::Instance().CaptureException(
      fmt::format("{} failed with code: {}\n", platform::WmiStepName(failure.step), failure.code));
}

}  // namespace

std::optional<json> ConvertProperty(const WmiProperty& property, const WmiVariant& value) {
  try {
    // The converter runs inside the try, so one that throws, such as RateConverter on text without
    // a number, only leaves its key out.
    if (property.converter) return property.converter(value);
    switch (value.type) {
      case WmiVariant::Type::Int32:
        return json(static_cast<std::int64_t>(value.int32));
      case WmiVariant::Type::Text:
        // For example, Size "512000" becomes the number 512000, while empty text makes stoull
        // throw and drops the key.
        if (IsUnsigned64(property.wmiName)) return json(static_cast<std::uint64_t>(std::stoull(value.text)));
        return json(value.text);
      default:
        return std::nullopt;
    }
  } catch (const std::exception&) {
    // Text that is no number, or a number too large: the property is left out of its row
    // rather than ending the polling thread.
    return std::nullopt;
  }
}

bool WmiConnection::Connect() {
  platform::WmiFailure failure;
  services_ = platform::ConnectWmi(failure);
  if (!services_) ReportFailure(failure);
  return services_ != nullptr;
}

std::vector<json> WmiConnection::Query(std::string_view query, const std::vector<WmiProperty>& columns) {
  std::vector<json> rows;
  // Without a successful Connect first there is nothing to query, and the result is empty.
  if (!services_) return rows;
  platform::WmiFailure failure;
  auto objects = services_->ExecQuery(query, failure);
  if (!objects) {
    ReportFailure(failure);
    return rows;
  }
  while (auto object = objects->Next()) {
    // Starts as null and becomes an object with the first key stored, so a row with no values
    // stays null.
    json row;
    for (const auto& column : columns) {
      WmiVariant value;
      if (!object->Get(column.wmiName, value)) continue;
      if (auto converted = ConvertProperty(column, value)) row[column.jsonKey] = std::move(*converted);
    }
    rows.push_back(std::move(row));
  }
  return rows;
}

void WmiConnection::Disconnect() { services_.reset(); }

json RunWmiQuery(std::string_view query, const std::vector<WmiProperty>& columns,
                 const std::function<void(json&)>& extra) {
  WmiConnection connection;
  if (!connection.Connect()) return json::array();
  json result = json::array();
  for (auto& row : connection.Query(query, columns)) result.push_back(std::move(row));
  // Runs once all rows are collected and also gets the null ones, so the callback has to check for
  // an object itself.
  if (extra) {
    for (auto& row : result) extra(row);
  }
  connection.Disconnect();
  return result;
}

}  // namespace quor
