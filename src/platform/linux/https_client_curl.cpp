/*
 * Performs blocking HTTPS requests through libcurl, with a fresh easy handle for each call. Post
 * and Get check their input, let Configure set the options they share, run the transfer and turn
 * curl's result into theirs. A Transfer on the caller's stack links them to the callbacks: OnBody
 * hands data to the sink, and both OnBody and OnProgress ask whether to stop. Its flags later tell
 * a stop or a refusing sink from a network failure, which curl's code alone would not. Curl's
 * global set-up has to run before the first handle is made, so the client's constructor sees to
 * it.
 */
#include <curl/curl.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <algorithm>
#include <csignal>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>

#include "platform/https_client.h"

namespace quor::platform {
namespace {

// Lets every return path of Post and Get free the handle; unique_ptr doesn't call the deleter for
// null.
struct CurlDeleter {
  void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
struct SlistDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using CurlHandle = std::unique_ptr<CURL, CurlDeleter>;
using HeaderList = std::unique_ptr<curl_slist, SlistDeleter>;

// Host names and IPv4 addresses only: nothing that could change which URL is built.
bool IsPlainHost(std::string_view host) {
  // Refusing ':', '/', '@', '?' and '#' keeps the text from adding a port, path or user part to
  // the URL. IPv6 literals fail for the same reason.
  return !host.empty() && std::all_of(host.begin(), host.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           c == '.' || c == '-' || c == '_';
  });
}

// A path and query in plain printable ASCII starting with "/".
bool IsPlainPath(std::string_view path) {
  // Spaces and bytes outside ASCII fail, so callers must percent-encode them first.
  return path.starts_with('/') && std::all_of(path.begin(), path.end(), [](char c) {
    return c > 0x20 && c < 0x7f;
  });
}

// Header names are tokens; values may not break the line.
bool IsSafeHeader(const HttpHeader& header) {
  // A colon in the name would move the point where the value starts.
  const bool nameOk = !header.name.empty() &&
                      std::all_of(header.name.begin(), header.name.end(), [](char c) {
                        return c > 0x20 && c < 0x7f && c != ':';
                      });
  // CR or LF would start another header line, and a NUL would cut the text short where it is
  // passed on as a C string.
  const bool valueOk = std::none_of(header.value.begin(), header.value.end(),
                                    [](char c) { return c == '\r' || c == '\n' || c == '\0'; });
  return nameOk && valueOk;
}

// Curl calls this with the TLS context it has prepared for the connection. The file's certificates
// are added to the context's store, so the usual roots stay in use. The store still belongs to the
// context and is not freed here. A result other than CURLE_OK fails the transfer.
CURLcode AddExtraCa(CURL*, void* sslContext, void* userData) {
  const auto* file = static_cast<const std::string*>(userData);
  X509_STORE* store = SSL_CTX_get_cert_store(static_cast<SSL_CTX*>(sslContext));
  if (store == nullptr || X509_STORE_load_file(store, file->c_str()) != 1) {
    return CURLE_SSL_CACERT_BADFILE;
  }
  return CURLE_OK;
}

// Whatever the transfer learnt along the way, shared with the callbacks.
struct Transfer {
  // Filled by Post only; in Get it stays without a stop source and never reports a request.
  std::stop_token stop;
  // Null for Post, which makes OnBody discard the body and AnnounceResponse do nothing.
  HttpsGetSink* sink = nullptr;
  // Borrowed from the CurlHandle of the running call.
  CURL* handle = nullptr;
  bool responseAnnounced = false;
  // Kept apart from aborted: Get reports Aborted for a stop, but not for a sink that turned data
  // down.
  bool sinkRefused = false;
  bool aborted = false;

  // Runs at most once, before the first data or, for an empty body, after the transfer. By then
  // the headers are in, so status and length can be asked for.
  void AnnounceResponse() {
    if (responseAnnounced || sink == nullptr) return;
    responseAnnounced = true;
    long status = 0;
    curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &status);
    // Curl reports -1 for an unknown length, as with a chunked response. The sink then gets
    // nullopt, while a real length of 0 is passed on as 0.
    curl_off_t length = -1;
    curl_easy_getinfo(handle, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
    sink->OnResponse(static_cast<int>(status),
                     length >= 0 ? std::optional<std::uint64_t>(static_cast<std::uint64_t>(length))
                                 : std::nullopt);
  }

