#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

// WMI-shaped queries: the five system classes the telemetry providers read. Windows answers
// them through COM and WMI; Linux from /proc and /sys. Both deliver each property with the
// VARIANT type WMI uses for it, so the conversion rules live once, in the core.
namespace quor::platform {

// The VARIANT types a query can deliver. Text is UTF-8 (BSTRs are converted by the port).
struct WmiVariant {
  enum class Type { Null, Int32, Text, Bool, Other };  // VT_NULL, VT_I4, VT_BSTR, VT_BOOL, anything else
  Type type = Type::Null;
  std::int32_t int32 = 0;
  std::string text;
  bool boolean = false;

  static WmiVariant Null() { return {}; }
  static WmiVariant Int32(std::int32_t value) { return {Type::Int32, value, {}, false}; }
  static WmiVariant Text(std::string value) { return {Type::Text, 0, std::move(value), false}; }
  static WmiVariant Bool(bool value) { return {Type::Bool, 0, {}, value}; }
  static WmiVariant Other() { return {Type::Other, 0, {}, false}; }
};

// The step a connection or query failed in, named after the Windows calls so reports read
// the same on every platform.
enum class WmiStep { InitializeCom, CreateLocator, ConnectServer, SetProxyBlanket, ExecQuery };

constexpr std::string_view WmiStepName(WmiStep step) {
  switch (step) {
    case WmiStep::InitializeCom: return "CoInitializeEx";
    case WmiStep::CreateLocator: return "CoCreateInstance";
    case WmiStep::ConnectServer: return "IWbemLocator::ConnectServer";
    case WmiStep::SetProxyBlanket: return "CoSetProxyBlanket";
    case WmiStep::ExecQuery: return "IWbemServices::ExecQuery";
  }
  return "";
}

struct WmiFailure {
  WmiStep step = WmiStep::InitializeCom;
  std::int32_t code = 0;  // HRESULT on Windows, errno on Linux
};

// One result object.
class WmiObject {
 public:
  virtual ~WmiObject() = default;
  // False when the object has no such property.
  virtual bool Get(std::string_view name, WmiVariant& value) const = 0;
};

// The objects of one query, in the order the service delivers them.
class WmiEnumerator {
 public:
  virtual ~WmiEnumerator() = default;
  // Null at the end, or when enumerating failed.
  virtual std::unique_ptr<WmiObject> Next() = 0;
};

// A connection to the local namespace ROOT\CIMV2; destroying it releases everything it
// holds (on Windows also the thread's COM initialisation).
class WmiServices {
 public:
  virtual ~WmiServices() = default;
  // Runs one WQL query; null on failure, with the step and code in `failure`.
  virtual std::unique_ptr<WmiEnumerator> ExecQuery(std::string_view wql, WmiFailure& failure) = 0;
};

// Null on failure, with the step and code in `failure`.
std::unique_ptr<WmiServices> ConnectWmi(WmiFailure& failure);

}  // namespace quor::platform
