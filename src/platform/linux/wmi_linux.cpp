// The five WMI classes the telemetry providers query, answered from /proc and /sys. Each
// property carries the VARIANT type WMI gives it: 32-bit CIM values as integers, 64-bit
// ones as text, NULL where Linux has no value.
#include <sys/statvfs.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "platform/linux/system_tree.h"
#include "platform/wmi.h"

namespace quor::platform {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using Row = std::map<std::string, WmiVariant, std::less<>>;

std::vector<std::string> SplitLines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream stream(text);
  for (std::string line; std::getline(stream, line);) lines.push_back(line);
  return lines;
}

// Saturates instead of wrapping: 3000000000 becomes 2147483647.
WmiVariant Int32(std::int64_t value) {
  return WmiVariant::Int32(static_cast<std::int32_t>(std::clamp<std::int64_t>(value, INT32_MIN, INT32_MAX)));
}

// Rates need the previous sample; it is kept per tree generation, for the whole process.
struct CpuTimes {
  // Ticks counted since boot, not a share; a load comes from the difference between two samples.
  std::uint64_t busy = 0;
  // Busy ticks plus idle and iowait, so busy never exceeds it within one sample.
  std::uint64_t total = 0;
};
// The raw counters with the time they were read, and the rates worked out then, kept so that a
// query with no time elapsed can repeat them.
struct NetCounters {
  std::uint64_t received = 0;
  std::uint64_t sent = 0;
  Clock::time_point at;
  std::uint64_t receivedRate = 0;
  std::uint64_t sentRate = 0;
};
struct RateState {
  // Differs from the tree's starting generation of 0, so the first query goes through the reset in
  // RatesFor.
  std::uint64_t generation = ~std::uint64_t{0};
  std::map<int, CpuTimes> cpus;                // by processor number
  std::map<std::string, int> packageLoad;      // last load per package, for an idle interval
  std::map<std::string, NetCounters> network;  // by interface
};
std::mutex rateMutex;
RateState rates;  // under rateMutex

// The caller must hold rateMutex, and keep holding it for as long as it uses the returned
// reference. A new generation drops every sample, because counters from one tree must not be
// subtracted from those of another.
RateState& RatesFor(std::uint64_t generation) {
  if (rates.generation != generation) {
    rates = RateState();
    rates.generation = generation;
  }
  return rates;
}

// Win32_Processor: one row per physical package.
struct Processor {
  // Stays -1 until a valid "processor" line is read; a block that still has -1 at its end is
  // dropped.
  int number = -1;
  // Stays empty where cpuinfo has no "physical id", so all such processors fall into one package.
  std::string package;
  std::optional<std::string> coreId;
  std::optional<std::string> modelName;
  std::optional<double> mhz;
  std::optional<std::int64_t> cpuCores;
};

// Splits cpuinfo into blocks at blank lines, one block per logical processor. Keys it does not
// know are skipped, and missing ones leave their field empty so that ProcessorRows can choose a
// fallback.
std::vector<Processor> ReadCpuInfo(const std::string& text) {
  std::vector<Processor> processors;
  Processor current;
  bool any = false;
  auto flush = [&] {
    if (any && current.number >= 0) processors.push_back(current);
    current = Processor();
    any = false;
  };
  for (const auto& line : SplitLines(text)) {
    const auto colon = line.find(':');
    if (TrimBlanks(line).empty()) {
      flush();
      continue;
    }
    if (colon == std::string::npos) continue;
    const std::string key = TrimBlanks(std::string_view(line).substr(0, colon));
    const std::string value = TrimBlanks(std::string_view(line).substr(colon + 1));
    any = true;
    if (key == "processor") {
      current.number = static_cast<int>(ParseInteger(value).value_or(-1));
    } else if (key == "physical id") {
      current.package = value;
    } else if (key == "core id") {
      current.coreId = value;
    } else if (key == "model name") {
      current.modelName = value;
    } else if (key == "cpu MHz") {
      current.mhz = ParseDecimal(value);
    } else if (key == "cpu cores") {
      current.cpuCores = ParseInteger(value);
    }
  }
  // The last block may end with the text instead of a blank line, and would be lost without this.
  flush();
  return processors;
}

