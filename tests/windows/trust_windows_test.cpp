// The Authenticode check and the signer pin, on executables that
// tests/windows/make_trust_fixtures.sh signs with osslsigncode on the build machine; the
// folder is named by QUOR_TRUST_FIXTURES. Without it the cases are skipped.
#include <windows.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include "platform/code_trust.h"

namespace quor::platform {
namespace {

bool UnderWine() {
  const HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  return ntdll && GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

class TrustWindowsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* folder = std::getenv("QUOR_TRUST_FIXTURES");
    if (!folder) GTEST_SKIP() << "no signed fixtures: run tests/windows/make_trust_fixtures.sh and set QUOR_TRUST_FIXTURES";
    std::string path = folder;
    if (path.starts_with('/')) path = "Z:" + path;  // a build-machine path, as Wine sees it
    folder_ = path;
    std::ifstream in(folder_ / "pinned.sha1");
    std::string hex;
    in >> hex;
    ASSERT_EQ(hex.size(), 40u);
    for (std::size_t i = 0; i < pinned_.size(); ++i) {
      pinned_[i] = static_cast<std::uint8_t>(std::stoi(hex.substr(2 * i, 2), nullptr, 16));
    }
  }

  std::filesystem::path folder_;
  Thumbprint pinned_{};
};

TEST_F(TrustWindowsTest, OnlyAnIntactFileSignedByThePinnedPublisherIsTrusted) {
  // Another publisher's valid signature, no signature, and a byte changed after signing.
  for (const char* name : {"other.exe", "unsigned.exe", "tampered.exe", "missing.exe"}) {
    EXPECT_FALSE(IsFileTrusted(folder_ / name, {}, pinned_)) << name;
  }
  Thumbprint wrong = pinned_;
  wrong[19] ^= 1;
  EXPECT_FALSE(IsFileTrusted(folder_ / "pinned.exe", {}, wrong));

  // The test publisher is self-issued: a real Windows refuses its root (CERT_E_UNTRUSTEDROOT)
  // unless the user trusts it, while Wine does not judge the root.
  if (!UnderWine()) GTEST_SKIP() << "the test publisher's root is not trusted on this system";
  EXPECT_TRUE(IsFileTrusted(folder_ / "pinned.exe", {}, pinned_));
}

TEST(TrustWindowsPortTest, SignaturesAreEmbedded) { EXPECT_TRUE(DetachedSignatureSuffix().empty()); }

}  // namespace
}  // namespace quor::platform
