// A small HTTPS client for whole-body GET requests: the NodeInfo probe and the gap fill.
//
// Each request runs through libcurl on a process-wide blocking pool; the awaiting coroutine
// resumes on its own executor when the transfer ends. A cancelled wait aborts the transfer, and
// when the io_context that awaits a request is destroyed the transfer is aborted and its waiter
// destroyed with the other pending work. HTTP/1.1 (plain HTTP for an http URL), at most
// `max_redirects` redirects, the header "accept: */*" and no user agent or content encoding.
// Server certificates are verified against the built-in roots (kBuiltinRootsPem) only. Proxies
// come from the environment, read once when the client is built.
//
// A client may be used by many coroutines at once; it keeps idle connections for reuse.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "http_status_text.hpp"
#include "vellumtide/core/model.hpp"

namespace vellumtide::translator {

struct HttpsClientOptions {
  // Total time of one request, from the start of the connection to the last byte of the body.
  std::chrono::milliseconds timeout{10000};
  // Redirects followed in a row; one more ends the request with an error.
  long max_redirects = 10;
};

// The proxies of a client, read from the environment once. Upper case wins over lower case, an
// empty value counts as unset; a scheme's own variable wins over ALL_PROXY. HTTP_PROXY is not
// read when REQUEST_METHOD is set (a CGI environment, where a request header can set it).
struct ProxyEnv {
  std::string http;      // proxy for http URLs (HTTP_PROXY, ALL_PROXY); empty = direct
  std::string https;     // proxy for https URLs (HTTPS_PROXY, ALL_PROXY); empty = direct
  std::string no_proxy;  // NO_PROXY: hosts, domains and networks reached directly

  static ProxyEnv from_environment();
  // The same from `getenv` (tests).
  static ProxyEnv from(const std::function<const char*(const char*)>& getenv);
};

struct HttpHeader {
  std::string name{};
  std::string value{};
  bool sensitive = false;  // wiped from the client's copies once the request is done
};

struct HttpRequest {
  std::string url{};                                   // absolute http or https URL with a host
  std::optional<HttpHeader> header{};                  // one extra header; never shown anywhere
  std::optional<std::chrono::milliseconds> timeout{};  // replaces the client's time limit
  // Final statuses whose body is read; for the others the transfer ends after the headers and
  // the response has an empty body. Empty: every status.
  std::function<bool(unsigned)> wants_body{};
};

struct HttpResponse {
  unsigned status = 0;  // final status after redirects
  std::string body;
};

struct HttpError {
  enum class Kind : std::uint8_t {
    Url,        // not an absolute http(s) URL with a host; nothing was sent
    Header,     // header name or value not allowed in HTTP; nothing was sent
    Transport,  // resolution, connection, TLS, time limit, redirects, reading
    Cancelled,  // the wait was cancelled or its runtime shut down
  };
  Kind kind;
  std::string message;  // one line; never holds a header value
};

using HttpResult = core::Result<HttpResponse, HttpError>;

class HttpsClient {
 public:
  // Builds a client (libcurl set-up, the built-in roots, the proxies of the environment).
  // Throws std::runtime_error "building the HTTPS client" with the cause nested.
  static std::shared_ptr<HttpsClient> build(HttpsClientOptions options = {});

  // One GET request. Never throws for request failures; they come back as HttpError.
  boost::asio::awaitable<HttpResult> get(HttpRequest request) const;

  const HttpsClientOptions& options() const;
  const ProxyEnv& proxies() const;

  struct Impl;
  explicit HttpsClient(std::shared_ptr<Impl> impl);  // use build

 private:
  std::shared_ptr<Impl> impl_;
};

// The client's message for a response with an error status: names the URL and the status.
std::string error_status_message(std::string_view url, unsigned status);

}  // namespace vellumtide::translator
