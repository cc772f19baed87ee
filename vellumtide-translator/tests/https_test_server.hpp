// A small HTTP(S) server on loopback for the client-side tests, with certificates made in memory:
// the server certificate is signed by the test CA of the test build (the ca.key beside the
// VELLUMTIDE_EXTRA_ROOTS file), so the built-in roots of a test build trust it. Each connection is
// served on its own thread, one request per connection ("connection: close"). The handler runs on
// that thread; `Response::delay` holds the answer back (cut short when the server stops).
#pragma once

#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace vt_test {

// Path of the test CA compiled into the roots; empty in a build without one.
std::string test_ca_path();

bool have_test_ca();

#define VT_REQUIRE_TEST_CA()                                                               \
  do {                                                                                     \
    if (!::vt_test::have_test_ca())                                                        \
      GTEST_SKIP() << "no test CA compiled in (configure with VELLUMTIDE_EXTRA_ROOTS, as " \
                      "scripts/test does)";                                                \
  } while (0)

struct Request {
  std::string method;
  std::string target;                                        // as sent: path or absolute form
  std::vector<std::pair<std::string, std::string>> headers;  // names lower-cased, values raw

  // The value after "name:" with the single separating space removed, nothing else trimmed.
  std::optional<std::string> header(std::string_view name) const;
  // The value of query key `key` in the target, undecoded.
  std::optional<std::string> query(std::string_view key) const;
  std::string path() const { return target.substr(0, target.find('?')); }
};

struct Response {
  unsigned status = 200;
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
  std::chrono::milliseconds delay{0};
  std::string reason = "X";  // reason phrase on the status line (clients ignore it)

  static Response json(std::string body, unsigned status = 200);
  static Response redirect(std::string location, unsigned status = 302);
};

using Handler = std::function<Response(const Request&)>;

namespace detail {
struct KeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct CertFree {
  void operator()(X509* c) const { X509_free(c); }
};
using Key = std::unique_ptr<EVP_PKEY, KeyFree>;
using Cert = std::unique_ptr<X509, CertFree>;
}  // namespace detail

// A server identity: certificate and key.
struct Identity {
  detail::Cert cert;
  detail::Key key;
};

// A certificate for 127.0.0.1 and localhost signed by the test CA (made once per process).
const Identity& trusted_identity();

// A certificate signed by a CA that nothing trusts; `ca_pem` receives that CA.
Identity untrusted_identity(std::string* ca_pem = nullptr);

class Server {
 public:
  enum class Tls { On, Off };

  // Listens on 127.0.0.1 with an ephemeral port. With TLS on and no identity, the trusted one.
  explicit Server(Handler handler, Tls tls = Tls::On, const Identity* identity = nullptr);
  ~Server();

  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  std::uint16_t port() const { return port_; }
  std::string host() const { return "127.0.0.1:" + std::to_string(port_); }
  std::string url(std::string_view path) const {
    return std::string(ctx_ ? "https://" : "http://") + host() + std::string(path);
  }

  std::vector<Request> requests() const;
  std::size_t request_count() const;

  void stop();

 private:
  void accept_loop();
  // Reads up to the end of the request head; returns false on EOF or error.
  bool read_head(int fd, SSL* ssl, std::string& head);
  void write_all(int fd, SSL* ssl, const std::string& data);
  void serve(int fd);
  void finish(int fd, SSL* ssl);
  static Request parse(const std::string& head);

  Handler handler_;
  SSL_CTX* ctx_ = nullptr;
  int listen_fd_ = -1;
  std::uint16_t port_ = 0;
  std::thread acceptor_;
  mutable std::mutex lock_;
  std::condition_variable wake_;
  bool stopping_ = false;
  std::vector<int> open_fds_;
  std::vector<std::thread> workers_;
  std::vector<Request> requests_;
};

// A port on 127.0.0.1 where nothing listens (bound, then closed).
std::uint16_t closed_port();

}  // namespace vt_test
