/*
 * Supplies the WMI-backed data types. Each GetData passes RunWmiQuery a query and a column table
 * that renames WMI properties to JSON keys, with a converter where the default conversion doesn't
 * fit. RAM and disk rows then go through AddUsedBytes, which works on the renamed keys. No state
 * is kept between calls, so every sample is a full new query.
 */
#include "telemetry/wmi_providers.h"

#include <cstdint>
#include <string>

#include "telemetry/wmi_connection.h"

namespace quor {

using nlohmann::json;
using platform::WmiVariant;

namespace {

// Sets "used_bytes" where a row has both sizes (a drive without a medium has none).
void AddUsedBytes(json& row) {
  // A null row and a row lacking either size are left as they are, without "used_bytes".
  if (!row.is_object() || !row.contains("total_bytes") || !row.contains("available_bytes")) return;
  const auto total = row["total_bytes"].get<std::uint64_t>();
  const auto available = row["available_bytes"].get<std::uint64_t>();
  // With a total of 1000 and 400 available this stores 600, in whatever unit the two sizes came
  // in.
  row["used_bytes"] = total - available;
}

}  // namespace

json RateConverter(const WmiVariant& value) {
  std::int32_t rate = 0;
  if (value.type == WmiVariant::Type::Text) {
    // Text that holds no number or exceeds the int range throws here; ConvertProperty catches that
    // and the row goes without the key.
    rate = std::stoi(value.text);
  } else if (value.type == WmiVariant::Type::Int32) {
    // A rate of 1500 ends up as 12000. At 300000000 the product 2400000000 no longer fits 32
    // signed bits and comes out as -1894967296.
    rate = value.int32;
  } else {
    return 0;
  }
  // Wallpapers know this value as a 32-bit integer, so the product wraps as one would
  // (computed unsigned to stay defined).
  return static_cast<std::int32_t>(static_cast<std::uint32_t>(rate) * 8u);
}

json ChargingConverter(const WmiVariant& value) {
  if (value.type != WmiVariant::Type::Int32) return 0;
  const auto status = value.int32;
  // Both bounds belong to the range: 6 and 9 give true, 5 and 10 give false.
  return status == 2 || (status >= 6 && status <= 9);
}

json CpuProvider::GetData() {
  return RunWmiQuery("SELECT * FROM Win32_Processor", {
                                                          {"MaxClockSpeed", "max_clock_speed_MHz", {}},
                                                          {"CurrentClockSpeed", "current_clock_speed_MHz", {}},
                                                          {"NumberOfCores", "num_physical_cores", {}},
                                                          {"NumberOfLogicalProcessors", "num_logical_cores", {}},
                                                          {"Name", "name", {}},
                                                          {"LoadPercentage", "usage_pct", {}},
                                                          {"CurrentVoltage", "voltage_V", {}},
                                                      });
}

json RamProvider::GetData() {
  // "used_bytes" depends on both sizes being converted to numbers, which ConvertProperty does by
  // their WMI names.
  return RunWmiQuery("SELECT * FROM Win32_OperatingSystem",
                     {
                         {"Name", "name", {}},
                         {"TotalVisibleMemorySize", "total_bytes", {}},
                         {"FreePhysicalMemory", "available_bytes", {}},
                     },
                     AddUsedBytes);
}

json DiskProvider::GetData() {
  // Covers every logical disk the class lists; one that reports no Size or FreeSpace still gets a
  // row with its name.
  return RunWmiQuery("SELECT * FROM Win32_LogicalDisk",
                     {
                         {"Name", "name", {}},
                         {"Size", "total_bytes", {}},
                         {"FreeSpace", "available_bytes", {}},
                     },
                     AddUsedBytes);
}

json NetworkProvider::GetData() {
  // The two rates go through RateConverter to turn bytes into bits, while the bandwidth takes the
  // default conversion and keeps its value.
  return RunWmiQuery("SELECT * FROM Win32_PerfFormattedData_Tcpip_NetworkInterface",
                     {
                         {"Name", "name", {}},
                         {"CurrentBandwidth", "bandwidth_bps", {}},
                         {"BytesSentPerSec", "send_bps", RateConverter},
                         {"BytesReceivedPerSec", "received_bps", RateConverter},
                     });
}

json BatteryProvider::GetData() {
  // With no battery instance the query has no rows and the result is [], the same as after a
  // failure.
  return RunWmiQuery("SELECT * FROM Win32_Battery", {
                                                        {"BatteryStatus", "is_charging", ChargingConverter},
                                                        {"EstimatedChargeRemaining", "remaining_charge_pct", {}},
                                                        {"EstimatedRunTime", "remaining_time_min", {}},
                                                        {"Name", "name", {}},
                                                    });
}

}  // namespace quor
