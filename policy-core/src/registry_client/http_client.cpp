/*
 * Performs HTTP requests through libcurl and returns either the answer or an error text. A builder
 * collects headers, a time limit and a body cap, and build() copies them into a client once
 * libcurl's process-wide set-up has succeeded. send() then makes one loop pass per hop, each with
 * a new handle, header list and response, while the method, body and URL carry over and change as
 * redirects require. Statuses such as 404 or 500 come back as responses, so callers test the
 * status themselves.
 */
#include "registry_client/http_client.h"

#include <curl/curl.h>

#include <memory>
#include <mutex>

#include <fmt/format.h>

#include "registry_client/defaults.h"

namespace tarn::policy {
namespace {

constexpr int kMaxRedirects = 10;
constexpr std::chrono::seconds kRequestTimeout{30};

// The static local makes curl_global_init run once, even when several threads arrive together. Its
// result is kept, so a failed set-up is not tried again.
bool curl_ready() {
  static const bool ok = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
  return ok;
}

struct CurlDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
using CurlHandle = std::unique_ptr<CURL, CurlDeleter>;
using HeaderList = std::unique_ptr<curl_slist, CurlDeleter>;
using UrlHandle = std::unique_ptr<CURLU, CurlDeleter>;

// Lives for one hop: body points at that hop's response, and limit is the largest size in bytes
// that is still accepted.
struct BodySink {
  std::string* body;
  std::size_t limit;
  bool overflow = false;
};

// libcurl calls this for each chunk received. The size is checked before appending, so the body
// never grows past the limit: with a limit of 100 and 90 bytes held, a chunk of 10 is kept and a
// chunk of 11 is refused.
std::size_t write_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto* sink = static_cast<BodySink*>(user);
  const std::size_t n = size * count;
  if (sink->body->size() + n > sink->limit) {
    sink->overflow = true;
    return 0;  // makes the transfer fail
  }
  sink->body->append(data, n);
  return n;
}

// scheme://host:port of a URL, the port made explicit; nothing when it does not parse.
std::optional<std::string> origin_of(const std::string& url) {
  UrlHandle u(curl_url());
  if (!u || curl_url_set(u.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) {
    return std::nullopt;
  }
  std::string parts[3];
  const CURLUPart which[3] = {CURLUPART_SCHEME, CURLUPART_HOST, CURLUPART_PORT};
  for (int i = 0; i < 3; ++i) {
    char* part = nullptr;
    if (curl_url_get(u.get(), which[i], &part, i == 2 ? CURLU_DEFAULT_PORT : 0) != CURLUE_OK) {
      return std::nullopt;
    }
    parts[i] = part;
    // curl_url_get hands over a string that the caller must release, so it is copied into parts
    // first.
    curl_free(part);
  }
  for (char& c : parts[0]) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  for (char& c : parts[1]) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return parts[0] + "://" + parts[1] + ":" + parts[2];
}

// The error buffer stays empty when libcurl has no detail to add; then the general text for the
// code stands alone.
std::string transfer_error(CURLcode code, const char* detail) {
  if (detail != nullptr && *detail != '\0') {
    return fmt::format("{}: {}", curl_easy_strerror(code), detail);
  }
  return curl_easy_strerror(code);
}

}  // namespace

HeaderMap default_headers() { return {{"X-Tarn-Version", std::string(kRegistryProtocolVersion)}}; }

// Replaces the whole list, so headers set earlier on this builder are dropped, not merged.
HttpClientBuilder& HttpClientBuilder::default_headers(HeaderMap headers) {
  headers_ = std::move(headers);
  return *this;
}

HttpClientBuilder& HttpClientBuilder::timeout(std::chrono::milliseconds timeout) {
  timeout_ = timeout;
  return *this;
}

HttpClientBuilder& HttpClientBuilder::max_body_bytes(std::size_t bytes) {
  max_body_bytes_ = bytes;
  return *this;
}

// The set-up check comes first because the client's handles rely on it. The settings are copied,
// so later changes to the builder do not reach the client. A client made without a builder has a
// cap of 0 and would refuse any body that is not empty.
tl::expected<HttpClient, std::string> HttpClientBuilder::build() const {
  if (!curl_ready()) return tl::unexpected(std::string("failed to build HTTP client"));
  HttpClient client;
  client.headers_ = headers_;
  client.timeout_ = timeout_;
  client.max_body_bytes_ = max_body_bytes_;
  return client;
}

HttpClientBuilder http_client_builder() {
  HttpClientBuilder builder;
  builder.default_headers(default_headers());
  return builder;
}

tl::expected<HttpClient, std::string> http_client() {
  return http_client_builder().timeout(kRequestTimeout).build();
}

tl::expected<HttpResponse, std::string> HttpClient::get(std::string url) const {
  HttpRequest request;
  request.url = std::move(url);
  return send(request);
}

tl::expected<HttpResponse, std::string> HttpClient::send(const HttpRequest& request) const {
  const bool limited = timeout_.has_value();
  // One deadline is fixed before the first hop, so redirects share the time limit. Without a limit
  // the value is computed but not read.
  const auto deadline =
      std::chrono::steady_clock::now() + timeout_.value_or(std::chrono::milliseconds(0));
  // Taken from the original URL and not updated in the loop, so a chain that leaves the origin and
  // later returns to it gets the token again on the return.
  const std::optional<std::string> token_origin = origin_of(request.url);
  std::string method = request.method;
  std::optional<std::string> body = request.body;
  std::string url = request.url;

  for (int redirects = 0;; ++redirects) {
    CurlHandle curl(curl_easy_init());
    if (!curl) return tl::unexpected(std::string("failed to build HTTP client"));
    char error[CURL_ERROR_SIZE] = {};
    HttpResponse response;
    BodySink sink{&response.body, max_body_bytes_};

    HeaderList headers;
    auto add_header = [&](const std::string& line) {
      // curl_slist_append returns the head of the list, which is the old pointer unless the list
      // was empty. Ownership is released before the reset, because otherwise the reset would free
      // the list it is about to hold.
      curl_slist* next = curl_slist_append(headers.get(), line.c_str());
      if (next != nullptr) {
        (void)headers.release();
        headers.reset(next);
      }
    };
    for (const auto& [name, value] : headers_) add_header(name + ": " + value);
    for (const auto& [name, value] : request.headers) add_header(name + ": " + value);
    // The token goes only where the request was addressed; a redirect elsewhere, or down to
    // plain HTTP, does not carry it.
    if (request.bearer_token && token_origin && origin_of(url) == token_origin) {
      add_header("Authorization: Bearer " + *request.bearer_token);
    }
    if (body && !request.content_type.empty()) add_header("Content-Type: " + request.content_type);
    // A header name with no value tells libcurl to leave out the Expect header it may add itself,
    // which would make an upload wait for a 100 answer.
    add_header("Expect:");

    CURL* c = curl.get();
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, error);
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
    // Redirects are handled by this loop, so that the token, the method and the target's scheme
    // are decided again for each hop.
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, write_body);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &sink);
    if (method == "GET") {
      curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
    } else {
      curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, method.c_str());
    }
    if (body) {
      curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body->size()));
      // libcurl keeps only this pointer, so body must stay unchanged until the transfer ends. The
      // size is set explicitly, which lets the body hold zero bytes.
      curl_easy_setopt(c, CURLOPT_POSTFIELDS, body->data());
    }
    if (limited) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      // Zero must not reach libcurl, which takes it to mean no time limit. With a limit of 30000
      // ms and 12000 ms used by earlier hops, 18000 ms are left for this one.
      if (left.count() <= 0) {
        return tl::unexpected(
            fmt::format("operation timed out after {} milliseconds", timeout_->count()));
      }
      curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(left.count()));
    }

    const CURLcode rc = curl_easy_perform(c);
    // Tested before rc, because a refused chunk also makes the transfer fail and would otherwise
    // be reported as a general write error.
    if (sink.overflow) {
      return tl::unexpected(fmt::format("response body is larger than {} bytes", max_body_bytes_));
    }
    if (rc != CURLE_OK) return tl::unexpected(transfer_error(rc, error));
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &response.status);

    const bool redirect = response.status == 301 || response.status == 302 ||
                          response.status == 303 || response.status == 307 ||
                          response.status == 308;
    char* location = nullptr;
    // libcurl gives the target as an absolute URL, or null when there is no Location header; in
    // that case the redirect answer itself is returned.
    if (!redirect || curl_easy_getinfo(c, CURLINFO_REDIRECT_URL, &location) != CURLE_OK ||
        location == nullptr) {
      return response;
    }
    // The counter starts at 0, so ten redirects are followed and the eleventh redirect answer
    // fails.
    if (redirects >= kMaxRedirects) {
      return tl::unexpected(fmt::format("too many redirects (more than {})", kMaxRedirects));
    }
    // The copy is needed because location belongs to the handle, which is destroyed at the end of
    // this pass.
    std::string next(location);
    if (!next.starts_with("http://") && !next.starts_with("https://")) {
      return tl::unexpected(std::string("redirect to a URL that is not http or https refused"));
    }
    url = std::move(next);
    // A 303 turns any method into GET, while 301 and 302 do so only for POST. The body goes too,
    // and with it the Content-Type header. A PUT answered with 302, or a POST answered with 307,
    // is sent again unchanged.
    if (response.status == 303 ||
        ((response.status == 301 || response.status == 302) && method == "POST")) {
      method = "GET";
      body.reset();
    }
  }
}

