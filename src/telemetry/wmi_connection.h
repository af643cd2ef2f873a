#pragma once

#include <nlohmann/json.hpp>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/wmi.h"

namespace quor {

// One column of a WMI query: the property, the key it gets in the row object, and an
// optional converter that replaces the default conversion.
struct WmiProperty {
  std::string wmiName;
  std::string jsonKey;
  std::function<nlohmann::json(const platform::WmiVariant&)> converter;
};

// The value a property contributes to its row, or nothing when it is left out: 32-bit
// integers as they are, the four 64-bit properties WMI delivers as text as unsigned 64-bit
// numbers, other text as strings, every other type skipped; a converter goes first. A
// value that does not convert (a converter or the 64-bit parse throws) is left out too.
std::optional<nlohmann::json> ConvertProperty(const WmiProperty& property, const platform::WmiVariant& value);

// A connection to the local WMI namespace for the length of one GetData call. Failures of
// the service are reported to the crash reporter each time they happen.
class WmiConnection {
 public:
  WmiConnection() = default;
  ~WmiConnection() { Disconnect(); }
  WmiConnection(const WmiConnection&) = delete;
  WmiConnection& operator=(const WmiConnection&) = delete;

  bool Connect();
  // One row per result object, in delivery order; a row without any value is null.
  std::vector<nlohmann::json> Query(std::string_view query, const std::vector<WmiProperty>& columns);
  void Disconnect();

 private:
  std::unique_ptr<platform::WmiServices> services_;
};

// The common shape of the WMI providers: connect, run one query, hand the rows to `extra`,
// return them as an array ([] when the connection or the query failed).
nlohmann::json RunWmiQuery(std::string_view query, const std::vector<WmiProperty>& columns,
                           const std::function<void(nlohmann::json&)>& extra = {});

}  // namespace quor
