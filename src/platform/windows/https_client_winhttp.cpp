// HTTPS through WinHTTP. Requests run in WinHTTP's asynchronous mode so the caller's thread
// can poll for an abort or a stop every 100 ms while the connection is idle, and end the
// request by closing its handle; every sink call stays on the caller's thread.
//
// Certificates are verified by WinHTTP against the system's roots. Certificates of an extra
// CA file (private servers, tests) are trusted only for the chain and name check this file
// makes once connected, before any request body is sent.
#include <windows.h>
#include <wincrypt.h>
#include <winhttp.h>

#include <algorithm>
#include <charconv>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/https_client.h"

namespace quor::platform {
namespace {

// The longest Await sleeps between two looks at the stop condition, so it bounds how late an abort
// is noticed while a step is pending.
constexpr DWORD kPollMs = 100;
constexpr DWORD kConnectTimeoutMs = 60'000;
// Set for sending and for receiving separately. It limits a stall, not a whole transfer: a long
// download that keeps moving is not cut off by it.
constexpr DWORD kStallTimeoutMs = 30'000;
// How long a closed request may take to hand back its last callback (Wine sends it only
// once a blocked receive ends; Windows at once).
constexpr DWORD kCloseWaitMs = 2'000;
constexpr std::size_t kReadBuffer = 64 * 1024;
// 1 << 20 is 1 MiB. LoadPemCertificates compares the size before it reads, so a wrong path to a
// huge file is not pulled into memory.
constexpr std::uintmax_t kMaxCaFileBytes = 1 << 20;

// Host names and IPv4 addresses only: nothing that could change which server is asked.
bool IsPlainHost(std::string_view host) {
  // A colon, slash or "@" fails, so "example.com:8443" is refused: the port travels separately in
  // the endpoint. The empty test is needed because all_of is true for an empty range.
  return !host.empty() && std::all_of(host.begin(), host.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-' ||
           c == '_';
  });
}

// A path and query in plain printable ASCII starting with "/".
bool IsPlainPath(std::string_view path) {
  // The accepted range is 0x21 to 0x7e, so spaces, line breaks and non-ASCII bytes must arrive
  // percent-encoded. An empty path fails starts_with.
  return path.starts_with('/') && std::all_of(path.begin(), path.end(), [](char c) { return c > 0x20 && c < 0x7f; });
}

// Header names are tokens; values may not break the line.
bool IsSafeHeader(const HttpHeader& header) {
  // A colon inside the name would end it early once Post joins name and value with ": ".
  const bool nameOk = !header.name.empty() && std::all_of(header.name.begin(), header.name.end(), [](char c) {
    return c > 0x20 && c < 0x7f && c != ':';
  });
  // Unlike a name, a value may be empty and may hold spaces. CR and LF are below 0x20 and fail, so
  // one value cannot start a second header line. Tabs and non-ASCII bytes fail too.
  const bool valueOk = std::all_of(header.value.begin(), header.value.end(),
                                   [](char c) { return c >= 0x20 && c < 0x7f; });
  return nameOk && valueOk;
}

// Checked ASCII, one byte to one UTF-16 unit.
std::wstring WidenAscii(std::string_view text) { return std::wstring(text.begin(), text.end()); }

std::wstring WidenUtf8(std::string_view text) {
  if (text.empty()) return {};
  // The first call only measures, the second fills. With flags 0, malformed UTF-8 is replaced
  // rather than refused, and a measured size of 0 gives an empty string.
  const int size = MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  std::wstring wide(static_cast<std::size_t>(std::max(size, 0)), L'\0');
  if (size > 0) MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), wide.data(), size);
  return wide;
}

// Owns one WinHTTP handle and closes it on destruction. Copying is deleted because two owners
// would close the same handle twice.
struct InternetHandle {
  HINTERNET handle = nullptr;
  InternetHandle() = default;
  explicit InternetHandle(HINTERNET h) : handle(h) {}
  InternetHandle(const InternetHandle&) = delete;
  InternetHandle& operator=(const InternetHandle&) = delete;
  ~InternetHandle() {
    if (handle) WinHttpCloseHandle(handle);
  }
};