  // Records the reason before the callback ends the transfer, because Get can't learn it from
  // curl's code.
  bool ShouldStop() {
    if (stop.stop_requested() || (sink != nullptr && sink->ShouldAbort())) {
      aborted = true;
      return true;
    }
    return false;
  }
};

size_t OnBody(char* data, size_t size, size_t count, void* userData) {
  auto* transfer = static_cast<Transfer*>(userData);
  const size_t bytes = size * count;
  if (transfer->sink == nullptr) return bytes;  // POST: the body is not read
  // Checked before the announcement, so a sink that already wants to stop is not given a response
  // first.
  if (transfer->ShouldStop()) return CURL_WRITEFUNC_ERROR;
  transfer->AnnounceResponse();
  if (!transfer->sink->OnData(std::span<const char>(data, bytes))) {
    transfer->sinkRefused = true;
    return CURL_WRITEFUNC_ERROR;
  }
  return bytes;
}

// Curl also calls this while no data flows, so a stop is noticed during connecting or waiting. A
// non-zero result ends the transfer.
int OnProgress(void* userData, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<Transfer*>(userData)->ShouldStop() ? 1 : 0;
}

// Clients may be created on several threads; call_once makes the later ones wait until the set-up
// is done. Ignoring SIGPIPE applies to the whole process.
void InitialiseCurlOnce() {
  static std::once_flag once;
  std::call_once(once, [] {
    curl_global_init(CURL_GLOBAL_DEFAULT);
    // With CURLOPT_NOSIGNAL a peer closing mid-write raises SIGPIPE, which would end the
    // whole program; a failed write is reported as an error instead.
    std::signal(SIGPIPE, SIG_IGN);
  });
}

// Names the step a failed exchange stopped in, the way the Windows port reports it.
HttpsError ClassifyFailure(CURL* handle, CURLcode code) {
  const auto number = static_cast<std::uint32_t>(code);
  switch (code) {
    case CURLE_URL_MALFORMAT:
    case CURLE_UNSUPPORTED_PROTOCOL:
      return {HttpsStage::Connect, number};
    default:
      break;
  }
  // The status stays 0 until a response arrives. A connection lost after a 200 is therefore
  // ReadData; with no status, the bytes sent decide between ReceiveResponse and SendRequest.
  long status = 0;
  curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &status);
  if (status != 0) return {HttpsStage::ReadData, number};
  long requestSize = 0;
  curl_easy_getinfo(handle, CURLINFO_REQUEST_SIZE, &requestSize);
  return {requestSize > 0 ? HttpsStage::ReceiveResponse : HttpsStage::SendRequest, number};
}

class CurlHttpsClient final : public HttpsClient {
 public:
  explicit CurlHttpsClient(HttpsClientOptions options)
      : options_(std::move(options)), extraCa_(options_.extraCaFile.string()) {
    InitialiseCurlOnce();
  }

  // Blocks until the exchange ends. Input that fails the checks is reported as a Connect error
  // before any handle exists.
  HttpsPostResult Post(const HttpsEndpoint& endpoint, std::string_view path,
                       std::span<const HttpHeader> headers, std::string_view body,
                       std::stop_token stop) override {
    HttpsPostResult result;
    if (!IsPlainHost(endpoint.host) || !IsPlainPath(path) ||
        !std::all_of(headers.begin(), headers.end(), IsSafeHeader)) {
      result.error = HttpsError{HttpsStage::Connect, CURLE_URL_MALFORMAT};
      return result;
    }
    CurlHandle handle(curl_easy_init());
    if (!handle) {
      result.error = HttpsError{HttpsStage::Open, CURLE_FAILED_INIT};
      return result;
    }
    Transfer transfer;
    transfer.stop = std::move(stop);
    transfer.handle = handle.get();
    Configure(handle.get(), endpoint, path, transfer);

    HeaderList list;
    for (const auto& header : headers) {
      // The append copies the text, so the temporary string may go. It returns the list's head,
      // which is why ownership is released and taken back each time.
      list.reset(curl_slist_append(list.release(), (header.name + ": " + header.value).c_str()));
    }
    // Send at once rather than waiting for a "100 Continue" some servers never send.
    list.reset(curl_slist_append(list.release(), "Expect:"));
    // Curl keeps only the pointer, so the list must live until the transfer is over.
    curl_easy_setopt(handle.get(), CURLOPT_HTTPHEADER, list.get());
    curl_easy_setopt(handle.get(), CURLOPT_POST, 1L);
    // The body isn't copied either, and a string_view need not end in NUL, hence the explicit
    // size.
    curl_easy_setopt(handle.get(), CURLOPT_POSTFIELDS, body.data());
    curl_easy_setopt(handle.get(), CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));