// Busy and total jiffies per processor from /proc/stat.
std::map<int, CpuTimes> ReadCpuTimes(const std::string& text) {
  std::map<int, CpuTimes> times;
  for (const auto& line : SplitLines(text)) {
    // The summary line "cpu  ..." has a blank at index 3 and is skipped; "cpu0" has a digit there
    // and is kept.
    if (line.rfind("cpu", 0) != 0 || line.size() < 4 || line[3] < '0' || line[3] > '9') continue;
    std::istringstream fields(line.substr(3));
    int number = 0;
    fields >> number;
    std::vector<std::uint64_t> values;
    for (std::uint64_t value; fields >> value;) values.push_back(value);
    if (values.size() < 4) continue;
    // Columns that are absent count as 0, and those past the eighth (guest times) are cut off so
    // they are not counted twice.
    values.resize(8, 0);
    // user nice system idle iowait irq softirq steal (guest time is already in user)
    const std::uint64_t idle = values[3] + values[4];
    // With "cpu0 100 0 50 800 50 0 0 0", idle is 800 + 50 = 850 and busy is 100 + 50 = 150, which
    // stores {150, 1000}.
    const std::uint64_t busy = values[0] + values[1] + values[2] + values[5] + values[6] + values[7];
    times[number] = {busy, busy + idle};
  }
  return times;
}

