/*
 * Performs HTTP and HTTPS GET requests with libcurl on a blocking pool behind an Asio awaitable.
 * get checks the URL and the optional single header, then moves the request into a
 * BlockingTransfer run by run_on_blocking_pool. There Impl::perform borrows a pooled easy handle
 * and sets it up from scratch with the built-in roots and the proxy settings read once at build
 * time. It runs the transfer, wipes header copies, and returns the handle to the pool. A
 * wants_body callback can reject a body by status, and an atomic abort flag, polled through
 * libcurl's progress callback, cancels the transfer. Failures come back as HttpError values that
 * show URLs escaped.
 */
#include "https_client.hpp"

#include <curl/curl.h>
#include <fmt/format.h>
#include <openssl/crypto.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <algorithm>
#include <atomic>
#include <boost/url/parse.hpp>
#include <cstdlib>
#include <exception>
#include <mutex>
#include <stdexcept>
#include <utility>
#include <vector>

#include "blocking_transfer.hpp"
#include "builtin_roots.hpp"

namespace vellumtide::translator {

namespace asio = boost::asio;

namespace {

// Idle easy handles kept per client; each keeps its own cache of open connections.
constexpr std::size_t kMaxIdleHandles = 8;

// A URL as shown in a message: control bytes escaped so the message stays on one line.
std::string shown(std::string_view url) {
  // For example "a\nb" is shown as a\x0ab.
  std::string out;
  out.reserve(url.size());
  for (unsigned char c : url) {
    if (c < 0x20 || c == 0x7f)
      out += fmt::format("\\x{:02x}", c);
    else
      out.push_back(static_cast<char>(c));
  }
  return out;
}

bool is_token_char(unsigned char c) {
  if (c >= '0' && c <= '9') return true;
  // OR-ing 0x20 folds upper-case letters onto lower-case, so both cases pass one range check.
  if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

std::optional<HttpError> check_request(const HttpRequest& request) {
  auto url_error = [&](std::string_view why) {
    return HttpError{HttpError::Kind::Url,
                     fmt::format("invalid URL {}: {}", shown(request.url), why)};
  };
  auto parsed = boost::urls::parse_uri(request.url);
  if (!parsed) {
    // Separates a parsable relative reference such as "/path" from text that is no URL at all,
    // giving each its own message.
    if (boost::urls::parse_relative_ref(request.url))
      return url_error("relative URL without a base");
    return url_error("malformed URL");
  }
  if (parsed->scheme_id() != boost::urls::scheme::http &&
      parsed->scheme_id() != boost::urls::scheme::https)
    return url_error(fmt::format("unsupported scheme {}", shown(parsed->scheme())));
  if (!parsed->has_authority() || parsed->encoded_host().empty()) return url_error("empty host");

  if (request.header) {
    const HttpHeader& h = *request.header;
    bool name_ok = !h.name.empty() && std::all_of(h.name.begin(), h.name.end(), [](char c) {
      return is_token_char(static_cast<unsigned char>(c));
    });
    if (!name_ok)
      return HttpError{HttpError::Kind::Header,
                       fmt::format("invalid header name {}", shown(h.name))};
    // Never echo the value: it may be a credential.
    for (unsigned char c : h.value) {
      // Tab is allowed; other control bytes and DEL are refused, and the message names only the
      // header.
      if ((c < 0x20 && c != '\t') || c == 0x7f)
        return HttpError{HttpError::Kind::Header,
                         fmt::format("invalid value for header {}", h.name)};
    }
  }
  return std::nullopt;
}

// Done once per process: libcurl's global state and a look at what the build can rely on.
void global_setup() {
  static std::once_flag once;
  std::call_once(once, [] {
    if (CURLcode rc = curl_global_init(CURL_GLOBAL_DEFAULT); rc != CURLE_OK)
      throw std::runtime_error(fmt::format("initialising libcurl: {}", curl_easy_strerror(rc)));
    // Missing TLS support fails the client build instead of the first request.
    const curl_version_info_data* info = curl_version_info(CURLVERSION_NOW);
    if (!info || !(info->features & CURL_VERSION_SSL) || !info->ssl_version)
      throw std::runtime_error("libcurl was built without TLS support");

    // Parses the embedded PEM once only to count its certificates; the parsed stack is then freed,
    // and transfers pass libcurl the raw bytes.
    BIO* bio = BIO_new_mem_buf(kBuiltinRootsPem.data(), static_cast<int>(kBuiltinRootsPem.size()));
    if (!bio) throw std::runtime_error("cannot read the built-in root certificates");
    STACK_OF(X509_INFO)* infos = PEM_X509_INFO_read_bio(bio, nullptr, nullptr, nullptr);
    BIO_free(bio);
    int certs = 0;
    if (infos) {
      for (int i = 0; i < sk_X509_INFO_num(infos); ++i)
        if (sk_X509_INFO_value(infos, i)->x509) ++certs;
      sk_X509_INFO_pop_free(infos, X509_INFO_free);
    }
    if (certs == 0)
      throw std::runtime_error("the built-in root certificate set holds no certificate");
  });
}

// Per-transfer write state: decided is set on the first chunk, and skipped is set when wants_body
// rejects the status.
struct BodySink {
  CURL* handle = nullptr;
  const std::function<bool(unsigned)>* wants_body = nullptr;
  std::string body;
  bool decided = false;
  bool skipped = false;
};

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto* sink = static_cast<BodySink*>(user);
  const std::size_t n = size * count;
  if (!sink->decided) {
    sink->decided = true;
    long code = 0;
    curl_easy_getinfo(sink->handle, CURLINFO_RESPONSE_CODE, &code);
    // An empty wants_body function keeps every body.
    if (*sink->wants_body && !(*sink->wants_body)(static_cast<unsigned>(code)))
      sink->skipped = true;
  }
  // libcurl then ends with CURLE_WRITE_ERROR, which perform accepts while skipped is set; an empty
  // chunk returns 1 because 0 would equal n.
  if (sink->skipped) return n == 0 ? 1 : 0;  // any other count than `n` stops the transfer
  sink->body.append(data, n);
  return n;
}

int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  // A non-zero return makes libcurl stop with CURLE_ABORTED_BY_CALLBACK, which perform maps to
  // Cancelled.
  return static_cast<const std::atomic<bool>*>(user)->load() ? 1 : 0;
}

void wipe(std::string& s) {
  // Overwrites the bytes in place; the string keeps its size.
  if (!s.empty()) OPENSSL_cleanse(s.data(), s.size());
}

}  // namespace

