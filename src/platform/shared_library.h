#pragma once

#include <filesystem>
#include <memory>

// A library loaded at run time (dlopen / LoadLibraryExW), for vendor libraries that may be
// missing from the machine.
namespace quor::platform {

class SharedLibrary {
 public:
  using Function = void (*)();

  virtual ~SharedLibrary() = default;  // unloads
  // The exported function, or null.
  virtual Function Symbol(const char* name) const = 0;

  // A bare file name is looked up the system's way. Null when it cannot be loaded.
  static std::unique_ptr<SharedLibrary> Open(const std::filesystem::path& file);
};

}  // namespace quor::platform
