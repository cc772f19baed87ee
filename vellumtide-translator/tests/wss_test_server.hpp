// A scripted WSS server on loopback for the connection tests: blocking OpenSSL on a thread, one
// connection per server, driven by a script that sends raw frames, so tests can produce what no
// well-behaved library would (invalid UTF-8 text, oversized frame headers, dropped TCP). Also the
// throw-away CA and certificates the tests trust, made once per process with the openssl tool.
#pragma once

#include <openssl/ssl.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

namespace vt_test {

// The CA and the server certificates, in a temporary directory removed at exit.
struct TestCerts {
  std::string dir;
  std::string ca;                     // trusted by the tests
  std::string cert, key;              // localhost and 127.0.0.1, signed by the CA
  std::string other_cert, other_key;  // other.invalid and 10.9.9.9 only, signed by the CA
  std::string self_cert, self_key;    // localhost and 127.0.0.1, self-signed (not trusted)

  static const TestCerts& get();
  ~TestCerts();

 private:
  static TestCerts make();
};

struct Frame {
  unsigned opcode = 0;
  bool fin = true;
  std::string payload;
};

// One accepted connection, as the script sees it. Every call blocks for at most a few seconds.
class Peer {
 public:
  Peer(int fd, SSL_CTX* ctx);
  ~Peer();

  bool tls_accept();

  // The server name the client sent (empty without SNI).
  std::string sni() const;

  // The upgrade request, up to and including its blank line.
  std::string read_request();

  void send_raw(std::string_view bytes);

  // Answers the upgrade with 101 and a correct Sec-WebSocket-Accept.
  void accept_upgrade(const std::string& request);

  // An unmasked server frame; `length` overrides the announced payload length.
  static std::string frame(unsigned opcode, std::string_view payload, bool fin = true,
                           std::optional<std::uint64_t> length = std::nullopt);

  void send_frame(unsigned opcode, std::string_view payload, bool fin = true) {
    send_raw(frame(opcode, payload, fin));
  }

  // The next client frame, unmasked; nullopt when the connection ends or stays silent too long.
  std::optional<Frame> read_frame();

  // Waits until the client closes the connection (or a few seconds pass).
  void wait_for_close();

  // Waits, below TLS, until the client closes the TCP connection.
  void wait_for_tcp_close();

  // TLS close_notify, then the TCP close.
  void close_tls();

  // The TCP connection ends with no TLS close_notify.
  void drop_tcp();

 private:
  bool read_exact(unsigned char* p, std::size_t n);

  int fd_;
  SSL* ssl_;
};

// Listens on 127.0.0.1 (a free port), accepts one connection and runs `script` on it on its own
// thread. The destructor waits for the script to end.
class WssServer {
 public:
  using Script = std::function<void(Peer&)>;

  WssServer(const std::string& cert, const std::string& key, Script script);
  ~WssServer();

  std::uint16_t port() const { return port_; }
  std::string host() const { return "127.0.0.1:" + std::to_string(port_); }
  std::string localhost() const { return "localhost:" + std::to_string(port_); }
  bool accepted() const { return accepted_.load(); }

 private:
  void serve();

  Script script_;
  SSL_CTX* ctx_ = nullptr;
  int listen_fd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> accepted_{false};
  std::thread thread_;
};

}  // namespace vt_test