std::string status_text(long status) {
  const char* reason = nullptr;
  switch (status) {
    case 100:
      reason = "Continue";
      break;
    case 101:
      reason = "Switching Protocols";
      break;
    case 200:
      reason = "OK";
      break;
    case 201:
      reason = "Created";
      break;
    case 202:
      reason = "Accepted";
      break;
    case 204:
      reason = "No Content";
      break;
    case 301:
      reason = "Moved Permanently";
      break;
    case 302:
      reason = "Found";
      break;
    case 303:
      reason = "See Other";
      break;
    case 304:
      reason = "Not Modified";
      break;
    case 307:
      reason = "Temporary Redirect";
      break;
    case 308:
      reason = "Permanent Redirect";
      break;
    case 400:
      reason = "Bad Request";
      break;
    case 401:
      reason = "Unauthorized";
      break;
    case 403:
      reason = "Forbidden";
      break;
    case 404:
      reason = "Not Found";
      break;
    case 405:
      reason = "Method Not Allowed";
      break;
    case 406:
      reason = "Not Acceptable";
      break;
    case 408:
      reason = "Request Timeout";
      break;
    case 409:
      reason = "Conflict";
      break;
    case 410:
      reason = "Gone";
      break;
    case 411:
      reason = "Length Required";
      break;
    case 413:
      reason = "Payload Too Large";
      break;
    case 415:
      reason = "Unsupported Media Type";
      break;
    case 422:
      reason = "Unprocessable Entity";
      break;
    case 429:
      reason = "Too Many Requests";
      break;
    case 500:
      reason = "Internal Server Error";
      break;
    case 501:
      reason = "Not Implemented";
      break;
    case 502:
      reason = "Bad Gateway";
      break;
    case 503:
      reason = "Service Unavailable";
      break;
    case 504:
      reason = "Gateway Timeout";
      break;
    default:
      break;
  }
  // A code missing from the switch gives just its number: 418 becomes "418".
  if (reason == nullptr) return std::to_string(status);
  return fmt::format("{} {}", status, reason);
}

}  // namespace tarn::policy