struct StoreCloser {
  void operator()(void* store) const { CertCloseStore(static_cast<HCERTSTORE>(store), 0); }
};
using Store = std::unique_ptr<void, StoreCloser>;

// The certificates of a PEM file, in a memory store; null when the file holds none.
Store LoadPemCertificates(const std::filesystem::path& file) {
  std::error_code error;
  const auto size = std::filesystem::file_size(file, error);
  // A missing file, one over the size bound and one that is not regular all end in null, just like
  // a file without certificates. The client treats null as an unreadable CA file.
  if (error || size > kMaxCaFileBytes || !std::filesystem::is_regular_file(file, error)) return nullptr;
  std::ifstream in(file, std::ios::binary);
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  Store store(CertOpenStore(CERT_STORE_PROV_MEMORY, 0, 0, 0, nullptr));
  if (!store) return nullptr;
  constexpr std::string_view kBegin = "-----BEGIN CERTIFICATE-----";
  constexpr std::string_view kEnd = "-----END CERTIFICATE-----";
  int added = 0;
  for (std::size_t at = text.find(kBegin); at != std::string::npos; at = text.find(kBegin, at)) {
    const std::size_t end = text.find(kEnd, at);
    if (end == std::string::npos) break;
    const std::string block = text.substr(at, end + kEnd.size() - at);
    // The position moves past this block before anything can fail, so each "continue" below goes
    // on with the next certificate instead of finding the same one again.
    at = end + kEnd.size();
    DWORD derSize = 0;
    // Called with no output buffer, this only reports the decoded size; the second call decodes
    // into a vector of that size. A block that is not valid base64 is skipped, and the others
    // still count.
    if (!CryptStringToBinaryA(block.c_str(), static_cast<DWORD>(block.size()), CRYPT_STRING_BASE64HEADER, nullptr,
                              &derSize, nullptr, nullptr)) {
      continue;
    }
    std::vector<BYTE> der(derSize);
    if (!CryptStringToBinaryA(block.c_str(), static_cast<DWORD>(block.size()), CRYPT_STRING_BASE64HEADER, der.data(),
                              &derSize, nullptr, nullptr)) {
      continue;
    }
    if (CertAddEncodedCertificateToStore(store.get(), X509_ASN_ENCODING, der.data(), derSize, CERT_STORE_ADD_ALWAYS,
                                         nullptr)) {
      ++added;
    }
  }
  if (added == 0) return nullptr;
  return store;
}

