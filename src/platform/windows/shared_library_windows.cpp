#include <windows.h>

#include "platform/shared_library.h"

namespace quor::platform {
namespace {

class DllLibrary final : public SharedLibrary {
 public:
  explicit DllLibrary(HMODULE module) : module_(module) {}
  ~DllLibrary() override { ::FreeLibrary(module_); }
  DllLibrary(const DllLibrary&) = delete;
  DllLibrary& operator=(const DllLibrary&) = delete;

  Function Symbol(const char* name) const override {
    return reinterpret_cast<Function>(reinterpret_cast<void*>(::GetProcAddress(module_, name)));
  }

 private:
  HMODULE module_;
};

}  // namespace

std::unique_ptr<SharedLibrary> SharedLibrary::Open(const std::filesystem::path& file) {
  // Never the current folder or PATH: a library planted there must not be loaded in place
  // of the vendor's. A bare name is looked for beside the program and in the system
  // folders; a full path loads that file, its own dependencies found beside it.
  const DWORD flags = file.has_parent_path()
                          ? LOAD_LIBRARY_SEARCH_DLL_LOAD_DIR | LOAD_LIBRARY_SEARCH_DEFAULT_DIRS
                          : LOAD_LIBRARY_SEARCH_DEFAULT_DIRS;
  HMODULE module = ::LoadLibraryExW(file.c_str(), nullptr, flags);
  if (module == nullptr) return nullptr;
  return std::make_unique<DllLibrary>(module);
}

}  // namespace quor::platform
