// Graphics adapters on Windows. NVIDIA: nvml.dll, loaded at run time by the core through the
// shared-library port; current drivers install it in the system folder, older ones beside
// nvidia-smi under Program Files. AMD: the vendor's adapter library (ADLX) is a C++
// interface whose headers we do not carry and cannot check against a driver here, so no
// AMD adapter is read on Windows yet (the provider keeps its shape: NVIDIA adapters only).
#include <windows.h>
#include <knownfolders.h>
#include <shlobj.h>

#include <string>
#include <system_error>

#include "platform/gpu.h"

namespace quor::platform {
namespace {

std::filesystem::path SystemFolder() {
  wchar_t buffer[MAX_PATH];
  const UINT length = GetSystemDirectoryW(buffer, MAX_PATH);
  if (length == 0 || length >= MAX_PATH) return {};
  return std::filesystem::path(std::wstring(buffer, length));
}

std::filesystem::path ProgramFilesFolder() {
  PWSTR path = nullptr;
  std::filesystem::path folder;
  if (SUCCEEDED(SHGetKnownFolderPath(FOLDERID_ProgramFiles, 0, nullptr, &path)) && path) folder = path;
  CoTaskMemFree(path);
  return folder;
}

bool IsFile(const std::filesystem::path& path) {
  std::error_code error;
  return !path.empty() && std::filesystem::is_regular_file(path, error);
}

class NoAmdLibrary final : public AmdGpuLibrary {
 public:
  bool Initialize() override { return false; }
  int Terminate() override { return 0; }
  std::optional<std::vector<AmdGpuMetrics>> Adapters() override { return std::nullopt; }
};

}  // namespace

std::filesystem::path NvmlLibraryFile() {
  // A full path, so the loader looks nowhere else (never the current folder or PATH).
  const std::filesystem::path system = SystemFolder();
  if (IsFile(system / L"nvml.dll")) return system / L"nvml.dll";
  const std::filesystem::path programFiles = ProgramFilesFolder();
  const std::filesystem::path nvsmi = programFiles / L"NVIDIA Corporation" / L"NVSMI" / L"nvml.dll";
  if (!programFiles.empty() && IsFile(nvsmi)) return nvsmi;
  return system.empty() ? std::filesystem::path(L"nvml.dll") : system / L"nvml.dll";  // absent: a failed init
}

std::unique_ptr<AmdGpuLibrary> CreateAmdGpuLibrary() { return std::make_unique<NoAmdLibrary>(); }

}  // namespace quor::platform