// ---------------------------------------------------------------------------------------------

struct HttpsClient::Impl {
  HttpsClientOptions options;
  ProxyEnv proxies;
  std::mutex lock;
  std::vector<CURL*> idle;

  Impl(HttpsClientOptions o, ProxyEnv p) : options(o), proxies(std::move(p)) {}
  ~Impl() {
    for (CURL* h : idle) curl_easy_cleanup(h);
  }

  CURL* take() {
    {
      std::lock_guard<std::mutex> l(lock);
      if (!idle.empty()) {
        CURL* h = idle.back();
        idle.pop_back();
        // The reset clears every option from the previous request while the handle keeps its
        // connection cache.
        curl_easy_reset(h);
        return h;
      }
    }
    // May return null, which perform reports as a Transport error.
    return curl_easy_init();
  }

  void give_back(CURL* h) {
    {
      std::lock_guard<std::mutex> l(lock);
      // Handles beyond the cap are cleaned up, closing their cached connections.
      if (idle.size() < kMaxIdleHandles) {
        idle.push_back(h);
        return;
      }
    }
    curl_easy_cleanup(h);
  }

  HttpResult perform(HttpRequest& request, const std::atomic<bool>& abort);
};

HttpResult HttpsClient::Impl::perform(HttpRequest& request, const std::atomic<bool>& abort) {
  // Checked before taking a handle, so a request cancelled in advance does no work.
  if (abort) return HttpError{HttpError::Kind::Cancelled, "request cancelled"};
  CURL* h = take();
  if (!h)
    return HttpError{
        HttpError::Kind::Transport,
        fmt::format("request to {} failed: cannot create a transfer", shown(request.url))};

  const bool https = request.url.size() >= 6 && (request.url[4] == 's' || request.url[4] == 'S');
  const std::string& proxy = https ? proxies.https : proxies.http;
  // A per-request timeout overrides the client default and bounds the whole transfer, redirects
  // included.
  const long timeout_ms =
      static_cast<long>((request.timeout ? *request.timeout : options.timeout).count());

  // This stack buffer stays registered on the handle until it is cleared before the handle is
  // pooled.
  char errbuf[CURL_ERROR_SIZE] = {};
  BodySink sink;
  sink.handle = h;
  sink.wants_body = &request.wants_body;

  // The caller's header goes first so that nothing of ours can replace it; "accept" replaces the
  // default of libcurl under the same name.
  std::string header_line;
  curl_slist* headers = nullptr;
  if (request.header) {
    header_line = request.header->name + ": " + request.header->value;
    headers = curl_slist_append(headers, header_line.c_str());
  }
  headers = curl_slist_append(headers, "accept: */*");

  // CURL_BLOB_NOCOPY makes libcurl read the PEM bytes in place instead of copying them.
  curl_blob roots{const_cast<char*>(kBuiltinRootsPem.data()), kBuiltinRootsPem.size(),
                  CURL_BLOB_NOCOPY};

  curl_easy_setopt(h, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  // Keeps libcurl from using signals for timeouts, which a multi-threaded caller needs.
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  // Redirects are held to the same two schemes as the first request.
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(h, CURLOPT_MAXREDIRS, options.max_redirects);
  curl_easy_setopt(h, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, timeout_ms);
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
  // Only the built-in roots: the compiled-in bundle path and directory are cleared.
  curl_easy_setopt(h, CURLOPT_CAINFO, nullptr);
  curl_easy_setopt(h, CURLOPT_CAPATH, nullptr);
  curl_easy_setopt(h, CURLOPT_CAINFO_BLOB, &roots);
  curl_easy_setopt(h, CURLOPT_PROXY_CAINFO, nullptr);
  curl_easy_setopt(h, CURLOPT_PROXY_CAPATH, nullptr);
  curl_easy_setopt(h, CURLOPT_PROXY_CAINFO_BLOB, &roots);
  // Always set both, so libcurl never reads the proxy variables itself ("" means direct).
  curl_easy_setopt(h, CURLOPT_PROXY, proxy.c_str());
  curl_easy_setopt(h, CURLOPT_NOPROXY, proxies.no_proxy.c_str());
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &sink);
  // The progress callback, and with it the abort check, runs only while NOPROGRESS is 0.
  curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, on_progress);
  curl_easy_setopt(h, CURLOPT_XFERINFODATA, &abort);

  const CURLcode rc = curl_easy_perform(h);
  long code = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &code);

  // curl_slist_append copied each header line, credential included, so those copies are cleansed
  // before the list is freed.
  for (curl_slist* s = headers; s; s = s->next)
    if (s->data) OPENSSL_cleanse(s->data, std::char_traits<char>::length(s->data));
  curl_slist_free_all(headers);
  if (request.header && request.header->sensitive) wipe(header_line);
  // The handle must not keep a pointer to this stack buffer once it goes back to the pool.
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, nullptr);
  give_back(h);

  // A rejected body is dropped, so the caller sees the status with an empty body.
  if (rc == CURLE_OK || (rc == CURLE_WRITE_ERROR && sink.skipped)) {
    if (sink.skipped) sink.body.clear();
    return HttpResponse{static_cast<unsigned>(code), std::move(sink.body)};
  }
  if (rc == CURLE_ABORTED_BY_CALLBACK)
    return HttpError{HttpError::Kind::Cancelled, "request cancelled"};
  // Prefers libcurl's detailed error text and trims its trailing line break.
  std::string detail = errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(rc));
  while (!detail.empty() && (detail.back() == '\n' || detail.back() == '\r')) detail.pop_back();
  const auto kind = rc == CURLE_URL_MALFORMAT ? HttpError::Kind::Url : HttpError::Kind::Transport;
  return HttpError{kind,
                   fmt::format("request to {} failed: {}", shown(request.url), shown(detail))};
}

