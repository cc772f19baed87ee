/*
 * A one-connection TLS WebSocket server on loopback for the upstream tests, with the certificates
 * they need made once by the openssl command line tool. WssServer listens on a free loopback port,
 * and its thread accepts at most one client, gives the socket 5-second timeouts and hands a Peer
 * to the test's script. Peer owns that socket and its SSL object and offers blocking steps that
 * scripts call in protocol order: TLS accept, request read, upgrade reply, frame writes and reads,
 * and several ways of closing. The destructor joins the server thread, so a server object outlives
 * its script.
 */
#include "wss_test_server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/sha.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>

namespace vt_test {

namespace {

// Output is discarded; a nonzero exit status throws, so a missing or failing openssl stops the
// certificate setup at once.
void run(const std::string& cmd) {
  if (std::system((cmd + " >/dev/null 2>&1").c_str()) != 0)
    throw std::runtime_error("command failed: " + cmd);
}

}  // namespace

// A function-local static: created on the first call, shared by every later one, and its directory
// removed by the destructor at program exit.
const TestCerts& TestCerts::get() {
  static TestCerts certs = make();
  return certs;
}

TestCerts::~TestCerts() {
  std::error_code ec;
  if (!dir.empty()) std::filesystem::remove_all(dir, ec);
}

TestCerts TestCerts::make() {
  // mkdtemp rewrites the XXXXXX in place, so tmpl afterwards holds the path of the directory it
  // created.
  char tmpl[] = "/tmp/vt-wss-certs-XXXXXX";
  if (!mkdtemp(tmpl)) throw std::runtime_error("mkdtemp failed");
  TestCerts c;
  c.dir = tmpl;
  const std::string d = c.dir + "/";
  // P-256 keys written without a passphrase (-nodes), so the server can load them without
  // prompting.
  const std::string ec = "-newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes";
  c.ca = d + "ca.pem";
  // The CA carries critical CA:TRUE and keyCertSign, which verifiers require before accepting it
  // as the issuer of the leaf certificates.
  run("openssl req -x509 " + ec +
      " -days 30 -subj /CN=vt-upstream-test-CA -addext "
      "basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign -keyout " +
      d + "ca.key -out " + c.ca);
  // Each leaf gets a key and a CSR, then is signed by the CA with its subjectAltName and
  // serverAuth usage read from a small extension file.
  auto leaf = [&](const std::string& name, const std::string& san) {
    std::string ext = d + name + ".ext";
    std::ofstream(ext) << "subjectAltName=" << san
                       << "\nbasicConstraints=CA:FALSE\nkeyUsage=digitalSignature\n"
                          "extendedKeyUsage=serverAuth\n";
    run("openssl req " + ec + " -subj /CN=" + name + " -keyout " + d + name + ".key -out " + d +
        name + ".csr");
    run("openssl x509 -req -in " + d + name + ".csr -CA " + c.ca + " -CAkey " + d +
        "ca.key -CAcreateserial -days 30 -extfile " + ext + " -out " + d + name + ".pem");
  };
  leaf("server", "DNS:localhost,IP:127.0.0.1");
  leaf("other", "DNS:other.invalid,IP:10.9.9.9");
  c.cert = d + "server.pem";
  c.key = d + "server.key";
  c.other_cert = d + "other.pem";
  c.other_key = d + "other.key";
  c.self_cert = d + "self.pem";
  c.self_key = d + "self.key";
  // Same names as the server certificate, but self-signed rather than issued by the CA.
  run("openssl req -x509 " + ec +
      " -days 30 -subj /CN=localhost -addext "
      "subjectAltName=DNS:localhost,IP:127.0.0.1 -keyout " +
      c.self_key + " -out " + c.self_cert);
  return c;
}

// SSL_set_fd does not hand the descriptor to OpenSSL, so the destructor closes fd_ itself after
// SSL_free.
Peer::Peer(int fd, SSL_CTX* ctx) : fd_(fd), ssl_(SSL_new(ctx)) { SSL_set_fd(ssl_, fd_); }

Peer::~Peer() {
  SSL_free(ssl_);
  // fd_ is -1 once drop_tcp has already closed it.
  if (fd_ >= 0) ::close(fd_);
}

bool Peer::tls_accept() { return SSL_accept(ssl_) == 1; }

std::string Peer::sni() const {
  const char* name = SSL_get_servername(ssl_, TLSEXT_NAMETYPE_host_name);
  // Empty when the client sent no server name in its TLS hello.
  return name ? name : "";
}

std::string Peer::read_request() {
  std::string req;
  char c;
  // One byte per read so nothing past the blank line is consumed; frames sent right after the
  // request stay for read_frame. Stops at 64 KiB or on a read error or timeout, returning what it
  // has.
  while (req.size() < 65536 && req.find("\r\n\r\n") == std::string::npos) {
    if (SSL_read(ssl_, &c, 1) != 1) break;
    req.push_back(c);
  }
  return req;
}

void Peer::send_raw(std::string_view bytes) {
  // A single SSL_write whose result is not checked, so a script notices a gone client only at its
  // next read.
  if (!bytes.empty()) SSL_write(ssl_, bytes.data(), static_cast<int>(bytes.size()));
}

void Peer::accept_upgrade(const std::string& request) {
  std::string key;
  auto pos = request.find("Sec-WebSocket-Key: ");
  if (pos != std::string::npos) {
    // 19 is the length of "Sec-WebSocket-Key: ".
    pos += 19;
    key = request.substr(pos, request.find("\r\n", pos) - pos);
  }
  // The accept value is base64 of SHA-1 over the key followed by the fixed GUID of the WebSocket
  // protocol.
  std::string input = key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
  unsigned char digest[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(input.data()), input.size(), digest);
  // A 20-byte digest encodes to 28 characters plus a NUL, well within 64; n excludes the NUL.
  unsigned char b64[64];
  int n = EVP_EncodeBlock(b64, digest, SHA_DIGEST_LENGTH);
  send_raw(
      "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
      "Sec-WebSocket-Accept: " +
      std::string(reinterpret_cast<char*>(b64), n) + "\r\n\r\n");
}

// Server frames are never masked. length, when given, is written into the header in place of the
// payload size, so a frame can declare more bytes than it carries.
std::string Peer::frame(unsigned opcode, std::string_view payload, bool fin,
                        std::optional<std::uint64_t> length) {
  std::uint64_t len = length.value_or(payload.size());
  std::string out;
  out.push_back(static_cast<char>((fin ? 0x80 : 0) | opcode));
  // Worked example: 300 takes the 16-bit form, 126 then 0x01 0x2C; 70000 takes the 64-bit form,
  // 127 then eight big-endian bytes.
  if (len < 126) {
    out.push_back(static_cast<char>(len));
  } else if (len <= 0xFFFF) {
    out.push_back(126);
    out.push_back(static_cast<char>(len >> 8));
    out.push_back(static_cast<char>(len));
  } else {
    out.push_back(127);
    for (int i = 7; i >= 0; --i) out.push_back(static_cast<char>(len >> (8 * i)));
  }
  out.append(payload);
  return out;
}

std::optional<Frame> Peer::read_frame() {
  unsigned char h[2];
  // Any short read, including EOF or the socket timeout, gives nullopt.
  if (!read_exact(h, 2)) return std::nullopt;
  Frame f;
  f.fin = (h[0] & 0x80) != 0;
  f.opcode = h[0] & 0x0F;
  std::uint64_t len = h[1] & 0x7F;
  if (len >= 126) {
    unsigned char ext[8];
    std::size_t n = len == 126 ? 2 : 8;
    if (!read_exact(ext, n)) return std::nullopt;
    len = 0;
    for (std::size_t i = 0; i < n; ++i) len = (len << 8) | ext[i];
  }
  unsigned char mask[4] = {0, 0, 0, 0};
  // Client frames carry a 4-byte key XORed over the payload in turn; without the mask bit the key
  // stays zero and the XOR leaves the bytes unchanged.
  if ((h[1] & 0x80) && !read_exact(mask, 4)) return std::nullopt;
  f.payload.resize(len);
  if (len && !read_exact(reinterpret_cast<unsigned char*>(f.payload.data()), len))
    return std::nullopt;
  for (std::size_t i = 0; i < len; ++i) f.payload[i] ^= static_cast<char>(mask[i % 4]);
  return f;
}

void Peer::wait_for_close() {
  char buf[4096];
  // Reads and discards until the client closes, the connection fails or the 5-second receive
  // timeout expires.
  while (SSL_read(ssl_, buf, sizeof buf) > 0) {
  }
}

void Peer::wait_for_tcp_close() {
  char buf[4096];
  // Reads the raw socket, bypassing TLS, so it also works for a client that never completed the
  // handshake.
  while (::recv(fd_, buf, sizeof buf, 0) > 0) {
  }
}

void Peer::close_tls() {
  // Sends close_notify, half-closes the write side, then waits for the client to drop the TCP
  // connection.
  SSL_shutdown(ssl_);
  ::shutdown(fd_, SHUT_WR);
  wait_for_tcp_close();
}

// Closing a socket that still has unread received data makes the kernel answer with RST instead of
// FIN, which the reset cases rely on.
void Peer::drop_tcp() {
  ::shutdown(fd_, SHUT_RDWR);
  ::close(fd_);
  fd_ = -1;
}

bool Peer::read_exact(unsigned char* p, std::size_t n) {
  while (n > 0) {
    // At most 1 MiB per call, since SSL_read takes an int length.
    int r = SSL_read(ssl_, p, static_cast<int>(std::min<std::size_t>(n, 1 << 20)));
    if (r <= 0) return false;
    p += r;
    n -= static_cast<std::size_t>(r);
  }
  return true;
}

WssServer::WssServer(const std::string& cert, const std::string& key, Script script)
    : script_(std::move(script)) {
  ctx_ = SSL_CTX_new(TLS_server_method());
  // A chain file, so intermediate certificates after the leaf would be sent as well.
  if (SSL_CTX_use_certificate_chain_file(ctx_, cert.c_str()) != 1 ||
      SSL_CTX_use_PrivateKey_file(ctx_, key.c_str(), SSL_FILETYPE_PEM) != 1)
    throw std::runtime_error("cannot load server certificate");
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  // Port 0 is left in addr so the kernel picks a free port; getsockname then reads it back into
  // addr.
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  // Backlog 4; only one connection is ever accepted.
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
      ::listen(listen_fd_, 4) != 0 ||
      ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
    throw std::runtime_error("cannot listen on loopback");
  port_ = ntohs(addr.sin_port);
  thread_ = std::thread([this] {
    // A write to a client that has gone must not end the test process; SIGPIPE is raised in
    // the writing thread, so blocking it here leaves the client side's handling untouched.
    sigset_t pipe;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
    serve();
  });
}

WssServer::~WssServer() {
  // Blocks until the script returns; poll's 10-second wait and the 5-second socket timeouts bound
  // that.
  thread_.join();
  ::close(listen_fd_);
  SSL_CTX_free(ctx_);
}

void WssServer::serve() {
  pollfd p{listen_fd_, POLLIN, 0};
  // Waits up to 10 seconds for a client; otherwise the script never runs and accepted() stays
  // false.
  if (::poll(&p, 1, 10000) != 1) return;
  int fd = ::accept(listen_fd_, nullptr, nullptr);
  if (fd < 0) return;
  // Blocking reads and writes give up after 5 seconds, so a script stuck on a silent client still
  // ends.
  timeval tv{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  // Set right after the TCP accept, before any TLS, so a test can tell the client is in the middle
  // of connecting.
  accepted_ = true;
  Peer peer(fd, ctx_);
  script_(peer);
}

}  // namespace vt_test
