// The HTTP exchange through libcurl.
#include <curl/curl.h>

#include <memory>

#include "cardctl/cardctl.h"
#include "decode/decode.h"

namespace cardsrv::cardctl {
namespace {

// Cap on the collected reply, 64 MiB (64 << 20). Collect checks each chunk against it before
// appending.
constexpr std::size_t kMaxReplyBytes = std::size_t{64} << 20;

// Lets unique_ptr free the easy handle with curl_easy_cleanup on every exit from Post, throws
// included.
struct EasyDeleter {
  void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
struct ListDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

// Filled by Collect through CURLOPT_WRITEDATA. too_large lets Post tell a cap overrun apart from
// other transfer failures.
struct Sink {
  std::string body;
  bool too_large = false;
};

std::size_t Collect(char* data, std::size_t size, std::size_t count, void* user) {
  auto* sink = static_cast<Sink*>(user);
  const std::size_t bytes = size * count;
  // A chunk is refused whole, so body never passes the cap. Example: with 10 bytes of room left, a
  // 16-byte chunk sets too_large and appends nothing.
  if (sink->body.size() + bytes > kMaxReplyBytes) {
    sink->too_large = true;
    return 0;  // ends the transfer with CURLE_WRITE_ERROR
  }
  sink->body.append(data, bytes);
  return bytes;
}

class CurlTransport final : public Transport {
 public:
  HttpReply Post(const std::string& url, std::string_view body) override {
    std::unique_ptr<CURL, EasyDeleter> curl(curl_easy_init());
    if (!curl) {
      throw ConnectionError("cannot start an HTTP exchange");
    }
    // "Expect:" keeps curl from waiting for a 100 Continue the server never sends.
    std::unique_ptr<curl_slist, ListDeleter> headers(
        curl_slist_append(nullptr, "Content-Type: text/xml"));
    // If appending "Expect:" fails, the whole list is freed, and Post throws below rather than
    // sending without that header.
    if (headers) {
      curl_slist* const more = curl_slist_append(headers.get(), "Expect:");
      if (more == nullptr) {
        headers.reset();
      }
    }
    if (!headers) {
      throw ConnectionError("out of memory");
    }
    Sink sink;
    char error[CURL_ERROR_SIZE] = {};
    CURL* const h = curl.get();
    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_POST, 1L);
    // libcurl reads the body from this pointer during the transfer, so the caller's data must stay
    // valid until Post returns.
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.data());
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &Collect);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &sink);
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error);
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(connect_.count()));
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(total_.count()));
    const CURLcode result = curl_easy_perform(h);
    // Checked before result, because a refused chunk also makes curl_easy_perform fail. This way
    // the size error wins over a generic connection error.
    if (sink.too_large) {
      throw decode::ReplyError("the reply is larger than 64 MiB");
    }
    if (result != CURLE_OK) {
      // Uses the error buffer's detail when curl filled it, else the generic text for the code.
      throw ConnectionError(std::string("cannot reach ") + url + ": " +
                            (error[0] != '\0' ? error : curl_easy_strerror(result)));
    }
    HttpReply reply;
    // Any HTTP status is returned, not thrown. The caller judges reply.status.
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &reply.status);
    reply.body = std::move(sink.body);
    return reply;
  }

  // Each Post reads these when setting its options, so new values apply from the next call.
  void SetTimeouts(std::chrono::milliseconds total, std::chrono::milliseconds connect) override {
    total_ = total;
    connect_ = connect;
  }

 private:
  std::chrono::milliseconds total_ = kDefaultTimeout;
  std::chrono::milliseconds connect_ = kDefaultConnectTimeout;
};

}  // namespace

std::unique_ptr<Transport> MakeCurlTransport() {
  return std::make_unique<CurlTransport>();
}

}  // namespace cardsrv::cardctl