// Groups the logical processors by package and turns each group into one row. The load needs the
// previous sample, so rateMutex is held from the lookup of the old counters until the new ones are
// stored. Without cpuinfo or stat the query fails; missing cpufreq files only lead to fallbacks or
// NULL.
bool ProcessorRows(const SystemTree& tree, std::uint64_t generation, std::vector<Row>& rows, int& error) {
  const auto cpuinfo = ReadSystemText(tree.root / "proc/cpuinfo");
  const auto stat = ReadSystemText(tree.root / "proc/stat");
  if (!cpuinfo || !stat) {
    error = ENOENT;
    return false;
  }
  std::map<std::string, std::vector<Processor>> packages;
  for (auto& processor : ReadCpuInfo(*cpuinfo)) packages[processor.package].push_back(processor);
  const auto times = ReadCpuTimes(*stat);

  std::lock_guard lock(rateMutex);
  auto& state = RatesFor(generation);
  // The map sorts ids as text, which would put "10" before "2". Sorting on the parsed number first
  // corrects that, and ids that are not numbers go last, in text order.
  std::vector<std::pair<std::int64_t, std::string>> order;  // numeric package ids first
  for (const auto& [id, members] : packages) order.emplace_back(ParseInteger(id).value_or(INT64_MAX), id);
  std::sort(order.begin(), order.end());

  for (const auto& [unused, id] : order) {
    // Never empty, since a package enters the map only together with a processor; members.front()
    // below relies on it.
    const auto& members = packages[id];
    Row row;
    const fs::path cpuFolder = tree.root / "sys/devices/system/cpu";
    std::set<std::string> cores;
    std::optional<std::int64_t> cpuCores;
    double mhzSum = 0, freqSum = 0, mhzMax = 0;
    int mhzCount = 0, freqCount = 0;
    std::optional<std::int64_t> maxKhz;
    std::uint64_t busy = 0, total = 0;
    for (const auto& processor : members) {
      // Siblings on one core share a core id, so the set counts them once: eight logical
      // processors with ids 0 to 3 make four cores.
      if (processor.coreId) cores.insert(*processor.coreId);
      if (processor.cpuCores) cpuCores = processor.cpuCores;
      if (processor.mhz) {
        mhzSum += *processor.mhz;
        mhzMax = std::max(mhzMax, *processor.mhz);
        ++mhzCount;
      }
      const fs::path freq = cpuFolder / ("cpu" + std::to_string(processor.number)) / "cpufreq";
      if (const auto khz = ReadInteger(freq / "cpuinfo_max_freq")) {
        // Cores of one package can have different limits; the highest one speaks for the package.
        // The value is in kHz.
        maxKhz = std::max<std::int64_t>(maxKhz.value_or(0), *khz);
      }
      if (const auto khz = ReadInteger(freq / "scaling_cur_freq")) {
        freqSum += static_cast<double>(*khz) / 1000.0;
        ++freqCount;
      }
      if (const auto now = times.find(processor.number); now != times.end()) {
        const auto before = state.cpus.find(processor.number);
        // Without an earlier sample the subtraction starts from zero, so the first load reported
        // is the average since boot.
        const CpuTimes previous = before != state.cpus.end() ? before->second : CpuTimes{};
        // Counters that went back would wrap around in the unsigned subtraction. Such a processor
        // adds nothing to this interval, yet its new values still become the base for the next
        // one.
        if (now->second.total >= previous.total && now->second.busy >= previous.busy) {
          busy += now->second.busy - previous.busy;
          total += now->second.total - previous.total;
        }
        state.cpus[processor.number] = now->second;
      }
    }
    // The cpufreq limit comes first: 4700000 kHz gives 4700 MHz. Without it, the highest clock
    // seen in cpuinfo right now has to do.
    if (maxKhz) {
      row["MaxClockSpeed"] = Int32(*maxKhz / 1000);
    } else if (mhzCount > 0) {
      row["MaxClockSpeed"] = Int32(std::llround(mhzMax));
    } else {
      row["MaxClockSpeed"] = WmiVariant::Null();
    }
    // Here the average over the package's processors is reported, from cpuinfo if it lists clocks,
    // else from cpufreq.
    if (mhzCount > 0) {
      row["CurrentClockSpeed"] = Int32(std::llround(mhzSum / mhzCount));
    } else if (freqCount > 0) {
      row["CurrentClockSpeed"] = Int32(std::llround(freqSum / freqCount));
    } else {
      row["CurrentClockSpeed"] = WmiVariant::Null();
    }
    const auto logical = static_cast<std::int64_t>(members.size());
    // Distinct core ids are counted first, then the "cpu cores" line is taken, and last each
    // logical processor counts as a core.
    row["NumberOfCores"] = Int32(!cores.empty() ? static_cast<std::int64_t>(cores.size()) : cpuCores.value_or(logical));
    row["NumberOfLogicalProcessors"] = Int32(logical);
    row["Name"] = members.front().modelName ? WmiVariant::Text(*members.front().modelName) : WmiVariant::Null();
    // A load over no time at all (two samples within one tick) repeats the last one.
    int load = state.packageLoad.contains(id) ? state.packageLoad[id] : 0;
    // Adding half the divisor before the integer division rounds to nearest: busy 1 of total 8 is
    // (200 + 8) / 16 = 13, where 12.5 would otherwise be cut to 12.
    if (total > 0) load = static_cast<int>((busy * 200 + total) / (total * 2));  // rounded percent
    state.packageLoad[id] = load;
    row["LoadPercentage"] = Int32(load);
    row["CurrentVoltage"] = WmiVariant::Null();  // not exposed by Linux
    rows.push_back(std::move(row));
  }
  return true;
}

// Win32_OperatingSystem: one row; memory sizes in kilobytes.
std::optional<std::uint64_t> MemInfoKb(const std::string& text, std::string_view key) {
  for (const auto& line : SplitLines(text)) {
    // The colon must follow the key directly, so a longer name that merely starts with the key
    // does not match. The length test comes first because line[key.size()] must exist.
    if (line.size() <= key.size() || line.compare(0, key.size(), key) != 0 || line[key.size()] != ':') continue;
    std::istringstream fields(line.substr(key.size() + 1));
    std::uint64_t value = 0;
    // Reads only the number: "MemTotal:  16384 kB" gives 16384, with the unit left unread.
    if (fields >> value) return value;
  }
  return std::nullopt;
}

// Tries the second file not only when the first is missing, but also when it holds no usable
// PRETTY_NAME.
std::string OsName(const SystemTree& tree) {
  for (const char* file : {"etc/os-release", "usr/lib/os-release"}) {
    const auto text = ReadSystemText(tree.root / file);
    if (!text) continue;
    for (const auto& line : SplitLines(*text)) {
      if (line.rfind("PRETTY_NAME=", 0) != 0) continue;
      // 12 is the length of "PRETTY_NAME=".
      std::string value = TrimBlanks(std::string_view(line).substr(12));
      // The length test keeps a lone quote character from counting as its own closing quote.
      if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front()) {
        value = value.substr(1, value.size() - 2);
      }
      if (!value.empty()) return value;
    }
  }
  return "Linux";
}

