// WMI on Windows: VARIANTs as WMI delivers them, through the port and the core's
// conversion rules, to JSON; and the live service (Wine's or Windows'), which must answer
// or fail cleanly for every class the providers read.
#include <windows.h>
#include <oleauto.h>

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <thread>

#include "platform/windows/wmi_variant.h"
#include "telemetry/wmi_connection.h"
#include "telemetry/wmi_providers.h"

namespace quor {
namespace {

using nlohmann::json;

// A VARIANT owned for one case.
struct Variant {
  Variant() { VariantInit(&value); }
  ~Variant() { VariantClear(&value); }
  Variant(const Variant&) = delete;
  Variant& operator=(const Variant&) = delete;
  VARIANT value;
};

using Make = std::function<void(VARIANT&)>;

Make I4(LONG number) {
  return [number](VARIANT& v) {
    V_VT(&v) = VT_I4;
    V_I4(&v) = number;
  };
}
Make Text(const wchar_t* text) {
  return [text](VARIANT& v) {
    V_VT(&v) = VT_BSTR;
    V_BSTR(&v) = SysAllocString(text);
  };
}
Make Type(VARTYPE type) {
  return [type](VARIANT& v) { V_VT(&v) = type; };
}
Make Bool(bool value) {
  return [value](VARIANT& v) {
    V_VT(&v) = VT_BOOL;
    V_BOOL(&v) = value ? VARIANT_TRUE : VARIANT_FALSE;
  };
}

struct Case {
  const char* property;
  Make make;
  std::optional<json> expected;  // nothing: the property is left out of its row
  std::function<json(const platform::WmiVariant&)> converter = {};
};

TEST(WmiWindowsTest, VariantsConvertAsTheProvidersExpect) {
  const Case cases[] = {
      // 32-bit values (CIM uint32 arrives as VT_I4, so a value past 2^31 reads negative).
      {"MaxClockSpeed", I4(3600), json(3600)},
      {"CurrentVoltage", I4(-1), json(-1)},
      // The four 64-bit properties, delivered as text, become unsigned numbers.
      {"Size", Text(L"8589934592000"), json(std::uint64_t{8589934592000})},
      {"FreeSpace", Text(L"18446744073709551615"), json(std::uint64_t{18446744073709551615u})},
      {"TotalVisibleMemorySize", Text(L"  8388608 kB"), json(std::uint64_t{8388608})},
      {"FreePhysicalMemory", Text(L"not a number"), std::nullopt},
      {"Size", Text(L"18446744073709551616"), std::nullopt},
      // Other text stays text, UTF-16 to UTF-8; other 64-bit counters stay strings.
      {"Name", Text(L"Intel\u00ae Core\u2122 i7"), json("Intel\u00ae Core\u2122 i7")},
      {"CurrentBandwidth", Text(L"1000000000"), json("1000000000")},
      {"Name", Text(L""), json("")},
      // NULL, booleans and every other type are left out.
      {"LoadPercentage", Type(VT_NULL), std::nullopt},
      {"LoadPercentage", Type(VT_EMPTY), std::nullopt},
      {"Availability", I4(3), json(3)},
      {"PowerManagementSupported", Bool(true), std::nullopt},
      {"Family", Type(VT_I2), std::nullopt},
      {"Architecture", Type(VT_UI1), std::nullopt},
      {"Temperature", Type(VT_R8), std::nullopt},
      // The providers' converters.
      {"BytesSentPerSec", Text(L"1000"), json(8000), RateConverter},
      {"BytesSentPerSec", I4(125), json(1000), RateConverter},
      {"BytesSentPerSec", Type(VT_NULL), json(0), RateConverter},
      {"BytesReceivedPerSec", Text(L"x"), std::nullopt, RateConverter},
      {"BatteryStatus", I4(2), json(true), ChargingConverter},
      {"BatteryStatus", I4(6), json(true), ChargingConverter},
      {"BatteryStatus", I4(9), json(true), ChargingConverter},
      {"BatteryStatus", I4(1), json(false), ChargingConverter},
      {"BatteryStatus", I4(10), json(false), ChargingConverter},
      {"BatteryStatus", Type(VT_NULL), json(0), ChargingConverter},
  };
  for (const auto& c : cases) {
    Variant variant;
    c.make(variant.value);
    const WmiProperty column{c.property, "key", c.converter};
    const auto converted = ConvertProperty(column, platform::FromVariant(variant.value));
    EXPECT_EQ(converted, c.expected) << c.property << " (VARTYPE " << V_VT(&variant.value) << ")";
  }
}

TEST(WmiWindowsTest, InvalidUtf16BecomesAReplacementCharacter) {
  Variant variant;
  V_VT(&variant.value) = VT_BSTR;
  const wchar_t lone[] = {L'a', static_cast<wchar_t>(0xD800), L'b', 0};
  V_BSTR(&variant.value) = SysAllocString(lone);
  const auto value = platform::FromVariant(variant.value);
  ASSERT_EQ(value.type, platform::WmiVariant::Type::Text);
  EXPECT_EQ(value.text, "a\xEF\xBF\xBD" "b");
}

// The live service. Under Wine (8.0) Win32_Processor, Win32_OperatingSystem and
// Win32_LogicalDisk answer; the network counters and batteries have no instances, and the
// processor has no LoadPercentage or CurrentVoltage.
void UnknownClass();

// On a thread of its own, as the hub's pollers: COM is entered and left per call there.
template <typename Provider>
json Sample() {
  json data;
  std::thread([&] { data = Provider().GetData(); }).join();
  return data;
}

TEST(WmiWindowsTest, TheProvidersAnswerFromTheLiveServiceOrFailCleanly) {
  const json cpu = Sample<CpuProvider>();
  ASSERT_TRUE(cpu.is_array());
  ASSERT_FALSE(cpu.empty()) << "no processor from WMI";
  EXPECT_TRUE(cpu[0]["name"].is_string());
  EXPECT_GT(cpu[0].value("num_logical_cores", 0), 0);

  const json ram = Sample<RamProvider>();
  ASSERT_EQ(ram.size(), 1u);
  ASSERT_TRUE(ram[0]["total_bytes"].is_number_unsigned());
  EXPECT_EQ(ram[0]["used_bytes"].get<std::uint64_t>(),
            ram[0]["total_bytes"].get<std::uint64_t>() - ram[0]["available_bytes"].get<std::uint64_t>());

  const json disks = Sample<DiskProvider>();
  ASSERT_TRUE(disks.is_array());
  for (const auto& disk : disks) {
    EXPECT_TRUE(disk["name"].is_string());
    if (disk.contains("total_bytes") && disk.contains("available_bytes")) {
      EXPECT_TRUE(disk.contains("used_bytes"));
    }
  }

  // Possibly no instances at all: an array either way, never a crash.
  EXPECT_TRUE(Sample<NetworkProvider>().is_array());
  EXPECT_TRUE(Sample<BatteryProvider>().is_array());
}

TEST(WmiWindowsTest, AnUnknownClassFailsAtTheQueryAndTheConnectionEndsCleanly) {
  std::thread([] { UnknownClass(); }).join();
}

void UnknownClass() {
  platform::WmiFailure failure;
  auto services = platform::ConnectWmi(failure);
  ASSERT_TRUE(services) << platform::WmiStepName(failure.step) << " " << failure.code;
  auto objects = services->ExecQuery("SELECT * FROM Win32_NoSuchClass", failure);
  if (objects) {
    EXPECT_FALSE(objects->Next());  // Wine may hand back an empty result instead
  } else {
    EXPECT_EQ(failure.step, platform::WmiStep::ExecQuery);
    EXPECT_LT(failure.code, 0);
  }
  objects.reset();
  services.reset();
  // COM was balanced: the thread can connect again.
  EXPECT_TRUE(platform::ConnectWmi(failure));
}

}  // namespace
}  // namespace quor
