/*
 * Makes certificates in memory with OpenSSL and runs the loopback server's threads.
 * trusted_identity signs a localhost leaf with the CA and key found beside test_ca_path, while
 * untrusted_identity makes its own CA for each call. The acceptor thread records each connection's
 * fd in open_fds_ and starts a worker. The worker records the parsed request, calls the handler
 * and writes the answer. lock_ guards stopping_, open_fds_, workers_ and requests_, and wake_ cuts
 * short delayed answers when stop sets stopping_.
 */
#include "https_test_server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#ifndef VELLUMTIDE_EXTRA_ROOTS
// The define defaults to empty so a build without it still compiles; have_test_ca then reports no
// CA.
#define VELLUMTIDE_EXTRA_ROOTS ""
#endif

namespace vt_test {

namespace detail {
namespace {

// Setup failures throw, so a broken certificate shows up as a test exception rather than a failed
// handshake.
void check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("test certificate: ") + what);
}

// The context records the issuer and the subject, which extension values such as "hash" are
// computed from. X509_add_ext stores its own copy, so ext is freed here.
void add_ext(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  check(ext != nullptr, "extension");
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

// A certificate for `key`, signed by `issuer`/`issuer_key`, or self-signed when they are null.
Cert make_cert(EVP_PKEY* key, const char* cn, bool ca, X509* issuer, EVP_PKEY* issuer_key) {
  Cert cert(X509_new());
  // Version value 2 means X.509 v3, which the extensions require.
  X509_set_version(cert.get(), 2);
  unsigned char serial[16];
  RAND_bytes(serial, sizeof serial);
  // Clearing the top bit keeps the 16-byte serial a positive ASN.1 integer.
  serial[0] &= 0x7f;
  BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
  BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert.get()));
  BN_free(bn);
  // Valid from an hour back, to allow for clock skew, until seven days ahead.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 7 * 24 * 3600);
  X509_set_pubkey(cert.get(), key);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn),
                             -1, -1, 0);
  // With no issuer, the certificate names itself as issuer and is signed with its own key.
  X509* signer = issuer ? issuer : cert.get();
  X509_set_issuer_name(cert.get(), X509_get_subject_name(signer));
  if (ca) {
    add_ext(cert.get(), signer, NID_basic_constraints, "critical,CA:TRUE");
    add_ext(cert.get(), signer, NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    add_ext(cert.get(), signer, NID_basic_constraints, "CA:FALSE");
    add_ext(cert.get(), signer, NID_subject_alt_name, "DNS:localhost,IP:127.0.0.1");
    add_ext(cert.get(), signer, NID_ext_key_usage, "serverAuth");
  }
  add_ext(cert.get(), signer, NID_subject_key_identifier, "hash");
  check(X509_sign(cert.get(), issuer_key ? issuer_key : key, EVP_sha256()) > 0, "signing");
  return cert;
}

// A missing file yields an empty string; PEM reading then fails, and trusted_identity throws
// through check.
std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The PEM is copied out of the memory BIO before the BIO is freed.
std::string to_pem(X509* cert) {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(bio, cert);
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  std::string out(data, static_cast<std::size_t>(n));
  BIO_free(bio);
  return out;
}

}  // namespace
}  // namespace detail

std::string test_ca_path() { return VELLUMTIDE_EXTRA_ROOTS; }

// Both files are needed because trusted_identity signs a fresh leaf with ca.key.
bool have_test_ca() {
  const std::string ca = test_ca_path();
  if (ca.empty()) return false;
  const auto key = std::filesystem::path(ca).parent_path() / "ca.key";
  return std::filesystem::exists(ca) && std::filesystem::exists(key);
}

std::optional<std::string> Request::header(std::string_view name) const {
  for (const auto& [n, v] : headers)
    if (n == name) return v;
  return std::nullopt;
}

// For target "/a?b=c&d", query("b") is "c", query("d") is "" (no '='), and query("x") is nullopt.
// The first matching key wins.
std::optional<std::string> Request::query(std::string_view key) const {
  auto q = target.find('?');
  if (q == std::string::npos) return std::nullopt;
  std::string_view rest(target);
  rest.remove_prefix(q + 1);
  while (!rest.empty()) {
    auto amp = rest.find('&');
    std::string_view kv = rest.substr(0, amp);
    auto eq = kv.find('=');
    // With no '=', eq is npos and substr(0, eq) is the whole pair, so a bare key still matches.
    if (kv.substr(0, eq) == key)
      return std::string(eq == std::string_view::npos ? "" : kv.substr(eq + 1));
    if (amp == std::string_view::npos) break;
    rest.remove_prefix(amp + 1);
  }
  return std::nullopt;
}