bool OperatingSystemRows(const SystemTree& tree, std::vector<Row>& rows, int& error) {
  const auto meminfo = ReadSystemText(tree.root / "proc/meminfo");
  if (!meminfo) {
    error = ENOENT;
    return false;
  }
  auto text = [](std::optional<std::uint64_t> kb) {
    return kb ? WmiVariant::Text(std::to_string(*kb)) : WmiVariant::Null();
  };
  auto available = MemInfoKb(*meminfo, "MemAvailable");
  // Kernels that do not report MemAvailable still have MemFree, which is usually lower because it
  // leaves out reclaimable cache.
  if (!available) available = MemInfoKb(*meminfo, "MemFree");
  rows.push_back({{"Name", WmiVariant::Text(OsName(tree))},
                  {"TotalVisibleMemorySize", text(MemInfoKb(*meminfo, "MemTotal"))},
                  {"FreePhysicalMemory", text(available)}});
  return true;
}

// Win32_LogicalDisk: one row per mounted real filesystem, named by its mount point.
bool IsPseudoFilesystem(std::string_view type) {
  static const std::set<std::string_view> kPseudo = {
      "proc",      "sysfs",      "cgroup",   "cgroup2",    "tmpfs",   "devtmpfs",    "devpts",
      "securityfs", "pstore",    "debugfs",  "tracefs",    "configfs", "fusectl",    "mqueue",
      "hugetlbfs", "bpf",        "autofs",   "binfmt_misc", "efivarfs", "rpc_pipefs", "nsfs",
      "ramfs",     "selinuxfs",  "squashfs", "fuse.gvfsd-fuse", "fuse.portal", "fuse.snapfuse",
      "nfsd",      "rootfs",     "cpuset"};
  return kPseudo.contains(type);
}

// Filesystems whose answer comes from a server or a user-space daemon: statvfs on them
// blocks for as long as that side is gone (a hung NFS server, a dropped sshfs link), and
// the poller with it. Windows lists mapped drives, but only by letter; a mount point over
// the network is not a disk of this machine. "fuseblk" (NTFS and exFAT disks through FUSE)
// sits on a local block device and stays.
bool IsRemoteOrUserSpaceFilesystem(std::string_view type) {
  static const std::set<std::string_view> kRemote = {
      "nfs",   "nfs4",  "cifs",   "smb3",      "smbfs",  "ncpfs", "9p",    "afs",   "ceph",
      "coda",  "davfs", "gfs2",   "glusterfs", "lustre", "ocfs2", "beegfs", "gpfs", "orangefs",
      "fuse",  "sshfs", "pvfs2",  "cvfs",      "virtiofs"};
  // The dot keeps "fuseblk" out of the prefix match while "fuse.sshfs" is caught.
  return kRemote.contains(type) || type.starts_with("fuse.");
}

// Mount fields escape blanks and backslashes as octal ("\040").
std::string UnescapeMountField(std::string_view field) {
  std::string out;
  for (std::size_t i = 0; i < field.size(); ++i) {
    // Needs a backslash and three octal digits, the first at most 3 so that the value fits in a
    // byte (\377 is 255). "\040" gives 0 * 64 + 4 * 8 + 0 = 32, a blank. Anything else, such as an
    // escape cut short at the end, is copied as it stands.
    if (field[i] == '\\' && i + 3 < field.size() && field[i + 1] >= '0' && field[i + 1] <= '3' && field[i + 2] >= '0' && field[i + 2] <= '7' &&
        field[i + 3] >= '0' && field[i + 3] <= '7') {
      out.push_back(static_cast<char>((field[i + 1] - '0') * 64 + (field[i + 2] - '0') * 8 + (field[i + 3] - '0')));
      i += 3;
    } else {
      out.push_back(field[i]);
    }
  }
  return out;
}

