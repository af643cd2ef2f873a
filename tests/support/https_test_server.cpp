/*
 * Issues throwaway certificates and runs a small HTTPS server on the loopback address, recording
 * what clients ask of it. A certificate authority and a server certificate are written as PEM
 * files, which the server's constructor loads before it binds a port and starts its one thread.
 * That thread takes connections in turn, reads one request from each, passes it to the handler,
 * records it and sends the answer. The recorded requests are shared with the test's threads under
 * a mutex, and a condition variable wakes those waiting for them. A separate self-signed signer
 * makes detached CMS signatures and needs no server.
 */
#include "support/https_test_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/cms.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <memory>
#include <stdexcept>

namespace quor::test {
namespace {

struct KeyDeleter {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct CertDeleter {
  void operator()(X509* cert) const { X509_free(cert); }
};
using Key = std::unique_ptr<EVP_PKEY, KeyDeleter>;
using Cert = std::unique_ptr<X509, CertDeleter>;

// Callers pass a finished comparison because OpenSSL's success values differ: the PEM writers
// return 1, while X509_sign returns the signature's size.
void Check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("OpenSSL: ") + what);
}

// Values such as "hash" and "keyid" are computed from the certificates in the context, so the
// subject's public key must be set before this is called. X509_add_ext stores a copy, which is why
// the extension is freed here.
void AddExtension(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX context;
  X509V3_set_ctx_nodb(&context);
  X509V3_set_ctx(&context, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value);
  Check(extension != nullptr, "extension");
  X509_add_ext(cert, extension, -1);
  X509_EXTENSION_free(extension);
}

enum class CertKind { Authority, Server, CodeSigning };

// With a null issuer the certificate is its own signer and `key` signs it. Signing comes last
// because the signature covers every field and extension set before it.
Cert MakeCertificate(EVP_PKEY* key, const char* commonName, X509* issuer, EVP_PKEY* issuerKey,
                     CertKind kind) {
  // Atomic, so certificates made on several threads of one process still get different serial
  // numbers.
  static std::atomic<long> serial{1000};
  Cert cert(X509_new());
  // The field counts from zero: 2 means X.509 version 3, the version that allows extensions.
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial++);
  // Validity begins an hour in the past, so a slightly slow clock still accepts the certificate.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 30L * 24 * 3600);
  X509_set_pubkey(cert.get(), key);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(commonName), -1, -1, 0);
  X509* signer = issuer != nullptr ? issuer : cert.get();
  X509_set_issuer_name(cert.get(), X509_get_subject_name(signer));
  AddExtension(cert.get(), signer, NID_subject_key_identifier, "hash");
  if (kind == CertKind::Authority) {
    AddExtension(cert.get(), signer, NID_basic_constraints, "critical,CA:TRUE");
    AddExtension(cert.get(), signer, NID_key_usage, "critical,keyCertSign,cRLSign");
  } else if (kind == CertKind::CodeSigning) {
    AddExtension(cert.get(), signer, NID_basic_constraints, "critical,CA:FALSE");
    AddExtension(cert.get(), signer, NID_key_usage, "critical,digitalSignature");
    AddExtension(cert.get(), signer, NID_ext_key_usage, "codeSigning");
  } else {
    AddExtension(cert.get(), signer, NID_basic_constraints, "critical,CA:FALSE");
    AddExtension(cert.get(), signer, NID_key_usage, "critical,digitalSignature");
    AddExtension(cert.get(), signer, NID_ext_key_usage, "serverAuth");
    AddExtension(cert.get(), signer, NID_subject_alt_name, "DNS:localhost,IP:127.0.0.1");
    // Copied from the issuer's subject key identifier, so the issuer's certificate must already
    // carry that extension.
    AddExtension(cert.get(), signer, NID_authority_key_identifier, "keyid:always");
  }
  Check(X509_sign(cert.get(), issuerKey != nullptr ? issuerKey : key, EVP_sha256()) > 0, "sign");
  return cert;
}

