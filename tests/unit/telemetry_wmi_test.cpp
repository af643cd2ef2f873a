// The WMI-shaped layer: conversion rules, the two converters, and the five providers over
// the Linux backend reading a fake /proc and /sys tree.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/wmi.h"
#include "support/telemetry_fixture.h"
#include "telemetry/wmi_connection.h"
#include "telemetry/wmi_providers.h"

namespace quor {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using platform::WmiVariant;
using ::testing::ElementsAre;

// Checks how WMI-shaped values turn into telemetry JSON, from single variants up to whole
// providers. The conversion tests pass hand-made variants to ConvertProperty and the two
// converters. The fixture tests write proc and sys files with Put, set disk sizes in disks_ and
// the time in now_, and then read the providers through the Linux backend. Each GetData is called
// on a new temporary provider, so the previous sample that loads and rates are measured against
// has to outlive the provider object. The last test reads the real machine instead.
struct ConversionCase {
  const char* what;
  // The WMI property name, the JSON key it is published under, and an optional converter that
  // replaces the default rules.
  WmiProperty property;
  WmiVariant value;
  // An empty optional means that the property yields no value at all, which is different from a
  // JSON null.
  std::optional<json> expected;
};

// Whether text becomes a number is decided by the property, not by how the text looks: Size gives
// 5000000000 as a number, while CurrentBandwidth keeps its digits as a string. A converter, where
// present, is asked even for NULL, so BatteryStatus gives 0 where a plain property gives nothing.
TEST(WmiConversionTest, EachVariantTypeConvertsByTheRules) {
  // Stands for a converter that meets text it cannot parse. The exception must not leave
  // ConvertProperty; the property is dropped instead.
  const auto throwing = [](const WmiVariant&) -> json { throw std::invalid_argument("stoi"); };
  const ConversionCase cases[] = {
      {"32-bit integer", {"LoadPercentage", "usage_pct", {}}, WmiVariant::Int32(-7), json(-7)},
      {"64-bit text above 32 bits", {"Size", "total_bytes", {}}, WmiVariant::Text("5000000000"), json(5000000000u)},
      {"64-bit text, blanks before and text after", {"FreeSpace", "a", {}}, WmiVariant::Text("  123 kB"), json(123u)},
      {"64-bit text that is no number", {"TotalVisibleMemorySize", "t", {}}, WmiVariant::Text("n/a"), std::nullopt},
      {"64-bit text out of range", {"FreePhysicalMemory", "f", {}}, WmiVariant::Text("99999999999999999999"), std::nullopt},
      {"other 64-bit text stays text", {"CurrentBandwidth", "bandwidth_bps", {}}, WmiVariant::Text("1000000000"),
       json("1000000000")},
      {"text", {"Name", "name", {}}, WmiVariant::Text("Forêt 森"), json("Forêt 森")},
      {"NULL", {"CurrentVoltage", "voltage_V", {}}, WmiVariant::Null(), std::nullopt},
      {"boolean without converter", {"PowerManagementSupported", "p", {}}, WmiVariant::Bool(true), std::nullopt},
      {"other type", {"Availability", "a", {}}, WmiVariant::Other(), std::nullopt},
      {"converter sees NULL first", {"BatteryStatus", "is_charging", ChargingConverter}, WmiVariant::Null(), json(0)},
      {"converter that throws", {"BytesSentPerSec", "send_bps", throwing}, WmiVariant::Text("1"), std::nullopt},
  };
  for (const auto& c : cases) {
    const auto converted = ConvertProperty(c.property, c.value);
    EXPECT_EQ(converted, c.expected) << c.what;
    if (converted && c.expected) {
      // Equality between JSON numbers ignores signedness, so 123 and 123u would pass as the same.
      // Comparing the types catches that difference.
      EXPECT_EQ(converted->type(), c.expected->type()) << c.what;
    }
  }
}

// Text and integers are both accepted as bytes and come out as bits, 1000 giving 8000. The input
// is parsed as a 32-bit number, so 3000000000 is already out of range, while 268435456 parses and
// its product, 2147483648, is one more than the type can hold.
TEST(WmiConversionTest, RateConverterMultipliesByEightIn32Bits) {
  EXPECT_EQ(RateConverter(WmiVariant::Text("1000")), json(8000));
  EXPECT_EQ(RateConverter(WmiVariant::Int32(1000)), json(8000));
  EXPECT_EQ(RateConverter(WmiVariant::Text("268435456")), json(INT32_MIN)) << "the 32-bit product wraps";
  EXPECT_EQ(RateConverter(WmiVariant::Null()), json(0));
  EXPECT_EQ(RateConverter(WmiVariant::Bool(true)), json(0));
  // The converter itself lets parsing errors through and relies on ConvertProperty to drop the
  // property.
  EXPECT_THROW(RateConverter(WmiVariant::Text("fast")), std::invalid_argument);
  EXPECT_THROW(RateConverter(WmiVariant::Text("3000000000")), std::out_of_range);
}

// Codes 2 and 6 to 9 count as charging, the rest of 1 to 11 do not. Known codes give a boolean;
// anything else gives the integer 0.
TEST(WmiConversionTest, ChargingConverterKnowsEveryStatusCode) {
  for (int status = 1; status <= 11; ++status) {
    const bool charging = status == 2 || (status >= 6 && status <= 9);
    EXPECT_EQ(ChargingConverter(WmiVariant::Int32(status)), json(charging)) << status;
  }
  const json unknown = ChargingConverter(WmiVariant::Null());
  EXPECT_TRUE(unknown.is_number_integer()) << "an unknown status is the integer 0, not false";
  EXPECT_EQ(unknown, json(0));
  // Only an integer variant is read as a status code, so the text 2 is unknown and not charging.
  EXPECT_EQ(ChargingConverter(WmiVariant::Text("2")), json(0));
}

// Uses the fake tree as it is; the name only groups the tests.
class WmiProvidersTest : public test::FakeSystemTree {};

// One entry is made per physical package, combining its logical processors: the current clock is
// their average, the maximum clock the highest, and the load is taken over their summed times.
TEST_F(WmiProvidersTest, ProcessorsArePackagesWithClocksCoresAndLoadBetweenSamples) {
  std::string cpuinfo;
  // Two packages of two logical processors; the second has one core with two threads.
  const int packages[] = {0, 0, 1, 1};
  // Core ids repeat between packages, so cores have to be counted within each package: 0 and 1
  // make two in the first, 0 and 0 make one in the second.
  const int cores[] = {0, 1, 0, 0};
  for (int n = 0; n < 4; ++n) {
    // Even processors run at 1000 MHz and odd ones at 2000.4, so each package averages 1500.2,
    // published as 1500.
    cpuinfo += "processor\t: " + std::to_string(n) + "\nmodel name\t: Tarvane T" + std::to_string(packages[n]) +
               "\ncpu MHz\t\t: " + (n % 2 ? "2000.400" : "1000.000") + "\nphysical id\t: " +
               std::to_string(packages[n]) + "\ncore id\t\t: " + std::to_string(cores[n]) + "\n\n";
  }
  Put("proc/cpuinfo", cpuinfo);
  // cpufreq gives kilohertz, so the higher of these two files, 3600000, is published as 3600 MHz.
  Put("sys/devices/system/cpu/cpu0/cpufreq/cpuinfo_max_freq", "3400000\n");
  Put("sys/devices/system/cpu/cpu1/cpufreq/cpuinfo_max_freq", "3600000\n");
  // user nice system idle iowait irq softirq steal
  Put("proc/stat", "cpu  0 0 0 0\ncpu0 30 0 10 60 0 0 0 0\ncpu1 10 0 0 90 0 0 0 0\n"
                   "cpu2 100 0 0 100 0 0 0 0\ncpu3 0 0 0 0 0 0 0 0\nintr 1\n");

  // Package 0 was busy for 40 of 100 jiffies on cpu0 and 10 of 100 on cpu1, together 50 of 200 or
  // 25 percent. Package 1 has 100 of 200, with cpu3 adding nothing.
  json first = CpuProvider().GetData();
  ASSERT_EQ(first.size(), 2u);
  EXPECT_EQ(first[0], (json{{"max_clock_speed_MHz", 3600},
                            {"current_clock_speed_MHz", 1500},
                            {"num_physical_cores", 2},
                            {"num_logical_cores", 2},
                            {"name", "Tarvane T0"},
                            {"usage_pct", 25}}))
      << "load since boot on the first sample; no voltage on Linux";
  EXPECT_EQ(first[1]["num_physical_cores"], 1);
  EXPECT_EQ(first[1]["max_clock_speed_MHz"], 2000) << "no cpufreq: the highest reported clock";
  EXPECT_EQ(first[1]["usage_pct"], 50);

  // cpu0 gains 100 busy jiffies and cpu1 gains 100 idle ones, while cpu2 and cpu3 stand still. The
  // summary line is absent this time, as the load is built from the lines of the single
  // processors.
  Put("proc/stat", "cpu0 130 0 10 60 0 0 0 0\ncpu1 10 0 0 190 0 0 0 0\ncpu2 100 0 0 100 0 0 0 0\n"
                   "cpu3 0 0 0 0 0 0 0 0\n");
  const json second = CpuProvider().GetData();
  EXPECT_EQ(second[0]["usage_pct"], 50) << "100 busy of 200 jiffies since the last sample";
  // With no jiffies elapsed there is nothing to divide by, so the earlier result has to be kept.
  EXPECT_EQ(second[1]["usage_pct"], 50) << "no time passed: the last load is repeated";
  EXPECT_TRUE(second[0]["usage_pct"].is_number_integer());
}

// The numbers pass through without scaling by 1024. Used memory is total less available, 8388608 -
// 2097152 = 6291456.
TEST_F(WmiProvidersTest, MemoryIsInKilobytesAsWmiReportsIt) {
  // MemFree differs from MemAvailable on purpose: the expected 2097152 shows that the latter is
  // the one read.
  Put("proc/meminfo", "MemTotal:        8388608 kB\nMemFree:          100000 kB\nMemAvailable:    2097152 kB\n");
  // Both names are present, and the longer PRETTY_NAME is the one that must be published.
  Put("etc/os-release", "NAME=\"Tarvane\"\nPRETTY_NAME=\"Tarvane Linux 12\"\n");
  const json ram = RamProvider().GetData();
  EXPECT_EQ(ram, (json::array({{{"name", "Tarvane Linux 12"},
                                {"total_bytes", 8388608u},
                                {"available_bytes", 2097152u},
                                {"used_bytes", 6291456u}}})));
  EXPECT_TRUE(ram[0]["total_bytes"].is_number_unsigned());
  EXPECT_TRUE(ram[0]["used_bytes"].is_number_unsigned());
}

// Kernel file systems and tmpfs are left out, and so is the second mount of /dev/sda1 on
// /etc/hosts. The rest keep the order of the mounts file.
TEST_F(WmiProvidersTest, DisksAreRealMountsAndADriveWithoutSizeHasNoUsedBytes) {
  Put("proc/self/mounts",
      "proc /proc proc rw 0 0\nsysfs /sys sysfs rw 0 0\ncgroup2 /sys/fs/cgroup cgroup2 rw 0 0\n"
      "tmpfs /run tmpfs rw 0 0\n/dev/sda1 / ext4 rw 0 0\n/dev/sda1 /etc/hosts ext4 rw 0 0\n"
      "/dev/sdb1 /media/usb\\040stick vfat rw 0 0\n/dev/sdc1 /data xfs rw 0 0\n");
  // Total and available bytes by mount point. The stick has no entry, so its size is unknown and
  // only its name is published; a used value would need both numbers.
  disks_["/"] = {64'000'000'000, 16'000'000'000};
  disks_["/data"] = {8'000'000'000'000, 5'000'000'000};
  const json disks = DiskProvider().GetData();
  // The mounts file writes a space as the octal escape 040, which must be decoded before the name
  // is published. Used bytes are total less available, 64000000000 - 16000000000 = 48000000000 for
  // the root.
  EXPECT_EQ(disks, (json::array({
                       {{"name", "/"},
                        {"total_bytes", 64000000000u},
                        {"available_bytes", 16000000000u},
                        {"used_bytes", 48000000000u}},
                       {{"name", "/media/usb stick"}},
                       {{"name", "/data"},
                        {"total_bytes", 8000000000000u},
                        {"available_bytes", 5000000000u},
                        {"used_bytes", 7995000000000u}},
                   })));
}

// Leaving a mount out of the result is not enough, since asking for its size is what can block.
// The test therefore records each path whose size is requested.
TEST_F(WmiProvidersTest, MountsServedOverTheNetworkOrByADaemonAreNeverAsked) {
  // statvfs on these blocks for as long as their server is gone; a FUSE disk on a local
  // device (NTFS through fuseblk) is a disk of this machine.
  Put("proc/self/mounts",
      "/dev/sda1 / ext4 rw 0 0\n"
      "nas:/export /mnt/nas nfs4 rw 0 0\n"
      "//nas/share /mnt/share cifs rw 0 0\n"
      "me@host:/ /mnt/ssh fuse.sshfs rw 0 0\n"
      "rclone /mnt/cloud fuse rw 0 0\n"
      "drvfs /mnt/c 9p rw 0 0\n"
      "/dev/sdb1 /media/ntfs fuseblk rw 0 0\n");
  std::vector<std::string> asked;
  auto tree = platform::CurrentSystemTree();
  // The original function is kept because the wrapper installed below still needs it for the
  // answers.
  const auto sizes = tree.diskSpace;
  // The wrapper refers to locals of this test, so it must not run after the body has ended.
  tree.diskSpace = [&](const std::filesystem::path& where) {
    // The backend asks with paths inside the fake root. Making them relative gives names that do
    // not depend on the temporary folder, and the root itself becomes a dot.
    asked.push_back(where.lexically_relative(root_.path()).string());
    return sizes(where);
  };
  platform::UseSystemTree(tree);
  disks_["/"] = {1000, 400};

  const json disks = DiskProvider().GetData();
  ASSERT_EQ(disks.size(), 2u);
  EXPECT_EQ(disks[0]["name"], "/");
  EXPECT_EQ(disks[1], json({{"name", "/media/ntfs"}}));
  // Exactly two requests, in mount order. Plain fuse, fuse.sshfs, 9p, cifs and nfs4 are all
  // rejected by type before any size is asked for, while fuseblk is let through.
  EXPECT_THAT(asked, ElementsAre(".", "media/ntfs"));
}

// Counters are turned into rates over the time between two samples, so the first sample can only
// give 0. The clock is the fixture's now_, which makes the interval exact without waiting.
TEST_F(WmiProvidersTest, NetworkRatesAreBitsPerSecondBetweenSamplesAndLoopbackIsLeftOut) {
  // The file lists received bytes in the first column and sent bytes in the ninth, the reverse of
  // the parameter order here.
  auto dev = [](int sent, int received) {
    return "Inter-|   Receive                            |  Transmit\n"
           " face |bytes    packets errs drop fifo frame compressed multicast|bytes    packets\n"
           "    lo: 999 1 0 0 0 0 0 0 999 1 0 0 0 0 0 0\n"
           "  eth0: " + std::to_string(received) + " 5 0 0 0 0 0 0 " + std::to_string(sent) + " 5 0 0 0 0 0 0\n"
           "wlan0: 10 1 0 0 0 0 0 0 10 1 0 0 0 0 0 0\n";
  };
  // The link speed is in megabits per second, so 1000 becomes 1000000000 bits per second. The -1
  // of wlan0 means unknown, and its bandwidth is left out.
  Put("sys/class/net/eth0/speed", "1000\n");
  Put("sys/class/net/wlan0/speed", "-1\n");
  Put("proc/net/dev", dev(5000, 7000));
  EXPECT_EQ(NetworkProvider().GetData(),
            (json::array({{{"name", "eth0"}, {"bandwidth_bps", "1000000000"}, {"send_bps", 0}, {"received_bps", 0}},
                          {{"name", "wlan0"}, {"send_bps", 0}, {"received_bps", 0}}})))
      << "no rate before a second sample; no bandwidth where the link speed is unknown";

  now_ += 2s;
  Put("proc/net/dev", dev(7000, 12000));
  const json second = NetworkProvider().GetData();
  // 2000 more bytes sent in 2 seconds are 1000 bytes per second, or 8000 bits. Received grew by
  // 5000, so 2500 bytes per second give 20000.
  EXPECT_EQ(second[0]["send_bps"], 8000) << "1000 bytes per second";
  EXPECT_EQ(second[0]["received_bps"], 20000);
  // Bandwidth is 64-bit text without a converter, so it stays a string even though the rates
  // beside it are numbers.
  EXPECT_TRUE(second[0]["bandwidth_bps"].is_string());
}

// One combination of the status and capacity_level files with the code and the JSON value it must
// lead to. The JSON field is not a bool because an unknown status is published as the integer 0.
struct BatteryCase {
  const char* status;
  const char* level;
  std::optional<int> code;  // BatteryStatus as the backend delivers it
  json charging;
};

TEST_F(WmiProvidersTest, BatteriesCarryTheWmiStatusCodes) {
  EXPECT_EQ(BatteryProvider().GetData(), json::array()) << "no power supply folder";
  // A mains supply is excluded by its type. The mouse does have the type Battery and is excluded
  // by its scope, which marks a battery that powers only a device.
  Put("sys/class/power_supply/AC/type", "Mains\n");
  Put("sys/class/power_supply/hid-mouse/type", "Battery\n");
  Put("sys/class/power_supply/hid-mouse/scope", "Device\n");
  EXPECT_EQ(BatteryProvider().GetData(), json::array()) << "a mains adapter and a mouse are no system battery";

  // Status and level decide the code together: Low is 4 while discharging but 8 while charging.
  // Not charging maps to code 2, which ChargingConverter counts as charging, hence true.
  const BatteryCase cases[] = {
      {"Discharging", "Normal", 1, false}, {"Discharging", "Low", 4, false},   {"Discharging", "Critical", 5, false},
      {"Charging", "Normal", 6, true},     {"Charging", "High", 7, true},      {"Charging", "Low", 8, true},
      {"Charging", "Critical", 9, true},   {"Full", "Full", 3, false},         {"Not charging", "Normal", 2, true},
      {"Unknown", "Normal", std::nullopt, 0},
  };
  Put("sys/class/power_supply/BAT0/type", "Battery\n");
  Put("sys/class/power_supply/BAT0/model_name", "DELTA 42\n");
  Put("sys/class/power_supply/BAT0/capacity", "57\n");
  // 30000000 of energy at a draw of 10000000 lasts 3 hours, which gives the 180 minutes expected
  // below.
  Put("sys/class/power_supply/BAT0/energy_now", "30000000\n");
  Put("sys/class/power_supply/BAT0/power_now", "10000000\n");
  for (const auto& c : cases) {
    Put("sys/class/power_supply/BAT0/status", std::string(c.status) + "\n");
    Put("sys/class/power_supply/BAT0/capacity_level", std::string(c.level) + "\n");

    platform::WmiFailure failure;
    // The query is also made directly, because is_charging folds several codes into one boolean
    // and would hide a wrong one. The connection is a temporary here, so the rows have to stay
    // readable after it is gone.
    auto rows = platform::ConnectWmi(failure)->ExecQuery("SELECT * FROM Win32_Battery", failure);
    ASSERT_TRUE(rows);
    const auto row = rows->Next();
    ASSERT_TRUE(row);
    WmiVariant status;
    ASSERT_TRUE(row->Get("BatteryStatus", status));
    if (c.code) {
      EXPECT_EQ(status.type, WmiVariant::Type::Int32) << c.status;
      EXPECT_EQ(status.int32, *c.code) << c.status << " " << c.level;
    } else {
      EXPECT_EQ(status.type, WmiVariant::Type::Null) << c.status;
    }
    // The mains adapter and the mouse are still in the tree, so a second row would mean that one
    // of them got through.
    EXPECT_FALSE(rows->Next());

    json expected = {{"name", "DELTA 42"}, {"remaining_charge_pct", 57}, {"is_charging", c.charging}};
    // A remaining time is published only while discharging; in the other states the key is absent
    // although the energy and power files are there.
    if (std::string(c.status) == "Discharging") expected["remaining_time_min"] = 180;
    EXPECT_EQ(BatteryProvider().GetData(), json::array({expected})) << c.status << " " << c.level;
  }
}

// Processor, memory, disk and network queries fail without /proc, and each provider still returns
// an empty array instead of throwing.
TEST_F(WmiProvidersTest, AFailedQueryIsReportedAndGivesAnEmptyArray) {
  // The tree has no /proc at all.
  EXPECT_EQ(CpuProvider().GetData(), json::array());
  EXPECT_EQ(RamProvider().GetData(), json::array());
  EXPECT_EQ(DiskProvider().GetData(), json::array());
  EXPECT_EQ(NetworkProvider().GetData(), json::array());
  EXPECT_EQ(BatteryProvider().GetData(), json::array());
  const std::string report = "IWbemServices::ExecQuery failed with code: 2\n";
  // The four failures are one event to the crash reporter, which folds repeats together.
  const auto reports = test::TakeReportedExceptions();
  // Each also accepts an empty list, so this check is needed to prove that a report was made. The
  // number is left open because repeats may be folded.
  EXPECT_FALSE(reports.empty());
  EXPECT_THAT(reports, ::testing::Each(report)) << "no battery is not a failure";
}

// Uses no fixture, so no fake tree is set up for it. Any machine must satisfy the checks, which is
// why a battery is not required and only the array shape is tested.
TEST(WmiRealSystemTest, ThisMachineAnswersEveryClass) {
  // The real /proc and /sys: shapes only, the values are the machine's.
  const json cpu = CpuProvider().GetData();
  // Fatal, because the next lines read the first processor.
  ASSERT_FALSE(cpu.empty());
  EXPECT_TRUE(cpu[0]["num_logical_cores"].is_number_integer());
  EXPECT_TRUE(cpu[0]["usage_pct"].is_number_integer());
  const json ram = RamProvider().GetData();
  ASSERT_EQ(ram.size(), 1u);
  EXPECT_GT(ram[0]["total_bytes"].get<std::uint64_t>(), ram[0]["available_bytes"].get<std::uint64_t>());
  const json disks = DiskProvider().GetData();
  EXPECT_TRUE(std::any_of(disks.begin(), disks.end(), [](const json& disk) { return disk["name"] == "/"; }));
  for (const auto& adapter : NetworkProvider().GetData()) EXPECT_NE(adapter["name"], "lo");
  EXPECT_TRUE(BatteryProvider().GetData().is_array());
  // The five queries must also succeed without a report on a real system, not merely return
  // something of the right shape.
  EXPECT_TRUE(test::TakeReportedExceptions().empty());
}

}  // namespace
}  // namespace quor