// True when `certificate` chains to a system root, or to one of `extraRoots`, for server
// authentication, and names `host`.
bool IsServerTrusted(PCCERT_CONTEXT certificate, HCERTSTORE extraRoots, const std::wstring& host) {
  // A collection store lets the chain builder search several stores as one without copying
  // certificates between them.
  Store pool(CertOpenStore(CERT_STORE_PROV_COLLECTION, 0, 0, 0, nullptr));
  if (!pool) return false;
  CertAddStoreToCollection(pool.get(), extraRoots, 0, 0);
  // The store that came with the server's certificate can hold the intermediates needed to link it
  // to a root.
  if (certificate->hCertStore) CertAddStoreToCollection(pool.get(), certificate->hCertStore, 0, 0);

  LPSTR serverAuth = const_cast<LPSTR>(szOID_PKIX_KP_SERVER_AUTH);
  CERT_CHAIN_PARA para{};
  para.cbSize = sizeof para;
  para.RequestedUsage.dwType = USAGE_MATCH_TYPE_AND;
  // The chain must be valid for server authentication: a certificate issued for other uses only
  // leaves an error bit in the trust status read below.
  para.RequestedUsage.Usage.cUsageIdentifier = 1;
  para.RequestedUsage.Usage.rgpszUsageIdentifier = &serverAuth;
  PCCERT_CHAIN_CONTEXT chain = nullptr;
  // Success here means only that a chain was built, not that it is good. The judgement is in
  // TrustStatus.
  if (!CertGetCertificateChain(nullptr, certificate, nullptr, pool.get(), &para, 0, nullptr, &chain)) return false;
  std::unique_ptr<const CERT_CHAIN_CONTEXT, decltype(&CertFreeCertificateChain)> owned(chain,
                                                                                      &CertFreeCertificateChain);
  const DWORD status = chain->TrustStatus.dwErrorStatus;
  bool rootOk = status == CERT_TRUST_NO_ERROR;
  // Only the "untrusted root" bit may be forgiven. A status of 0x20 (that bit alone) masks to 0
  // and goes on to the root lookup; 0x21, with the expired bit as well, leaves 0x01 and is refused
  // even if the root is in the extra store.
  if (!rootOk && (status & ~DWORD{CERT_TRUST_IS_UNTRUSTED_ROOT}) == 0 && chain->cChain > 0) {
    const CERT_SIMPLE_CHAIN* simple = chain->rgpChain[0];
    if (simple->cElement > 0) {
      // Elements run from the server's certificate to the root, so the last one is the root.
      // CERT_FIND_EXISTING asks for that exact certificate, not merely one with the same subject
      // name.
      PCCERT_CONTEXT root = simple->rgpElement[simple->cElement - 1]->pCertContext;
      PCCERT_CONTEXT known =
          CertFindCertificateInStore(extraRoots, X509_ASN_ENCODING, 0, CERT_FIND_EXISTING, root, nullptr);
      rootOk = known != nullptr;
      if (known) CertFreeCertificateContext(known);
    }
  }
  if (!rootOk) return false;

  // The name and the rest of the TLS server rules; the root was judged above.
  SSL_EXTRA_CERT_CHAIN_POLICY_PARA ssl{};
  ssl.cbSize = sizeof ssl;
  ssl.dwAuthType = AUTHTYPE_SERVER;
  // Without this flag the policy check would reject a private root again, although it was just
  // found in extraRoots. The host name is still compared.
  ssl.fdwChecks = SECURITY_FLAG_IGNORE_UNKNOWN_CA;
  ssl.pwszServerName = const_cast<wchar_t*>(host.c_str());
  CERT_CHAIN_POLICY_PARA policy{};
  policy.cbSize = sizeof policy;
  policy.pvExtraPolicyPara = &ssl;
  CERT_CHAIN_POLICY_STATUS verdict{};
  verdict.cbSize = sizeof verdict;
  // The return value says only whether the policy could be checked; the verdict is in dwError.
  // Both must be good.
  return CertVerifyCertificateChainPolicy(CERT_CHAIN_POLICY_SSL, chain, &policy, &verdict) && verdict.dwError == 0;
}

// The completions of one request: written by WinHTTP's callback, awaited by the caller.
// It must outlive the request handle's last callback (HANDLE_CLOSING).
struct Exchange {
  // "wake" resets itself after one wait, ready for the next step. "closed" stays set once
  // signalled, because the last callback happens once and may come before the destructor starts to
  // wait.
  Exchange() : wake(CreateEventW(nullptr, FALSE, FALSE, nullptr)), closed(CreateEventW(nullptr, TRUE, FALSE, nullptr)) {}
  ~Exchange() {
    if (wake) CloseHandle(wake);
    if (closed) CloseHandle(closed);
  }
  Exchange(const Exchange&) = delete;
  Exchange& operator=(const Exchange&) = delete;

  HANDLE wake;
  HANDLE closed;
  std::mutex mutex;  // guards what follows
  // 0 means armed with nothing arrived yet; otherwise it holds the callback status of the step
  // that finished.
  DWORD completion = 0;
  DWORD error = 0;
  DWORD count = 0;  // bytes available, read or written

  void Complete(DWORD status, DWORD bytes, DWORD failure) {
    {
      std::lock_guard lock(mutex);
      completion = status;
      count = bytes;
      error = failure;
    }
    // Set after the lock is released, so the woken caller need not wait for the mutex. If nobody
    // is waiting yet, the event stays set and the completion is not lost.
    SetEvent(wake);
  }
};