// Writes the certificate when there is one, otherwise the key, unencrypted. The BIO is freed
// before the check so that the file is closed even when the check throws.
void WritePem(const std::filesystem::path& path, X509* cert, EVP_PKEY* key) {
  BIO* bio = BIO_new_file(path.c_str(), "w");
  Check(bio != nullptr, "open pem");
  const bool ok = cert != nullptr ? PEM_write_bio_X509(bio, cert) == 1
                                  : PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0,
                                                             nullptr, nullptr) == 1;
  BIO_free(bio);
  Check(ok, "write pem");
}

std::string Lower(std::string text) {
  // Going through unsigned char matters: tolower is undefined for negative values, which a plain
  // char can hold.
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

std::string Trim(const std::string& text) {
  const auto begin = text.find_first_not_of(" \t");
  const auto end = text.find_last_not_of(" \t\r");
  // Blank text gives an empty string. For a lone "\r", begin is 0 and end is npos, so the length
  // wraps round to 0 and the result is empty too.
  return begin == std::string::npos ? std::string() : text.substr(begin, end - begin + 1);
}

// False once the client is gone or a write times out; empty data succeeds without calling
// SSL_write.
bool WriteAll(SSL* ssl, const std::string& data) {
  std::size_t done = 0;
  while (done < data.size()) {
    const int written = SSL_write(ssl, data.data() + done, static_cast<int>(data.size() - done));
    if (written <= 0) return false;
    done += static_cast<std::size_t>(written);
  }
  return true;
}

const char* Reason(int status) {
  switch (status) {
    case 200: return "OK";
    case 204: return "No Content";
    case 404: return "Not Found";
    case 500: return "Internal Server Error";
    default: return "Status";
  }
}

}  // namespace

// The folder must exist already. The authority's key is never written out, so nothing more can be
// issued under this authority once the function returns.
TestPki TestPki::Create(const std::filesystem::path& folder) {
  Key caKey(EVP_EC_gen("P-256"));
  Key serverKey(EVP_EC_gen("P-256"));
  Check(caKey && serverKey, "key generation");
  Cert ca = MakeCertificate(caKey.get(), "Quor Test CA", nullptr, nullptr, CertKind::Authority);
  Cert server = MakeCertificate(serverKey.get(), "localhost", ca.get(), caKey.get(), CertKind::Server);

  TestPki pki{folder / "ca.pem", folder / "server.pem", folder / "server.key"};
  WritePem(pki.caFile, ca.get(), nullptr);
  WritePem(pki.serverCertFile, server.get(), nullptr);
  WritePem(pki.serverKeyFile, nullptr, serverKey.get());
  return pki;
}

namespace {

struct BioDeleter {
  void operator()(BIO* bio) const { BIO_free(bio); }
};
using Bio = std::unique_ptr<BIO, BioDeleter>;

// The pointer leads into the BIO's own buffer, so the bytes are copied out while it lives. Taking
// the size explicitly keeps zero bytes, which binary CMS output may contain.
std::string BioText(BIO* bio) {
  char* data = nullptr;
  const long size = BIO_get_mem_data(bio, &data);
  return std::string(data, static_cast<std::size_t>(size));
}

}  // namespace

TestSigner TestSigner::Create(const std::string& commonName) {
  Key key(EVP_EC_gen("P-256"));
  Check(key != nullptr, "key generation");
  Cert cert = MakeCertificate(key.get(), commonName.c_str(), nullptr, nullptr, CertKind::CodeSigning);
  TestSigner signer;
  Bio certPem(BIO_new(BIO_s_mem()));
  Bio keyPem(BIO_new(BIO_s_mem()));
  Check(PEM_write_bio_X509(certPem.get(), cert.get()) == 1, "write certificate");
  Check(PEM_write_bio_PrivateKey(keyPem.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) == 1, "write key");
  signer.certPem = BioText(certPem.get());
  signer.keyPem = BioText(keyPem.get());
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  // The digest covers the certificate's DER form. SHA-1 gives 20 bytes, hence 40 upper-case
  // digits: a byte 0xAF becomes 'A' (10) and then 'F' (15).
  Check(X509_digest(cert.get(), EVP_sha1(), digest, &length) == 1, "thumbprint");
  static const char kHex[] = "0123456789ABCDEF";
  for (unsigned int i = 0; i < length; ++i) {
    signer.thumbprint += kHex[digest[i] >> 4];
    signer.thumbprint += kHex[digest[i] & 15];
  }
  return signer;
}

