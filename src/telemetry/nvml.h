#pragma once

#include <memory>
#include <optional>

#include "platform/shared_library.h"

// The few NVIDIA Management Library entry points the GPU provider calls, declared after the
// library's published C interface (its enums are passed as int).
namespace quor::nvml {

using Return = int;  // nvmlReturn_t
constexpr Return kSuccess = 0;

struct DeviceHandle;
using Device = DeviceHandle*;  // nvmlDevice_t

struct Memory {  // nvmlMemory_t
  unsigned long long total;
  unsigned long long free;
  unsigned long long used;
};

struct Utilization {  // nvmlUtilization_t
  unsigned int gpu;
  unsigned int memory;
};

constexpr int kTemperatureGpu = 0;  // NVML_TEMPERATURE_GPU
constexpr int kClockGraphics = 0;   // NVML_CLOCK_GRAPHICS
constexpr unsigned int kNameBufferSize = 64;

struct Api {
  Return (*Init_v2)();
  Return (*Shutdown)();
  const char* (*ErrorString)(Return);
  Return (*DeviceGetCount_v2)(unsigned int* count);
  Return (*DeviceGetHandleByIndex_v2)(unsigned int index, Device* device);
  Return (*DeviceGetName)(Device device, char* name, unsigned int length);
  Return (*DeviceGetMemoryInfo)(Device device, Memory* memory);
  Return (*DeviceGetFanSpeed)(Device device, unsigned int* speed);
  Return (*DeviceGetTemperature)(Device device, int sensor, unsigned int* celsius);
  Return (*DeviceGetUtilizationRates)(Device device, Utilization* utilization);
  Return (*DeviceGetPowerUsage)(Device device, unsigned int* milliwatts);
  Return (*DeviceGetClockInfo)(Device device, int clock, unsigned int* megahertz);
};

// Every entry point, or nothing when one is missing.
std::optional<Api> ResolveApi(const platform::SharedLibrary& library);

}  // namespace quor::nvml