std::optional<DiskSpace> StatFilesystem(const fs::path& path) {
  struct statvfs info {};
  if (::statvfs(path.c_str(), &info) != 0) return std::nullopt;
  // Widened before multiplying, so the product is computed in 64 bits. f_bavail leaves out the
  // blocks reserved for root, as DiskSpace::available asks.
  return DiskSpace{static_cast<std::uint64_t>(info.f_blocks) * info.f_frsize,
                   static_cast<std::uint64_t>(info.f_bavail) * info.f_frsize};
}

// Walks the mount table in order, so the first mount of a target or device is the one listed. A
// disk whose space cannot be read keeps its row, with NULL sizes.
bool LogicalDiskRows(const SystemTree& tree, std::vector<Row>& rows, int& error) {
  const auto mounts = ReadSystemText(tree.root / "proc/self/mounts");
  if (!mounts) {
    error = ENOENT;
    return false;
  }
  std::set<std::string> targets, devices;
  for (const auto& line : SplitLines(*mounts)) {
    std::istringstream fields(line);
    std::string source, target, type;
    if (!(fields >> source >> target >> type)) continue;
    // Must come before the space is asked for, since that call is the one that can block on a
    // remote filesystem.
    if (IsPseudoFilesystem(type) || IsRemoteOrUserSpaceFilesystem(type)) continue;
    // Unescaped only after the split into fields; a real blank in a path would have ended the
    // field early.
    source = UnescapeMountField(source);
    target = UnescapeMountField(target);
    // A mount point mounted again, or one device bound to several places, is one disk.
    if (!targets.insert(target).second) continue;
    // Only sources that are paths are compared. Others are plain labels that unrelated mounts may
    // share, so they are not taken for the same device.
    if (source.starts_with("/") && !devices.insert(source).second) continue;
    // relative_path drops the leading slash; joining an absolute path would discard the root. With
    // root "/tmp/tree", "/home" becomes "/tmp/tree/home".
    const fs::path where = tree.root / fs::path(target).relative_path();
    const auto space = tree.diskSpace ? tree.diskSpace(where) : StatFilesystem(where);
    rows.push_back({{"Name", WmiVariant::Text(target)},
                    {"Size", space ? WmiVariant::Text(std::to_string(space->size)) : WmiVariant::Null()},
                    {"FreeSpace", space ? WmiVariant::Text(std::to_string(space->available)) : WmiVariant::Null()}});
  }
  return true;
}

// Win32_PerfFormattedData_Tcpip_NetworkInterface: one row per interface but loopback; the
// byte rates are measured between two samples (0 on the first).
bool NetworkRows(const SystemTree& tree, std::uint64_t generation, std::vector<Row>& rows, int& error) {
  const auto dev = ReadSystemText(tree.root / "proc/net/dev");
  if (!dev) {
    error = ENOENT;
    return false;
  }
  // Taken before the lock, so a query running at the same time may already have stored a later
  // sample. The elapsed time is then negative and is handled like zero below.
  const auto now = tree.clock ? tree.clock() : Clock::now();
  std::lock_guard lock(rateMutex);
  auto& state = RatesFor(generation);
  // Interfaces come and go (containers make and drop them all day): keep only today's.
  std::map<std::string, NetCounters> current;
  for (const auto& line : SplitLines(*dev)) {
    const auto colon = line.find(':');
    if (colon == std::string::npos) continue;  // the two header lines
    const std::string name = TrimBlanks(std::string_view(line).substr(0, colon));
    std::istringstream fields(line.substr(colon + 1));
    std::vector<std::uint64_t> values;
    for (std::uint64_t value; fields >> value;) values.push_back(value);
    // Eight receive columns come before the transmit ones, so nine values are needed to reach the
    // sent bytes at index 8.
    if (name.empty() || values.size() < 9) continue;
    const fs::path sys = tree.root / "sys/class/net" / name;
    if (name == "lo" || ReadInteger(sys / "type") == 772) continue;  // ARPHRD_LOOPBACK

    NetCounters sample{values[0], values[8], now, 0, 0};
    if (const auto before = state.network.find(name); before != state.network.end()) {
      const auto& previous = before->second;
      const double seconds = std::chrono::duration<double>(now - previous.at).count();
      if (seconds > 0) {
        // A counter that went back (the interface was reset) reads as no traffic.
        auto rate = [seconds](std::uint64_t after, std::uint64_t earlier) {
          // 3000000 bytes more after 2 seconds gives 1500000 per second; fractions are cut off.
          return after >= earlier ? static_cast<std::uint64_t>(static_cast<double>(after - earlier) / seconds) : 0;
        };
        sample.receivedRate = rate(sample.received, previous.received);
        sample.sentRate = rate(sample.sent, previous.sent);
      } else {
        // Dividing by no elapsed time is impossible, so the last known rates are repeated.
        sample.receivedRate = previous.receivedRate;
        sample.sentRate = previous.sentRate;
      }
    }
    current[name] = sample;

    const auto speed = ReadInteger(sys / "speed");  // Mbit/s; -1 or unreadable when unknown
    // The speed is converted from Mbit/s to bit/s: 1000 becomes "1000000000".
    rows.push_back({{"Name", WmiVariant::Text(name)},
                    {"CurrentBandwidth", speed && *speed > 0 ? WmiVariant::Text(std::to_string(*speed * 1000000))
                                                             : WmiVariant::Null()},
                    {"BytesSentPerSec", WmiVariant::Text(std::to_string(sample.sentRate))},
                    {"BytesReceivedPerSec", WmiVariant::Text(std::to_string(sample.receivedRate))}});
  }
  // Replaces the old samples as a whole, so an interface that vanished is forgotten and starts at
  // rate 0 if it returns.
  state.network = std::move(current);
  return true;
}