// ---------------------------------------------------------------------------------------------

ProxyEnv ProxyEnv::from(const std::function<const char*(const char*)>& getenv) {
  auto read = [&](const char* name) -> std::string {
    const char* v = getenv(name);
    return v ? std::string(v) : std::string();
  };
  auto pick = [&](const char* upper, const char* lower) {
    std::string v = read(upper);
    // A non-empty upper-case variable wins; an empty one falls back to the lower-case name.
    return v.empty() ? read(lower) : v;
  };
  ProxyEnv env;
  const std::string all = pick("ALL_PROXY", "all_proxy");
  // REQUEST_METHOD marks a CGI run, where HTTP_PROXY can come from a request header, so only
  // http_proxy is read.
  const bool cgi = getenv("REQUEST_METHOD") != nullptr;
  env.http = cgi ? read("http_proxy") : pick("HTTP_PROXY", "http_proxy");
  if (env.http.empty()) env.http = all;
  env.https = pick("HTTPS_PROXY", "https_proxy");
  if (env.https.empty()) env.https = all;
  env.no_proxy = pick("NO_PROXY", "no_proxy");
  return env;
}

ProxyEnv ProxyEnv::from_environment() {
  return from([](const char* name) { return static_cast<const char*>(std::getenv(name)); });
}

