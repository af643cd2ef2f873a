// Stand-ins for the Windows ports still being written (GPU libraries, the media codec).
// Each answers "unavailable" the way its port allows, so the program builds and runs
// without them. Remove each as its real file arrives.
#include <windows.h>

#include <vector>

#include "platform/gpu.h"
#include "platform/media_codec.h"

namespace quor::platform {

// --- gpu -------------------------------------------------------------------------------------
std::filesystem::path NvmlLibraryFile() { return L"nvml.dll"; }

namespace {
class NoAmdLibrary final : public AmdGpuLibrary {
 public:
  bool Initialize() override { return false; }
  int Terminate() override { return 0; }
  std::optional<std::vector<AmdGpuMetrics>> Adapters() override { return std::nullopt; }
};
}  // namespace

std::unique_ptr<AmdGpuLibrary> CreateAmdGpuLibrary() { return std::make_unique<NoAmdLibrary>(); }

// --- media codec: no picture decodes, no video opens ----------------------------------------
std::optional<Image> DecodeImage(std::string_view) { return std::nullopt; }
bool ScaleImage(const BgrImage&, int, int, Image&) { return false; }
std::unique_ptr<VideoReader> OpenVideo(const std::filesystem::path&) { return nullptr; }
std::unique_ptr<VideoWriter> CreateVideo(const std::filesystem::path&, double, int, int) { return nullptr; }

}  // namespace quor::platform