// Win32_Battery: one row per system battery, with the WMI status codes.
std::optional<std::int32_t> BatteryStatusCode(const std::string& status, const std::string& level) {
  // The level only refines "Discharging" and "Charging"; an absent or different level gives the
  // general code, 1 here and 6 below.
  if (status == "Discharging") return level == "Critical" ? 5 : level == "Low" ? 4 : 1;
  if (status == "Charging") {
    if (level == "Critical") return 9;
    if (level == "Low") return 8;
    if (level == "High" || level == "Full") return 7;
    return 6;
  }
  if (status == "Full") return 3;
  if (status == "Not charging") return 2;  // on AC, held below full
  return std::nullopt;                     // "Unknown" or no status
}

// Has no failure case for a missing folder: a machine without batteries gets an empty result, not
// an error.
bool BatteryRows(const SystemTree& tree, std::vector<Row>& rows) {
  const fs::path folder = tree.root / "sys/class/power_supply";
  std::error_code ignored;
  std::vector<fs::path> supplies;
  for (const auto& entry : fs::directory_iterator(folder, ignored)) supplies.push_back(entry.path());
  // Directory order is unspecified; sorting keeps the rows in the same order from query to query.
  std::sort(supplies.begin(), supplies.end());
  for (const auto& supply : supplies) {
    // Sysfs values end in a newline, so the comparisons below need the trimming. A missing file
    // reads as an empty string.
    auto read = [&](const char* name) { return TrimBlanks(ReadSystemText(supply / name).value_or("")); };
    if (read("type") != "Battery" || read("scope") == "Device") continue;  // not a mouse's or a pen's

    Row row;
    const auto code = BatteryStatusCode(read("status"), read("capacity_level"));
    row["BatteryStatus"] = code ? WmiVariant::Int32(*code) : WmiVariant::Null();

    std::optional<std::int64_t> percent = ReadInteger(supply / "capacity");
    const auto energyNow = ReadInteger(supply / "energy_now");
    const auto chargeNow = ReadInteger(supply / "charge_now");
    if (!percent) {
      const auto energyFull = ReadInteger(supply / "energy_full");
      const auto chargeFull = ReadInteger(supply / "charge_full");
      // Batteries report either energy or charge, and the two values must be of the same kind for
      // the units to cancel: 30000000 of 50000000 gives 60.
      if (energyNow && energyFull && *energyFull > 0) {
        percent = *energyNow * 100 / *energyFull;
      } else if (chargeNow && chargeFull && *chargeFull > 0) {
        percent = *chargeNow * 100 / *chargeFull;
      }
    }
    row["EstimatedChargeRemaining"] = percent ? Int32(*percent) : WmiVariant::Null();

    // Minutes left, only while running on the battery.
    std::optional<std::int64_t> minutes;
    if (read("status") == "Discharging") {
      const auto powerNow = ReadInteger(supply / "power_now");
      const auto currentNow = ReadInteger(supply / "current_now");
      // The driver's own estimate, in seconds, is preferred over one worked out from the present
      // draw.
      if (const auto seconds = ReadInteger(supply / "time_to_empty_now")) {
        minutes = *seconds / 60;
      } else if (energyNow && powerNow && *powerNow > 0) {
        // Energy over power gives hours, hence the 60: 30000000 µWh at 10000000 µW is 180 minutes.
        // Multiplying first keeps the fraction of an hour. Charge over current below works the
        // same way.
        minutes = *energyNow * 60 / *powerNow;
      } else if (chargeNow && currentNow && *currentNow > 0) {
        minutes = *chargeNow * 60 / *currentNow;
      }
    }
    row["EstimatedRunTime"] = minutes ? Int32(*minutes) : WmiVariant::Null();

    const std::string model = read("model_name");
    // Without a model name the folder name, such as BAT0, identifies the battery.
    row["Name"] = WmiVariant::Text(model.empty() ? supply.filename().string() : model);
    rows.push_back(std::move(row));
  }
  return true;
}

