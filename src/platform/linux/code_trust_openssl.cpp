// Runners for Linux are published with a detached CMS signature (DER) beside them. The
// signer is pinned by its certificate's thumbprint rather than chained to a root: the
// pin already names the one certificate we accept.
#include <openssl/bio.h>
#include <openssl/cms.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <algorithm>
#include <memory>

#include "platform/code_trust.h"

namespace quor::platform {
namespace {

struct BioFree {
  void operator()(BIO* bio) const { BIO_free(bio); }
};
struct CmsFree {
  void operator()(CMS_ContentInfo* cms) const { CMS_ContentInfo_free(cms); }
};
struct SignersFree {
  void operator()(STACK_OF(X509) * signers) const { sk_X509_free(signers); }  // certificates stay owned by the CMS
};

bool Verify(const std::filesystem::path& file, std::span<const std::uint8_t> detachedSignature,
            const Thumbprint& pinned) {
  if (detachedSignature.empty()) return false;
  std::unique_ptr<BIO, BioFree> signatureBio(
      BIO_new_mem_buf(detachedSignature.data(), static_cast<int>(detachedSignature.size())));
  if (!signatureBio) return false;
  std::unique_ptr<CMS_ContentInfo, CmsFree> cms(d2i_CMS_bio(signatureBio.get(), nullptr));
  if (!cms || OBJ_obj2nid(CMS_get0_type(cms.get())) != NID_pkcs7_signed) return false;
  // Only a detached signature: content carried inside would not be the file's bytes.
  if (CMS_is_detached(cms.get()) != 1) return false;
  std::unique_ptr<BIO, BioFree> content(BIO_new_file(file.c_str(), "rb"));
  if (!content) return false;
  const unsigned flags = CMS_BINARY | CMS_NO_SIGNER_CERT_VERIFY;
  if (CMS_verify(cms.get(), nullptr, nullptr, content.get(), nullptr, flags) != 1) return false;

  std::unique_ptr<STACK_OF(X509), SignersFree> signers(CMS_get0_signers(cms.get()));
  if (!signers || sk_X509_num(signers.get()) < 1) return false;
  X509* signer = sk_X509_value(signers.get(), 0);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (signer == nullptr || X509_digest(signer, EVP_sha1(), digest, &length) != 1 || length != pinned.size()) {
    return false;
  }
  return std::equal(pinned.begin(), pinned.end(), digest);
}

}  // namespace

std::string_view DetachedSignatureSuffix() { return ".p7s"; }

bool IsFileTrusted(const std::filesystem::path& file, std::span<const std::uint8_t> detachedSignature,
                   const Thumbprint& pinned) {
  const bool trusted = Verify(file, detachedSignature, pinned);
  ERR_clear_error();  // a rejected signature leaves reasons queued on this thread
  return trusted;
}

}  // namespace quor::platform