Response Response::json(std::string body, unsigned status) {
  Response r;
  r.status = status;
  r.body = std::move(body);
  r.headers.emplace_back("content-type", "application/json");
  return r;
}

Response Response::redirect(std::string location, unsigned status) {
  Response r;
  r.status = status;
  r.headers.emplace_back("location", std::move(location));
  return r;
}

const Identity& trusted_identity() {
  // The static local is initialized once, even with several threads, so every server in the
  // process shares one leaf key and certificate.
  static const Identity id = [] {
    const std::string ca_path = test_ca_path();
    const std::string key_path = (std::filesystem::path(ca_path).parent_path() / "ca.key").string();
    const std::string ca_pem = detail::read_file(ca_path), key_pem = detail::read_file(key_path);
    BIO* b1 = BIO_new_mem_buf(ca_pem.data(), static_cast<int>(ca_pem.size()));
    detail::Cert ca(PEM_read_bio_X509(b1, nullptr, nullptr, nullptr));
    BIO_free(b1);
    BIO* b2 = BIO_new_mem_buf(key_pem.data(), static_cast<int>(key_pem.size()));
    detail::Key ca_key(PEM_read_bio_PrivateKey(b2, nullptr, nullptr, nullptr));
    BIO_free(b2);
    detail::check(ca && ca_key, "reading the test CA");
    detail::Key key(EVP_EC_gen("P-256"));
    detail::check(key != nullptr, "key");
    auto cert = detail::make_cert(key.get(), "localhost", false, ca.get(), ca_key.get());
    return Identity{std::move(cert), std::move(key)};
  }();
  return id;
}

Identity untrusted_identity(std::string* ca_pem) {
  detail::Key ca_key(EVP_EC_gen("P-256"));
  auto ca = detail::make_cert(ca_key.get(), "untrusted test CA", true, nullptr, nullptr);
  detail::Key key(EVP_EC_gen("P-256"));
  auto cert = detail::make_cert(key.get(), "localhost", false, ca.get(), ca_key.get());
  if (ca_pem) *ca_pem = detail::to_pem(ca.get());
  return Identity{std::move(cert), std::move(key)};
}

Server::Server(Handler handler, Tls tls, const Identity* identity) : handler_(std::move(handler)) {
  // TLS writes to a peer that has gone would raise SIGPIPE; the service ignores it as well.
  ::signal(SIGPIPE, SIG_IGN);
  if (tls == Tls::On) {
    const Identity& id = identity ? *identity : trusted_identity();
    ctx_ = SSL_CTX_new(TLS_server_method());
    SSL_CTX_use_certificate(ctx_, id.cert.get());
    SSL_CTX_use_PrivateKey(ctx_, id.key.get());
  }
  // Port 0 lets the kernel pick a free port, and getsockname reads it back into port_.
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listen_fd_, 64) != 0)
    throw std::runtime_error("test server: bind/listen failed");
  socklen_t len = sizeof addr;
  ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  // The acceptor starts last, after ctx_ and port_ are set, because accept_loop and serve read
  // them.
  acceptor_ = std::thread([this] { accept_loop(); });
}

Server::~Server() {
  stop();
  if (ctx_) SSL_CTX_free(ctx_);
}

std::vector<Request> Server::requests() const {
  std::lock_guard<std::mutex> l(lock_);
  return requests_;
}
std::size_t Server::request_count() const {
  std::lock_guard<std::mutex> l(lock_);
  return requests_.size();
}

// stopping_ makes a second call, such as from the destructor, return at once. Shutting down the
// open fds unblocks worker reads, notify_all ends delay waits, and shutting down the listen socket
// unblocks accept4.
void Server::stop() {
  {
    std::lock_guard<std::mutex> l(lock_);
    if (stopping_) return;
    stopping_ = true;
    for (int fd : open_fds_) ::shutdown(fd, SHUT_RDWR);
  }
  wake_.notify_all();
  ::shutdown(listen_fd_, SHUT_RDWR);
  // The acceptor is joined before workers_ is swapped out, so no worker can be added after the
  // swap.
  if (acceptor_.joinable()) acceptor_.join();
  std::vector<std::thread> workers;
  {
    std::lock_guard<std::mutex> l(lock_);
    workers.swap(workers_);
  }
  for (auto& t : workers) t.join();
  ::close(listen_fd_);
}

