/*
 * Wraps a dlopen handle in an object that closes it on destruction, so a function pointer taken
 * from it must not be called once the object is gone.
 */
#include <dlfcn.h>

#include "platform/shared_library.h"

namespace quor::platform {
namespace {

class DlLibrary final : public SharedLibrary {
 public:
  explicit DlLibrary(void* handle) : handle_(handle) {}
  ~DlLibrary() override { ::dlclose(handle_); }
  DlLibrary(const DlLibrary&) = delete;
  DlLibrary& operator=(const DlLibrary&) = delete;

  Function Symbol(const char* name) const override { return reinterpret_cast<Function>(::dlsym(handle_, name)); }

 private:
  void* handle_;
};

}  // namespace

std::unique_ptr<SharedLibrary> SharedLibrary::Open(const std::filesystem::path& file) {
  // Local binding: a vendor library's symbols must not interpose on anything else.
  void* handle = ::dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
  // Null stops here, so the destructor's dlclose gets a real handle.
  if (!handle) return nullptr;
  return std::make_unique<DlLibrary>(handle);
}

}  // namespace quor::platform