    const CURLcode code = curl_easy_perform(handle.get());
    long status = 0;
    curl_easy_getinfo(handle.get(), CURLINFO_RESPONSE_CODE, &status);
    // Once a status has arrived it is the result, even if the connection broke or a stop came
    // afterwards.
    if (code != CURLE_OK && status == 0) {
      result.error = ClassifyFailure(handle.get(), code);
      return result;
    }
    result.status = static_cast<int>(status);
    return result;
  }

  // Takes no stop token: the sink's ShouldAbort is the way to cancel.
  HttpsGetResult Get(const HttpsEndpoint& endpoint, std::string_view path,
                     HttpsGetSink& sink) override {
    HttpsGetResult result;
    if (!IsPlainHost(endpoint.host) || !IsPlainPath(path)) {
      result.error = HttpsError{HttpsStage::Connect, CURLE_URL_MALFORMAT};
      return result;
    }
    CurlHandle handle(curl_easy_init());
    if (!handle) {
      result.error = HttpsError{HttpsStage::Open, CURLE_FAILED_INIT};
      return result;
    }
    Transfer transfer;
    transfer.sink = &sink;
    transfer.handle = handle.get();
    Configure(handle.get(), endpoint, path, transfer);
    curl_easy_setopt(handle.get(), CURLOPT_HTTPGET, 1L);

    const CURLcode code = curl_easy_perform(handle.get());
    // A 404 completes too, since curl isn't told to fail on HTTP errors; the sink sees the status.
    if (code == CURLE_OK) {
      transfer.AnnounceResponse();  // an empty body never reached OnBody
      result.outcome = HttpsGetOutcome::Completed;
    } else if (transfer.aborted) {
      result.outcome = HttpsGetOutcome::Aborted;
    } else if (!transfer.sinkRefused) {
      // When the sink refused data, no error is set and the outcome keeps its initial value.
      result.error = ClassifyFailure(handle.get(), code);
    }
    return result;
  }

 private:
  // Expects host and path to have passed their checks. The transfer and this client must outlive
  // the perform call, because curl keeps pointers to both.
  void Configure(CURL* handle, const HttpsEndpoint& endpoint, std::string_view path,
                 Transfer& transfer) {
    const std::string url =
        "https://" + endpoint.host + ":" + std::to_string(endpoint.port) + std::string(path);
    curl_easy_setopt(handle, CURLOPT_URL, url.c_str());
    curl_easy_setopt(handle, CURLOPT_PROTOCOLS_STR, "https");
    // A redirect to plain http fails instead of being followed.
    curl_easy_setopt(handle, CURLOPT_REDIR_PROTOCOLS_STR, "https");
    curl_easy_setopt(handle, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(handle, CURLOPT_MAXREDIRS, 10L);
    curl_easy_setopt(handle, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(handle, CURLOPT_SSL_VERIFYHOST, 2L);
    // This is the lowest version accepted; newer ones may still be negotiated.
    curl_easy_setopt(handle, CURLOPT_SSLVERSION, CURL_SSLVERSION_TLSv1_2);
    if (!extraCa_.empty()) {
      curl_easy_setopt(handle, CURLOPT_SSL_CTX_FUNCTION, AddExtraCa);
      curl_easy_setopt(handle, CURLOPT_SSL_CTX_DATA, &extraCa_);
    }
    curl_easy_setopt(handle, CURLOPT_USERAGENT, options_.userAgent.c_str());
    curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
    // The usual desktop time-outs: 60 s to connect, 30 s without a byte.
    curl_easy_setopt(handle, CURLOPT_CONNECTTIMEOUT, 60L);
    // Together these end a transfer that stays below 1 byte a second for 30 s. A long download
    // that keeps moving has no overall limit.
    curl_easy_setopt(handle, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(handle, CURLOPT_LOW_SPEED_TIME, 30L);
    curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, OnBody);
    curl_easy_setopt(handle, CURLOPT_WRITEDATA, &transfer);
    // Progress calls are off by default; without this OnProgress would never run.
    curl_easy_setopt(handle, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(handle, CURLOPT_XFERINFOFUNCTION, OnProgress);
    curl_easy_setopt(handle, CURLOPT_XFERINFODATA, &transfer);
  }

  // Must stay declared before extraCa_, which is initialised from it.
  HttpsClientOptions options_;
  std::string extraCa_;
};

}  // namespace

std::unique_ptr<HttpsClient> CreateHttpsClient(HttpsClientOptions options) {
  return std::make_unique<CurlHttpsClient>(std::move(options));
}

}  // namespace quor::platform