std::string TestSigner::SignDetached(std::string_view data) const {
  Bio certBio(BIO_new_mem_buf(certPem.data(), static_cast<int>(certPem.size())));
  Bio keyBio(BIO_new_mem_buf(keyPem.data(), static_cast<int>(keyPem.size())));
  Cert cert(PEM_read_bio_X509(certBio.get(), nullptr, nullptr, nullptr));
  Key key(PEM_read_bio_PrivateKey(keyBio.get(), nullptr, nullptr, nullptr));
  Check(cert && key, "read signer");
  Bio content(BIO_new_mem_buf(data.data(), static_cast<int>(data.size())));
  // Binary mode signs the bytes as they are, without converting line endings. Detached leaves the
  // content out, so a verifier must be given the same data again.
  CMS_ContentInfo* cms = CMS_sign(cert.get(), key.get(), nullptr, content.get(), CMS_BINARY | CMS_DETACHED);
  Check(cms != nullptr, "CMS sign");
  Bio out(BIO_new(BIO_s_mem()));
  const bool written = i2d_CMS_bio(out.get(), cms) == 1;
  CMS_ContentInfo_free(cms);
  Check(written, "CMS write");
  return BioText(out.get());
}

HttpsTestServer::HttpsTestServer(const TestPki& pki, Handler handler)
    : handler_(std::move(handler)) {
  SSL_CTX* context = SSL_CTX_new(TLS_server_method());
  Check(context != nullptr, "context");
  context_ = context;
  Check(SSL_CTX_use_certificate_file(context, pki.serverCertFile.c_str(), SSL_FILETYPE_PEM) == 1,
        "certificate");
  Check(SSL_CTX_use_PrivateKey_file(context, pki.serverKeyFile.c_str(), SSL_FILETYPE_PEM) == 1,
        "private key");

  listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel choose a free port, which getsockname reads back below; servers in
  // parallel tests therefore don't collide.
  address.sin_port = 0;
  Check(::bind(listenFd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0, "bind");
  Check(::listen(listenFd_, 16) == 0, "listen");
  socklen_t length = sizeof address;
  ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&address), &length);
  port_ = ntohs(address.sin_port);
  // Started last, since the thread uses the context and the listening socket. Clients can connect
  // even before it runs, because the kernel queues them from listen on.
  thread_ = std::jthread([this](std::stop_token stop) { Serve(stop); });
}

HttpsTestServer::~HttpsTestServer() {
  // The thread must be joined before the socket and context it uses are released. When idle it
  // notices the stop within about 50 ms; otherwise it first leaves the connection in hand.
  thread_.request_stop();
  if (thread_.joinable()) thread_.join();
  ::close(listenFd_);
  SSL_CTX_free(static_cast<SSL_CTX*>(context_));
}

std::vector<RecordedRequest> HttpsTestServer::Requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

bool HttpsTestServer::WaitForRequests(std::size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  // `count` is the total since the server started, so this returns at once if that many are
  // already recorded, and false on time-out.
  return changed_.wait_for(lock, timeout, [&] { return requests_.size() >= count; });
}