void Server::accept_loop() {
  for (;;) {
    // accept4 blocks without the lock. Once the listen socket is shut down it fails, or stopping_
    // is seen, and the loop ends.
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    std::lock_guard<std::mutex> l(lock_);
    if (fd < 0 || stopping_) {
      if (fd >= 0) ::close(fd);
      return;
    }
    // The fd is registered under the same lock stop takes, so stop either shuts it down or the
    // acceptor sees stopping_ and closes it.
    open_fds_.push_back(fd);
    workers_.emplace_back([this, fd] { serve(fd); });
  }
}

bool Server::read_head(int fd, SSL* ssl, std::string& head) {
  char buf[4096];
  // Reads until the blank line that ends the head and ignores any body. More than 1 MiB without
  // one counts as failure.
  while (head.find("\r\n\r\n") == std::string::npos) {
    int n = ssl ? SSL_read(ssl, buf, sizeof buf) : static_cast<int>(::read(fd, buf, sizeof buf));
    if (n <= 0) return false;
    head.append(buf, static_cast<std::size_t>(n));
    if (head.size() > (1 << 20)) return false;
  }
  return true;
}

void Server::write_all(int fd, SSL* ssl, const std::string& data) {
  std::size_t off = 0;
  while (off < data.size()) {
    int n = ssl ? SSL_write(ssl, data.data() + off, static_cast<int>(data.size() - off))
                : static_cast<int>(::send(fd, data.data() + off, data.size() - off, MSG_NOSIGNAL));
    // Stops quietly on error, for example when the peer has already gone.
    if (n <= 0) return;
    off += static_cast<std::size_t>(n);
  }
}

void Server::serve(int fd) {
  SSL* ssl = nullptr;
  if (ctx_) {
    ssl = SSL_new(ctx_);
    SSL_set_fd(ssl, fd);
    // A failed handshake, such as a client rejecting the certificate, records no request;
    // TrustsOnlyTheBuiltInRoots depends on this.
    if (SSL_accept(ssl) <= 0) {
      ERR_clear_error();
      finish(fd, ssl);
      return;
    }
  }
  std::string head;
  if (read_head(fd, ssl, head)) {
    Request req = parse(head);
    {
      std::lock_guard<std::mutex> l(lock_);
      // The request is recorded before the handler runs, so request_count turns nonzero while the
      // answer is still delayed. The cancellation tests poll for exactly that.
      requests_.push_back(req);
    }
    Response resp = handler_(req);
    if (resp.delay.count() > 0) {
      std::unique_lock<std::mutex> l(lock_);
      // The predicate returns as soon as stop sets stopping_, ending the delay early.
      wake_.wait_for(l, resp.delay, [this] { return stopping_; });
    }
    std::string out = "HTTP/1.1 " + std::to_string(resp.status) + " " + resp.reason + "\r\n";
    for (const auto& [n, v] : resp.headers) out += n + ": " + v + "\r\n";
    // A length is always sent and the connection is closed, so a client can read exactly one
    // response.
    out += "content-length: " + std::to_string(resp.body.size()) + "\r\nconnection: close\r\n\r\n";
    out += resp.body;
    write_all(fd, ssl, out);
    if (ssl) SSL_shutdown(ssl);
  }
  finish(fd, ssl);
}

// The fd leaves open_fds_ under the lock before it is closed, so stop never shuts down a
// descriptor number that has been reused.
void Server::finish(int fd, SSL* ssl) {
  if (ssl) SSL_free(ssl);
  std::lock_guard<std::mutex> l(lock_);
  std::erase(open_fds_, fd);
  ::close(fd);
}

// "GET /a?b=c HTTP/1.1" gives method "GET" and target "/a?b=c". Header names are lower-cased and
// one leading space is dropped from each value.
Request Server::parse(const std::string& head) {
  Request req;
  std::size_t line_end = head.find("\r\n");
  std::string first = head.substr(0, line_end);
  auto sp1 = first.find(' '), sp2 = first.rfind(' ');
  req.method = first.substr(0, sp1);
  req.target = first.substr(sp1 + 1, sp2 - sp1 - 1);
  std::size_t pos = line_end + 2;
  while (pos < head.size()) {
    std::size_t end = head.find("\r\n", pos);
    // An empty line (end == pos) ends the header block.
    if (end == pos || end == std::string::npos) break;
    std::string line = head.substr(pos, end - pos);
    auto colon = line.find(':');
    std::string name = line.substr(0, colon);
    std::transform(name.begin(), name.end(), name.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    std::string value = line.substr(colon + 1);
    if (!value.empty() && value.front() == ' ') value.erase(0, 1);
    req.headers.emplace_back(std::move(name), std::move(value));
    pos = end + 2;
  }
  return req;
}

// Binding to port 0 takes a free port, and closing the socket leaves nothing listening there.
std::uint16_t closed_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

}  // namespace vt_test