// WinHTTP may call this on its own threads, so it touches nothing but the Exchange. Where the byte
// count lies depends on the status: a finished read passes it in "length", while available data
// and finished writes pass a pointer to it in "info".
void CALLBACK OnStatus(HINTERNET, DWORD_PTR context, DWORD status, LPVOID info, DWORD length) {
  auto* exchange = reinterpret_cast<Exchange*>(context);
  if (!exchange) return;
  switch (status) {
    case WINHTTP_CALLBACK_STATUS_SENDREQUEST_COMPLETE:
    case WINHTTP_CALLBACK_STATUS_HEADERS_AVAILABLE:
      exchange->Complete(status, 0, 0);
      break;
    case WINHTTP_CALLBACK_STATUS_DATA_AVAILABLE:
      exchange->Complete(status, info ? *static_cast<DWORD*>(info) : 0, 0);
      break;
    case WINHTTP_CALLBACK_STATUS_READ_COMPLETE:
      exchange->Complete(status, length, 0);
      break;
    case WINHTTP_CALLBACK_STATUS_WRITE_COMPLETE:
      exchange->Complete(status, info ? *static_cast<DWORD*>(info) : 0, 0);
      break;
    case WINHTTP_CALLBACK_STATUS_REQUEST_ERROR: {
      const auto* result = static_cast<WINHTTP_ASYNC_RESULT*>(info);
      // A failure without a code is given a general one, so the caller does not receive an error
      // whose number is 0.
      exchange->Complete(status, 0, result && result->dwError ? result->dwError : ERROR_WINHTTP_INTERNAL_ERROR);
      break;
    }
    case WINHTTP_CALLBACK_STATUS_HANDLE_CLOSING:
      // This must be the last use of the exchange: as soon as the event is set, the destructor of
      // Request may free it.
      SetEvent(exchange->closed);
      break;
    default:
      break;
  }
}

// One request from open to close.
class Request {
 public:
  Request(const std::wstring& agent, HCERTSTORE extraRoots) : exchange_(new Exchange), extraRoots_(extraRoots) {
    session_.handle = WinHttpOpen(agent.c_str(), WINHTTP_ACCESS_TYPE_DEFAULT_PROXY, WINHTTP_NO_PROXY_NAME,
                                  WINHTTP_NO_PROXY_BYPASS, WINHTTP_FLAG_ASYNC);
  }

  ~Request() {
    // The request is closed here, in the destructor's body, so it goes before the connection and
    // session, which are members and are closed afterwards in reverse order of declaration.
    if (request_) WinHttpCloseHandle(request_);
    // The exchange is freed only after the request's last callback; a request that never
    // says so keeps it (a few bytes) rather than risking a late callback into freed memory.
    if (!request_ || WaitForSingleObject(exchange_->closed, kCloseWaitMs) == WAIT_OBJECT_0) delete exchange_;
  }
  Request(const Request&) = delete;
  Request& operator=(const Request&) = delete;

