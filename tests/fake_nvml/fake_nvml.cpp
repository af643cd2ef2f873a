// A stand-in for the NVIDIA Management Library: exports the entry points the GPU provider
// loads and answers with values a test sets through FakeNvmlConfigure. Every call is
// recorded (FakeNvmlCalls) so a test can check which calls were made, in which order.
//
// Configuration (JSON): {"init": code, "shutdown": code, "count": code, "devices": [device]}
// where a device is {"handle": bool, "name": text, "memory": [total, free, used],
// "fan": n, "temperature": n, "utilization": n, "power_mW": n, "clock": n}; a missing
// member makes its query fail.
#include <nlohmann/json.hpp>

#include <cstdint>
#include <cstring>
#include <map>
#include <mutex>
#include <string>

namespace {

using nlohmann::json;

constexpr int kSuccess = 0;
constexpr int kErrorUnknown = 999;

// Guards the three variables below. Record and Device do not lock; their callers already hold this
// mutex, and locking it a second time on the same thread would be an error.
std::mutex mutex;
json config = json::object();
std::string calls;
// One text per code, so the pointer handed out for one code is not disturbed by a request for
// another; map nodes stay where they are when others are added.
std::map<int, std::string> errorTexts;

void Record(const std::string& call) {
  calls += call;
  calls += '\n';
}

// The device behind a handle (handles are index + 1), or null.
const json* Device(void* handle) {
  // A null handle wraps round to the largest index and so fails the range check below, like any
  // other handle beyond the list.
  const auto index = reinterpret_cast<std::uintptr_t>(handle) - 1;
  const auto& devices = config.value("devices", json::array());
  if (index >= devices.size()) return nullptr;
  // Points into `config` itself, not into `devices`, which is a copy that dies on return. The
  // pointer holds only until the next FakeNvmlConfigure, so it is used under the lock.
  return &config["devices"][index];
}

// The common path of the device queries: record, look up, then let `fill` convert the JSON member
// into the caller's output. The call is recorded before the checks, so failed queries appear in
// the list too. On failure `fill` is not run and the output keeps its old value; a device without
// \"fan\", for example, answers 999 to the fan query.
template <typename Fill>
int Answer(void* handle, const char* member, const std::string& call, Fill fill) {
  std::lock_guard lock(mutex);
  Record(call);
  const json* device = Device(handle);
  if (!device || !device->contains(member)) return kErrorUnknown;
  fill((*device)[member]);
  return kSuccess;
}

}  // namespace