void HttpsTestServer::Serve(std::stop_token stop) {
  while (!stop.stop_requested()) {
    pollfd entry{listenFd_, POLLIN, 0};
    // The short time-out is what lets the loop look at the stop token while no client comes.
    if (::poll(&entry, 1, 50) <= 0) continue;
    const int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    // Limits each blocking read or write to five seconds, so a silent client cannot hold the only
    // thread, and with it the destructor, for good.
    timeval timeout{5, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
    HandleConnection(fd, stop);
    ::close(fd);
  }
}

void HttpsTestServer::HandleConnection(int fd, std::stop_token stop) {
  SSL* ssl = SSL_new(static_cast<SSL_CTX*>(context_));
  SSL_set_fd(ssl, fd);
  const auto finish = [&] {
    SSL_shutdown(ssl);
    SSL_free(ssl);
  };
  // A failed handshake skips `finish`, as SSL_shutdown must not be called after a fatal error. The
  // request list stays untouched, so a test can tell that nothing was asked.
  if (SSL_accept(ssl) != 1) {  // e.g. the client refused our certificate
    SSL_free(ssl);
    return;
  }

  std::string data;
  char buffer[4096];
  std::size_t headerEnd;
  // Searching all the data so far finds the blank line even when it is split between two reads.
  // Bytes beyond it may already belong to the body.
  while ((headerEnd = data.find("\r\n\r\n")) == std::string::npos) {
    const int read = SSL_read(ssl, buffer, sizeof buffer);
    if (read <= 0) return finish();
    data.append(buffer, static_cast<std::size_t>(read));
  }

  RecordedRequest request;
  std::size_t lineStart = 0;
  bool first = true;
  while (lineStart < headerEnd) {
    // Always found, because the header block's end is itself a "\r\n".
    const std::size_t lineEnd = data.find("\r\n", lineStart);
    const std::string line = data.substr(lineStart, lineEnd - lineStart);
    lineStart = lineEnd + 2;
    if (first) {
      const auto space1 = line.find(' ');
      const auto space2 = line.find(' ', space1 + 1);
      request.method = line.substr(0, space1);
      // For "GET /a HTTP/1.1" the spaces are at 3 and 6, so the path is the 2 characters from 4:
      // "/a".
      request.path = line.substr(space1 + 1, space2 - space1 - 1);
      first = false;
    } else if (const auto colon = line.find(':'); colon != std::string::npos) {
      // Lower-case names make look-ups independent of the client's spelling; a repeated header
      // keeps its last value.
      request.headers[Lower(line.substr(0, colon))] = Trim(line.substr(colon + 1));
    }
  }
  request.body = data.substr(headerEnd + 4);
  if (const auto it = request.headers.find("content-length"); it != request.headers.end()) {
    const std::size_t length = std::stoul(it->second);
    // What came along with the headers counts: with a length of 10 and 4 bytes here, only the
    // other 6 are awaited.
    while (request.body.size() < length) {
      const int read = SSL_read(ssl, buffer, sizeof buffer);
      if (read <= 0) return finish();
      request.body.append(buffer, static_cast<std::size_t>(read));
    }
  }

  // Called on the server's thread without the lock, so a handler may call Requests(); it won't
  // find the current request there yet. Recording before anything is sent means a client holding
  // its answer can rely on the request being listed.
  const TestResponse response = handler_(request);
  {
    std::lock_guard lock(mutex_);
    requests_.push_back(request);
  }
  changed_.notify_all();

  std::string head = "HTTP/1.1 " + std::to_string(response.status) + " " +
                     Reason(response.status) + "\r\nConnection: close\r\n";
  // Without the length, the client learns where the body ends only from the connection closing.
  if (response.sendContentLength) {
    head += "Content-Length: " + std::to_string(response.body.size()) + "\r\n";
  }
  for (const auto& [name, value] : response.headers) head += name + ": " + value + "\r\n";
  head += "\r\n";
  if (!WriteAll(ssl, head)) return finish();

  if (response.chunkSize == 0) {
    WriteAll(ssl, response.body);
  } else {
    // Plain slices of the body, not HTTP's chunked coding: 10 bytes with a chunk size of 4 go out
    // as 4, 4 and 2, with a pause after each. A stop request cuts the body short so that the
    // destructor need not wait for a slow one.
    for (std::size_t offset = 0; offset < response.body.size(); offset += response.chunkSize) {
      if (!WriteAll(ssl, response.body.substr(offset, response.chunkSize))) break;
      if (stop.stop_requested()) break;
      std::this_thread::sleep_for(response.chunkDelay);
    }
  }
  finish();
}

}  // namespace quor::test