  // Opens the session, connection and request; the error of the step that failed.
  std::optional<HttpsError> Open(const HttpsEndpoint& endpoint, const wchar_t* verb, std::string_view path) {
    if (!session_.handle) return HttpsError{HttpsStage::Open, GetLastError()};
    DWORD protocols = WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_2 | WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_3;
    if (!WinHttpSetOption(session_.handle, WINHTTP_OPTION_SECURE_PROTOCOLS, &protocols, sizeof protocols)) {
      protocols = WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_2;  // systems before TLS 1.3
      if (!WinHttpSetOption(session_.handle, WINHTTP_OPTION_SECURE_PROTOCOLS, &protocols, sizeof protocols)) {
        return HttpsError{HttpsStage::Open, GetLastError()};
      }
    }
    DWORD redirects = WINHTTP_OPTION_REDIRECT_POLICY_DISALLOW_HTTPS_TO_HTTP;
    WinHttpSetOption(session_.handle, WINHTTP_OPTION_REDIRECT_POLICY, &redirects, sizeof redirects);
    // The 0 leaves name resolution without a time limit of its own. Await still polls the stop
    // condition meanwhile, so the caller can end a slow lookup.
    WinHttpSetTimeouts(session_.handle, 0, kConnectTimeoutMs, kStallTimeoutMs, kStallTimeoutMs);

    host_ = WidenAscii(endpoint.host);
    connection_.handle = WinHttpConnect(session_.handle, host_.c_str(), endpoint.port, 0);
    if (!connection_.handle) return HttpsError{HttpsStage::Connect, GetLastError()};

    const std::wstring widePath = WidenAscii(path);
    request_ = WinHttpOpenRequest(connection_.handle, verb, widePath.c_str(), nullptr, WINHTTP_NO_REFERER,
                                  WINHTTP_DEFAULT_ACCEPT_TYPES, WINHTTP_FLAG_SECURE);
    if (!request_) return HttpsError{HttpsStage::Connect, GetLastError()};
    DWORD_PTR context = reinterpret_cast<DWORD_PTR>(exchange_);
    const DWORD wanted = WINHTTP_CALLBACK_FLAG_ALL_COMPLETIONS | WINHTTP_CALLBACK_FLAG_HANDLES;
    // The callback finds its Exchange through the context value, so both are set before the first
    // asynchronous call.
    if (WinHttpSetStatusCallback(request_, OnStatus, wanted, 0) == WINHTTP_INVALID_STATUS_CALLBACK ||
        !WinHttpSetOption(request_, WINHTTP_OPTION_CONTEXT_VALUE, &context, sizeof context)) {
      // The code is saved before the close, which may overwrite it. Clearing request_ then keeps
      // the destructor from closing the handle again and from waiting for a closing callback that
      // would carry no context.
      const DWORD error = GetLastError();
      WinHttpCloseHandle(request_);
      request_ = nullptr;
      return HttpsError{HttpsStage::Connect, error};
    }
    if (extraRoots_) {
      // WinHTTP would refuse the private root: the chain is judged here once connected.
      DWORD flags = SECURITY_FLAG_IGNORE_UNKNOWN_CA;
      if (!WinHttpSetOption(request_, WINHTTP_OPTION_SECURITY_FLAGS, &flags, sizeof flags)) {
        return HttpsError{HttpsStage::SendRequest, GetLastError()};
      }
    }
    return std::nullopt;
  }

  // Tells a stop from success, as both come back without an HttpsError. Callers must look at it
  // before using any result.
  enum class Wait { Done, Failed, Stopped };

  // Sends the request and waits for the response's headers. With an extra CA the body
  // goes out only once the server's certificate was judged: the request line and headers
  // reach the server first, the body never reaches one we do not trust.
  template <typename Stop>
  std::optional<HttpsError> SendAndReceive(const std::wstring& headers, std::string_view body, Stop stop, Wait& how) {
    // The cast loses nothing: Post refuses bodies above MAXDWORD, and Get sends none.
    const DWORD bodySize = static_cast<DWORD>(body.size());
    const bool bodyLater = extraRoots_ != nullptr;
    Arm();
    // The last size is the full body length even when no body goes along yet. With an extra CA, a
    // 500-byte body is announced as 500 with 0 bytes attached, and the write loop below delivers
    // them. The -1 lets WinHTTP measure the null-terminated headers.
    if (!WinHttpSendRequest(request_, headers.empty() ? WINHTTP_NO_ADDITIONAL_HEADERS : headers.c_str(),
                            headers.empty() ? 0 : static_cast<DWORD>(-1L),
                            body.empty() || bodyLater ? WINHTTP_NO_REQUEST_DATA : const_cast<char*>(body.data()),
                            bodyLater ? 0 : bodySize, bodySize, reinterpret_cast<DWORD_PTR>(exchange_))) {
      how = Wait::Failed;
      return HttpsError{HttpsStage::SendRequest, GetLastError()};
    }
    if (auto error = Await(WINHTTP_CALLBACK_STATUS_SENDREQUEST_COMPLETE, HttpsStage::SendRequest, stop, how)) return error;
    if (how != Wait::Done) return std::nullopt;
    if (bodyLater) {
      // A GET passes through here as well: its write loop runs zero times, but the certificate is
      // judged before the response is asked for.
      if (!ServerTrusted()) {
        how = Wait::Failed;
        return HttpsError{HttpsStage::SendRequest, ERROR_WINHTTP_SECURE_INVALID_CA};
      }
      // A write may take only part of what is offered. If 600 of 1000 bytes are reported, the next
      // round offers the remaining 400 from offset 600.
      for (DWORD sent = 0; sent < bodySize;) {
        Arm();
        if (!WinHttpWriteData(request_, body.data() + sent, bodySize - sent, nullptr)) {
          how = Wait::Failed;
          return HttpsError{HttpsStage::SendRequest, GetLastError()};
        }
        if (auto error = Await(WINHTTP_CALLBACK_STATUS_WRITE_COMPLETE, HttpsStage::SendRequest, stop, how)) return error;
        if (how != Wait::Done) return std::nullopt;
        std::lock_guard lock(exchange_->mutex);
        // A write that reports 0 bytes would never advance "sent", so it ends the request as a
        // connection error instead of looping.
        if (exchange_->count == 0) {
          how = Wait::Failed;
          return HttpsError{HttpsStage::SendRequest, ERROR_WINHTTP_CONNECTION_ERROR};
        }
        sent += exchange_->count;
      }
    }
    Arm();
    if (!WinHttpReceiveResponse(request_, nullptr)) {
      how = Wait::Failed;
      return HttpsError{HttpsStage::ReceiveResponse, GetLastError()};
    }
    return Await(WINHTTP_CALLBACK_STATUS_HEADERS_AVAILABLE, HttpsStage::ReceiveResponse, stop, how);
  }

