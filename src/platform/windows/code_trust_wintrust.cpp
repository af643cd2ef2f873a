// Runners for Windows carry an embedded Authenticode signature. The system checks it
// (WinVerifyTrust), then the signer's certificate must be the pinned one (SHA-1 thumbprint).
// The file is held open without write sharing for the whole check, so what is verified is
// what is compared.
#include <windows.h>
#include <softpub.h>
#include <wincrypt.h>
#include <wintrust.h>

#include <algorithm>
#include <memory>
#include <vector>

#include "platform/code_trust.h"

namespace quor::platform {
namespace {

struct HandleCloser {
  // A unique_ptr calls its deleter for every pointer except null, so INVALID_HANDLE_VALUE, which
  // is not null, must be released before it can get here.
  void operator()(HANDLE handle) const { CloseHandle(handle); }
};
struct StoreCloser {
  // Flag 0 gives up only this reference; a certificate context taken from the store stays valid
  // until it is freed itself.
  void operator()(HCERTSTORE store) const { CertCloseStore(store, 0); }
};
struct MessageCloser {
  void operator()(HCRYPTMSG message) const { CryptMsgClose(message); }
};
struct CertificateFree {
  void operator()(PCCERT_CONTEXT certificate) const { CertFreeCertificateContext(certificate); }
};

// Asks the generic Authenticode policy about the file through the handle the caller already holds,
// without any dialog. Only result 0 counts as verified; the handle stays the caller's to close.
bool SignatureVerifies(const std::wstring& path, HANDLE file) {
  WINTRUST_FILE_INFO fileInfo{};
  fileInfo.cbStruct = sizeof fileInfo;
  fileInfo.pcwszFilePath = path.c_str();
  fileInfo.hFile = file;
  WINTRUST_DATA data{};
  data.cbStruct = sizeof data;
  data.dwUIChoice = WTD_UI_NONE;
  data.fdwRevocationChecks = WTD_REVOKE_NONE;
  data.dwUnionChoice = WTD_CHOICE_FILE;
  data.pFile = &fileInfo;
  data.dwStateAction = WTD_STATEACTION_VERIFY;
  GUID action = WINTRUST_ACTION_GENERIC_VERIFY_V2;
  const LONG result = WinVerifyTrust(static_cast<HWND>(INVALID_HANDLE_VALUE), &action, &data);
  // The verify call leaves state data behind that only a second call with the close action frees,
  // so this runs after a failed check too.
  data.dwStateAction = WTD_STATEACTION_CLOSE;
  WinVerifyTrust(static_cast<HWND>(INVALID_HANDLE_VALUE), &action, &data);
  return result == 0;
}

// The SHA-1 thumbprint of the first signer's certificate of the embedded signature.
bool SignerThumbprint(const std::wstring& path, Thumbprint& thumbprint) {
  DWORD encoding = 0, contentType = 0, formatType = 0;
  HCERTSTORE rawStore = nullptr;
  HCRYPTMSG rawMessage = nullptr;
  if (!CryptQueryObject(CERT_QUERY_OBJECT_FILE, path.c_str(), CERT_QUERY_CONTENT_FLAG_PKCS7_SIGNED_EMBED,
                        CERT_QUERY_FORMAT_FLAG_BINARY, 0, &encoding, &contentType, &formatType, &rawStore,
                        &rawMessage, nullptr)) {
    return false;
  }
  std::unique_ptr<void, StoreCloser> store(rawStore);
  std::unique_ptr<void, MessageCloser> message(rawMessage);

  DWORD size = 0;
  // The first call only asks for the size, which must hold at least the fixed structure that the
  // buffer is read as below.
  if (!CryptMsgGetParam(message.get(), CMSG_SIGNER_INFO_PARAM, 0, nullptr, &size) || size < sizeof(CMSG_SIGNER_INFO)) {
    return false;
  }
  std::vector<std::uint8_t> buffer(size);
  if (!CryptMsgGetParam(message.get(), CMSG_SIGNER_INFO_PARAM, 0, buffer.data(), &size)) return false;
  // The issuer and serial number point into this buffer, so it has to outlive the certificate
  // search that uses them.
  const auto* signer = reinterpret_cast<const CMSG_SIGNER_INFO*>(buffer.data());

  CERT_INFO wanted{};
  wanted.Issuer = signer->Issuer;
  wanted.SerialNumber = signer->SerialNumber;
  std::unique_ptr<const CERT_CONTEXT, CertificateFree> certificate(
      CertFindCertificateInStore(store.get(), X509_ASN_ENCODING | PKCS_7_ASN_ENCODING, 0, CERT_FIND_SUBJECT_CERT,
                                 &wanted, nullptr));
  if (!certificate) return false;
  // Goes in as the room available and comes back as the bytes written; anything but a full
  // thumbprint counts as failure.
  DWORD hashSize = static_cast<DWORD>(thumbprint.size());
  return CertGetCertificateContextProperty(certificate.get(), CERT_SHA1_HASH_PROP_ID, thumbprint.data(), &hashSize) &&
         hashSize == thumbprint.size();
}

}  // namespace

std::string_view DetachedSignatureSuffix() { return ""; }

// The span is not used here: both steps read the file on disk, the second by path, which works
// beside the held handle because that one shares reading.
bool IsFileTrusted(const std::filesystem::path& file, std::span<const std::uint8_t>, const Thumbprint& pinned) {
  const std::wstring path = file.wstring();
  std::unique_ptr<void, HandleCloser> held(CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                                                       OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (held.get() == INVALID_HANDLE_VALUE) {
    held.release();
    return false;
  }
  if (!SignatureVerifies(path, held.get())) return false;
  Thumbprint signer{};
  return SignerThumbprint(path, signer) && std::equal(signer.begin(), signer.end(), pinned.begin());
}

}  // namespace quor::platform
