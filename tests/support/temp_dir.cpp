/*
 * Creates and removes temporary folders, swaps environment variables for a scope, and reads or
 * replaces whole files byte for byte.
 */
#include "support/temp_dir.h"

#include <fstream>
#include <sstream>
#include <stdexcept>

#include <unistd.h>

namespace quor::test {

TempDir::TempDir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "quor-test-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

TempDir::~TempDir() {
  // The error code keeps a failed removal from throwing out of the destructor.
  std::error_code error;
  std::filesystem::remove_all(path_, error);
}

ScopedEnv::ScopedEnv(const char* name, const std::string& value) : name_(name) {
  // previous_ stays without a value when the variable was unset, which the destructor tells apart
  // from one set to empty.
  if (const char* old = std::getenv(name)) previous_ = old;
  ::setenv(name, value.c_str(), 1);
}

ScopedEnv::~ScopedEnv() {
  if (previous_) {
    ::setenv(name_.c_str(), previous_->c_str(), 1);
  } else {
    ::unsetenv(name_.c_str());
  }
}

std::string ReadFile(const std::filesystem::path& path) {
  std::ifstream file(path, std::ios::binary);
  std::ostringstream text;
  text << file.rdbuf();
  return text.str();
}

void WriteFile(const std::filesystem::path& path, const std::string& contents) {
  std::ofstream file(path, std::ios::binary | std::ios::trunc);
  file << contents;
}

}  // namespace quor::test