  std::optional<int> Status() {
    DWORD status = 0;
    DWORD size = sizeof status;
    // The number flag has WinHTTP convert the status to a DWORD. Callers read GetLastError right
    // after an empty result, so no other system call may be added on that path.
    if (!WinHttpQueryHeaders(request_, WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                             WINHTTP_HEADER_NAME_BY_INDEX, &status, &size, WINHTTP_NO_HEADER_INDEX)) {
      return std::nullopt;
    }
    return static_cast<int>(status);
  }

  std::optional<std::uint64_t> ContentLength() {
    wchar_t text[32] = {};
    DWORD size = sizeof text;
    if (!WinHttpQueryHeaders(request_, WINHTTP_QUERY_CONTENT_LENGTH, WINHTTP_HEADER_NAME_BY_INDEX, text, &size,
                             WINHTTP_NO_HEADER_INDEX)) {
      return std::nullopt;
    }
    std::string digits;
    for (const wchar_t* c = text; *c; ++c) digits.push_back(static_cast<char>(*c & 0x7f));
    std::uint64_t length = 0;
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), length);
    // The whole text must be one number: "120" gives 120, while "120, 120" stops at the comma and
    // gives nothing. A value too large for 64 bits is also treated as unknown.
    if (error != std::errc{} || end != digits.data() + digits.size() || digits.empty()) return std::nullopt;
    return length;
  }

  // The next piece of the body into `buffer`; 0 bytes at its end.
  template <typename Stop>
  std::optional<HttpsError> Read(std::vector<char>& buffer, DWORD& got, Stop stop, Wait& how) {
    got = 0;
    Arm();
    if (!WinHttpQueryDataAvailable(request_, nullptr)) {
      how = Wait::Failed;
      return HttpsError{HttpsStage::QueryDataAvailable, GetLastError()};
    }
    if (auto error = Await(WINHTTP_CALLBACK_STATUS_DATA_AVAILABLE, HttpsStage::QueryDataAvailable, stop, how)) {
      return error;
    }
    if (how != Wait::Done) return std::nullopt;
    DWORD available;
    {
      std::lock_guard lock(exchange_->mutex);
      available = exchange_->count;
    }
    if (available == 0) return std::nullopt;
    // With 100000 bytes available and a buffer of 65536, this call takes 65536 and the next call
    // reports the rest.
    const DWORD wanted = std::min<DWORD>(available, static_cast<DWORD>(buffer.size()));
    Arm();
    if (!WinHttpReadData(request_, buffer.data(), wanted, nullptr)) {
      how = Wait::Failed;
      return HttpsError{HttpsStage::ReadData, GetLastError()};
    }
    if (auto error = Await(WINHTTP_CALLBACK_STATUS_READ_COMPLETE, HttpsStage::ReadData, stop, how)) return error;
    if (how != Wait::Done) return std::nullopt;
    std::lock_guard lock(exchange_->mutex);
    got = std::min<DWORD>(exchange_->count, wanted);
    return std::nullopt;
  }

 private:
  // Must run before each asynchronous call, not after: the completion can arrive before the call
  // returns, and arming late would erase it and leave Await waiting.
  void Arm() {
    std::lock_guard lock(exchange_->mutex);
    exchange_->completion = 0;
    exchange_->error = 0;
    exchange_->count = 0;
  }

  // Waits for `wanted`, polling `stop` every 100 ms; a stop closes the request.
  template <typename Stop>
  std::optional<HttpsError> Await(DWORD wanted, HttpsStage stage, Stop& stop, Wait& how) {
    for (;;) {
      // The result of the wait is ignored on purpose: a timeout and a leftover signal from an
      // earlier step both lead to the same check of "completion", which alone decides.
      WaitForSingleObject(exchange_->wake, kPollMs);
      {
        std::lock_guard lock(exchange_->mutex);
        if (exchange_->completion == WINHTTP_CALLBACK_STATUS_REQUEST_ERROR) {
          how = Wait::Failed;
          return HttpsError{stage, exchange_->error};
        }
        if (exchange_->completion == wanted) {
          how = Wait::Done;
          return std::nullopt;
        }
      }
      // Looked at only after the completion, so a step that has finished counts as done even if a
      // stop came at the same moment.
      if (stop()) {
        how = Wait::Stopped;
        return std::nullopt;
      }
    }
  }

  bool ServerTrusted() {
    PCCERT_CONTEXT certificate = nullptr;
    DWORD size = sizeof certificate;
    if (!WinHttpQueryOption(request_, WINHTTP_OPTION_SERVER_CERT_CONTEXT, &certificate, &size) || !certificate) {
      return false;
    }
    const bool trusted = IsServerTrusted(certificate, extraRoots_, host_);
    // The query hands over a certificate context that the caller must free, whatever the verdict.
    CertFreeCertificateContext(certificate);
    return trusted;
  }

  Exchange* exchange_;  // see the destructor
  // Borrowed from the client, which must outlive the request. Null means WinHTTP's own
  // verification stands alone and the body may go out with the headers.
  HCERTSTORE extraRoots_;
  std::wstring host_;
  InternetHandle session_;
  InternetHandle connection_;
  HINTERNET request_ = nullptr;
};