HttpsClient::HttpsClient(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

std::shared_ptr<HttpsClient> HttpsClient::build(HttpsClientOptions options) {
  try {
    global_setup();
    return std::make_shared<HttpsClient>(
        std::make_shared<Impl>(options, ProxyEnv::from_environment()));
  } catch (...) {
    // Any setup failure is rethrown with this context, and the original stays nested inside.
    std::throw_with_nested(std::runtime_error("building the HTTPS client"));
  }
}

const HttpsClientOptions& HttpsClient::options() const { return impl_->options; }
const ProxyEnv& HttpsClient::proxies() const { return impl_->proxies; }

asio::awaitable<HttpResult> HttpsClient::get(HttpRequest request) const {
  if (auto error = check_request(request)) {
    // The request is dropped here, so its sensitive value is wiped before returning.
    if (request.header && request.header->sensitive) wipe(request.header->value);
    co_return std::move(*error);
  }
  // Copying the shared_ptr keeps Impl alive for the whole transfer even if the client goes away
  // first.
  std::shared_ptr<Impl> impl = impl_;
  // Named, not a temporary: g++ 12 destroys temporaries of a co_await expression twice.
  BlockingTransfer transfer =
      [impl, request = std::move(request)](const std::atomic<bool>& abort) mutable {
        HttpResult result = impl->perform(request, abort);
        // Wipes on the pool thread once perform is done, whatever the outcome.
        if (request.header && request.header->sensitive) wipe(request.header->value);
        return result;
      };
  co_return co_await run_on_blocking_pool(std::move(transfer));
}

// For status 404 the message reads "error status 404 Not Found from" followed by the escaped URL.
std::string error_status_message(std::string_view url, unsigned status) {
  return fmt::format("error status {} from {}", status_text(status), shown(url));
}

}  // namespace vellumtide::translator
