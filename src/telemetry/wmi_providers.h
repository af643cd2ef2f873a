#pragma once

#include <nlohmann/json.hpp>

#include "platform/wmi.h"
#include "telemetry/provider.h"

namespace quor {

// "send_bps" / "received_bps": a byte rate (text or 32-bit integer) times 8, as a 32-bit
// signed product; any other type gives 0.
nlohmann::json RateConverter(const platform::WmiVariant& value);

// "is_charging": true for BatteryStatus 2 (on AC) and 6 to 9 (charging), false for any
// other status, and the integer 0 when the status is not an integer (unknown).
nlohmann::json ChargingConverter(const platform::WmiVariant& value);

// Each answers one data type from one WMI class: an array with one object per instance,
// [] when the service failed.
class CpuProvider : public IProvider {  // "cpu": Win32_Processor
 public:
  nlohmann::json GetData() override;
};

class RamProvider : public IProvider {  // "ram": Win32_OperatingSystem, sizes in kilobytes
 public:
  nlohmann::json GetData() override;
};

class DiskProvider : public IProvider {  // "disk": Win32_LogicalDisk, sizes in bytes
 public:
  nlohmann::json GetData() override;
};

class NetworkProvider : public IProvider {  // "network": Win32_PerfFormattedData_Tcpip_NetworkInterface
 public:
  nlohmann::json GetData() override;
};

class BatteryProvider : public IProvider {  // "battery": Win32_Battery
 public:
  nlohmann::json GetData() override;
};

}  // namespace quor
