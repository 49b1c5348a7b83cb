#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <tl/expected.hpp>

namespace tarn::policy {

using HeaderMap = std::vector<std::pair<std::string, std::string>>;

// The headers of every registry request: "X-Tarn-Version: 0.1.0".
HeaderMap default_headers();

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  HeaderMap headers;
  // Sent as "Authorization: Bearer {token}" to the origin of `url` only: a redirect to another
  // scheme, host or port goes on without it. Never logged or put into an error text.
  std::optional<std::string> bearer_token;
  std::optional<std::string> body;
  std::string content_type;
};

struct HttpResponse {
  long status = 0;
  std::string body;
};

// A blocking HTTP/1.1 client: proxies from the environment, TLS checked against the system's
// certificates, up to 10 redirects followed (http and https only), one time limit for the whole
// request including its redirects, and a cap on the size of an answer's body.
class HttpClient {
 public:
  // The answer to the request, or the transport's error text (time-out, connection, TLS,
  // oversized body, too many redirects).
  tl::expected<HttpResponse, std::string> send(const HttpRequest& request) const;
  tl::expected<HttpResponse, std::string> get(std::string url) const;

 private:
  friend class HttpClientBuilder;
  HeaderMap headers_;
  std::optional<std::chrono::milliseconds> timeout_;
  std::size_t max_body_bytes_ = 0;
};

class HttpClientBuilder {
 public:
  HttpClientBuilder& default_headers(HeaderMap headers);
  HttpClientBuilder& timeout(std::chrono::milliseconds timeout);
  HttpClientBuilder& max_body_bytes(std::size_t bytes);
  // Fails with "failed to build HTTP client" when the transport cannot be initialised.
  tl::expected<HttpClient, std::string> build() const;

 private:
  HeaderMap headers_;
  std::optional<std::chrono::milliseconds> timeout_;
  std::size_t max_body_bytes_ = kDefaultMaxBodyBytes;

 public:
  static constexpr std::size_t kDefaultMaxBodyBytes = 16u << 20;
};

// A builder with the default headers installed and no time limit.
HttpClientBuilder http_client_builder();
// A client with the default headers and a time limit of 30 seconds per request.
tl::expected<HttpClient, std::string> http_client();

// "404 Not Found": the code and its standard reason phrase (the code alone when it has none).
std::string status_text(long status);

inline bool is_success(long status) { return status >= 200 && status <= 299; }

}  // namespace tarn::policy