extern "C" {

__attribute__((visibility("default"))) void FakeNvmlConfigure(const char* text) {
  std::lock_guard lock(mutex);
  // Parsing comes first: text that is not JSON throws and leaves both the old configuration and
  // the recorded calls in place.
  config = json::parse(text);
  calls.clear();
}

__attribute__((visibility("default"))) const char* FakeNvmlCalls() {
  std::lock_guard lock(mutex);
  // The returned pointer must outlive the lock, so it refers to this static copy. It is valid
  // until the next FakeNvmlCalls; later library calls do not change it.
  static std::string copy;
  copy = calls;
  return copy.c_str();
}

__attribute__((visibility("default"))) int nvmlInit_v2() {
  std::lock_guard lock(mutex);
  Record("nvmlInit_v2");
  // Unlike the members of a device, a missing code here means success, and the same goes for
  // \"shutdown\" and \"count\".
  return config.value("init", kSuccess);
}

__attribute__((visibility("default"))) int nvmlShutdown() {
  std::lock_guard lock(mutex);
  Record("nvmlShutdown");
  return config.value("shutdown", kSuccess);
}

// Adds nothing to the recorded calls, so a test's expected list has no entry for it.
__attribute__((visibility("default"))) const char* nvmlErrorString(int code) {
  std::lock_guard lock(mutex);
  auto& text = errorTexts[code];
  text = "Fake error " + std::to_string(code);
  return text.c_str();
}

__attribute__((visibility("default"))) int nvmlDeviceGetCount_v2(unsigned int* count) {
  std::lock_guard lock(mutex);
  Record("nvmlDeviceGetCount_v2");
  *count = static_cast<unsigned int>(config.value("devices", json::array()).size());
  // The number of devices is written even when the configured code reports a failure.
  return config.value("count", kSuccess);
}

// Handles are index + 1, so device 0 gets 1 and no valid handle is null. A device is refused only
// when it says \"handle\": false; without the member it is handed out.
__attribute__((visibility("default"))) int nvmlDeviceGetHandleByIndex_v2(unsigned int index, void** device) {
  std::lock_guard lock(mutex);
  Record("nvmlDeviceGetHandleByIndex_v2 " + std::to_string(index));
  const auto& devices = config.value("devices", json::array());
  if (index >= devices.size() || !devices[index].value("handle", true)) return kErrorUnknown;
  *device = reinterpret_cast<void*>(static_cast<std::uintptr_t>(index) + 1);
  return kSuccess;
}

// The caller's buffer length becomes part of the recorded call. It must be at least 1: a length of
// 3 turns \"Fake\" into \"Fa\" plus the terminator, which strncpy alone would not add to a cut
// text.
__attribute__((visibility("default"))) int nvmlDeviceGetName(void* device, char* name, unsigned int length) {
  return Answer(device, "name", "nvmlDeviceGetName " + std::to_string(length), [&](const json& value) {
    const auto text = value.get<std::string>();
    std::strncpy(name, text.c_str(), length - 1);
    name[length - 1] = '\0';
  });
}

// The order of the members is that of the library's own structure, since the caller passes its own
// type through this pointer. The JSON array follows the same order.
struct Memory {
  unsigned long long total, free, used;
};

__attribute__((visibility("default"))) int nvmlDeviceGetMemoryInfo(void* device, Memory* memory) {
  return Answer(device, "memory", "nvmlDeviceGetMemoryInfo", [&](const json& value) {
    *memory = {value[0].get<unsigned long long>(), value[1].get<unsigned long long>(),
               value[2].get<unsigned long long>()};
  });
}

__attribute__((visibility("default"))) int nvmlDeviceGetFanSpeed(void* device, unsigned int* speed) {
  return Answer(device, "fan", "nvmlDeviceGetFanSpeed", [&](const json& value) { *speed = value.get<unsigned int>(); });
}

// The sensor only shows up in the recorded call; the answer is the same for each one.
__attribute__((visibility("default"))) int nvmlDeviceGetTemperature(void* device, int sensor, unsigned int* celsius) {
  return Answer(device, "temperature", "nvmlDeviceGetTemperature " + std::to_string(sensor),
                [&](const json& value) { *celsius = value.get<unsigned int>(); });
}

struct Utilization {
  unsigned int gpu, memory;
};

// The configuration gives a single number for the GPU; the memory share is reported as 0.
__attribute__((visibility("default"))) int nvmlDeviceGetUtilizationRates(void* device, Utilization* utilization) {
  return Answer(device, "utilization", "nvmlDeviceGetUtilizationRates",
                [&](const json& value) { *utilization = {value.get<unsigned int>(), 0}; });
}

__attribute__((visibility("default"))) int nvmlDeviceGetPowerUsage(void* device, unsigned int* milliwatts) {
  return Answer(device, "power_mW", "nvmlDeviceGetPowerUsage",
                [&](const json& value) { *milliwatts = value.get<unsigned int>(); });
}

__attribute__((visibility("default"))) int nvmlDeviceGetClockInfo(void* device, int clock, unsigned int* megahertz) {
  return Answer(device, "clock", "nvmlDeviceGetClockInfo " + std::to_string(clock),
                [&](const json& value) { *megahertz = value.get<unsigned int>(); });
}

}  // extern "C"