// Each call builds its own Request, with its own session and connection, so calls share only the
// agent text and the extra roots, which are set once in the constructor.
class WinHttpClient final : public HttpsClient {
 public:
  explicit WinHttpClient(HttpsClientOptions options) : agent_(WidenUtf8(options.userAgent)) {
    if (!options.extraCaFile.empty()) {
      extraRoots_ = LoadPemCertificates(options.extraCaFile);
      // An unusable CA file is remembered rather than dropped: every later call is then refused
      // before it connects, instead of quietly going on with the system roots alone.
      extraCaUnreadable_ = !extraRoots_;
    }
  }

  HttpsPostResult Post(const HttpsEndpoint& endpoint, std::string_view path, std::span<const HttpHeader> headers,
                       std::string_view body, std::stop_token stop) override {
    HttpsPostResult result;
    if (!IsPlainHost(endpoint.host) || !IsPlainPath(path) ||
        !std::all_of(headers.begin(), headers.end(), IsSafeHeader) || body.size() > MAXDWORD) {
      result.error = HttpsError{HttpsStage::Connect, ERROR_WINHTTP_INVALID_URL};
      return result;
    }
    if (extraCaUnreadable_) {
      result.error = HttpsError{HttpsStage::SendRequest, ERROR_WINHTTP_SECURE_INVALID_CA};
      return result;
    }
    std::wstring headerText;
    for (const auto& header : headers) headerText += WidenAscii(header.name) + L": " + WidenAscii(header.value) + L"\r\n";

    Request request(agent_, extraRoots_.get());
    if (auto error = request.Open(endpoint, L"POST", path)) {
      result.error = error;
      return result;
    }
    Request::Wait how = Request::Wait::Failed;
    auto stopped = [&] { return stop.stop_requested(); };
    if (auto error = request.SendAndReceive(headerText, body, stopped, how)) {
      result.error = error;
      return result;
    }
    // A stop is reported as cancelled in the receive stage, whichever step it interrupted.
    if (how == Request::Wait::Stopped) {
      result.error = HttpsError{HttpsStage::ReceiveResponse, ERROR_WINHTTP_OPERATION_CANCELLED};
      return result;
    }
    // An HTTP status such as 404 or 500 is a result, not an error; "error" is for requests that
    // got no usable response. The response body is not read.
    if (const auto status = request.Status()) {
      result.status = *status;
    } else {
      result.error = HttpsError{HttpsStage::QueryHeaders, GetLastError()};
    }
    return result;
  }