class RowObject final : public WmiObject {
 public:
  explicit RowObject(Row row) : row_(std::move(row)) {}
  // False means the class has no such property, and value is left untouched. A property that
  // exists without a value returns true with NULL.
  bool Get(std::string_view name, WmiVariant& value) const override {
    const auto found = row_.find(name);
    if (found == row_.end()) return false;
    value = found->second;
    return true;
  }

 private:
  Row row_;
};

class RowEnumerator final : public WmiEnumerator {
 public:
  explicit RowEnumerator(std::vector<Row> rows) : rows_(std::move(rows)) {}
  // Moves each row out as it goes, so the rows can be walked only once; null marks the end.
  std::unique_ptr<WmiObject> Next() override {
    if (next_ >= rows_.size()) return nullptr;
    return std::make_unique<RowObject>(std::move(rows_[next_++]));
  }

 private:
  std::vector<Row> rows_;
  std::size_t next_ = 0;
};

class ProcServices final : public WmiServices {
 public:
  // Matches the query text exactly, so a different spelling or a WHERE clause fails with EINVAL.
  // Tree and generation are fetched together once, which keeps the whole answer on one tree and
  // its samples. On success failure is not written, and no rows still gives an enumerator, whose
  // first Next returns null.
  std::unique_ptr<WmiEnumerator> ExecQuery(std::string_view wql, WmiFailure& failure) override {
    std::uint64_t generation = 0;
    const SystemTree tree = CurrentSystemTree(&generation);
    std::vector<Row> rows;
    int error = 0;
    bool ok = false;
    if (wql == "SELECT * FROM Win32_Processor") {
      ok = ProcessorRows(tree, generation, rows, error);
    } else if (wql == "SELECT * FROM Win32_OperatingSystem") {
      ok = OperatingSystemRows(tree, rows, error);
    } else if (wql == "SELECT * FROM Win32_LogicalDisk") {
      ok = LogicalDiskRows(tree, rows, error);
    } else if (wql == "SELECT * FROM Win32_PerfFormattedData_Tcpip_NetworkInterface") {
      ok = NetworkRows(tree, generation, rows, error);
    } else if (wql == "SELECT * FROM Win32_Battery") {
      ok = BatteryRows(tree, rows);
    } else {
      error = EINVAL;  // a class this backend does not answer
    }
    if (!ok) {
      failure = {WmiStep::ExecQuery, error};
      return nullptr;
    }
    return std::make_unique<RowEnumerator>(std::move(rows));
  }
};

}  // namespace

// Connecting reads nothing, so the failure argument stays unused; a missing /proc file shows up
// only when a query runs.
std::unique_ptr<WmiServices> ConnectWmi(WmiFailure&) { return std::make_unique<ProcServices>(); }

}  // namespace quor::platform