  HttpsGetResult Get(const HttpsEndpoint& endpoint, std::string_view path, HttpsGetSink& sink) override {
    HttpsGetResult result;
    if (!IsPlainHost(endpoint.host) || !IsPlainPath(path)) {
      result.error = HttpsError{HttpsStage::Connect, ERROR_WINHTTP_INVALID_URL};
      return result;
    }
    if (extraCaUnreadable_) {
      result.error = HttpsError{HttpsStage::SendRequest, ERROR_WINHTTP_SECURE_INVALID_CA};
      return result;
    }
    Request request(agent_, extraRoots_.get());
    if (auto error = request.Open(endpoint, L"GET", path)) {
      result.error = error;
      return result;
    }
    Request::Wait how = Request::Wait::Failed;
    auto abort = [&] { return sink.ShouldAbort(); };
    if (auto error = request.SendAndReceive({}, {}, abort, how)) {
      result.error = error;
      return result;
    }
    if (how == Request::Wait::Stopped) {
      result.outcome = HttpsGetOutcome::Aborted;
      return result;
    }
    const auto status = request.Status();
    if (!status) {
      result.error = HttpsError{HttpsStage::QueryHeaders, GetLastError()};
      return result;
    }
    // Called once, before the first OnData and for whatever status came back, so it is up to the
    // sink to tell a 404 page from the wanted content. An unknown length is passed as empty.
    sink.OnResponse(*status, request.ContentLength());

    std::vector<char> buffer(kReadBuffer);
    for (;;) {
      // Await prefers a finished step to a stop, so on a fast connection it might not ask the sink
      // at all. This check asks before each piece.
      if (sink.ShouldAbort()) {
        result.outcome = HttpsGetOutcome::Aborted;
        return result;
      }
      DWORD got = 0;
      if (auto error = request.Read(buffer, got, abort, how)) {
        result.error = error;  // a failed read ends the transfer rather than repeating it
        return result;
      }
      // Must come before the test for 0 bytes: a stopped read also leaves "got" at 0 and would
      // otherwise pass for a complete download.
      if (how == Request::Wait::Stopped) {
        result.outcome = HttpsGetOutcome::Aborted;
        return result;
      }
      if (got == 0) {
        result.outcome = HttpsGetOutcome::Completed;
        return result;
      }
      // The span points into the buffer that the next read overwrites, so a sink that needs the
      // bytes later must copy them.
      if (!sink.OnData(std::span<const char>(buffer.data(), got))) return result;  // Failed, no step error
    }
  }

 private:
  std::wstring agent_;
  Store extraRoots_;
  bool extraCaUnreadable_ = false;
};

}  // namespace

// Creation does not report a bad CA file: the client is returned all the same, and its Post and
// Get give the error.
std::unique_ptr<HttpsClient> CreateHttpsClient(HttpsClientOptions options) {
  return std::make_unique<WinHttpClient>(std::move(options));
}

}  // namespace quor::platform
