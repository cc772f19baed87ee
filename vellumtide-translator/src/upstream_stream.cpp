// The WebSocket connection to one instance's streaming endpoint. This is the only translation unit
// that includes Beast's WebSocket layer; TLS comes from tls_stream.
#include "upstream.hpp"

// GCC 12 reports Asio's coroutine-frame allocator as a mismatched new/delete pair; it is not.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

#include <algorithm>
#include <exception>
#include <vector>

#include <netdb.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <simdjson.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/compose.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/url/parse.hpp>

#include "http_status_text.hpp"
#include "tls_roots.hpp"
#include "tls_stream.hpp"
#include "vellumtide/core/io_error.hpp"
#include "vellumtide/core/log.hpp"

namespace vellumtide::translator {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;

namespace {

constexpr std::string_view kTarget = kUpstreamLogTarget;
constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);
// A read buffer grown past this by a large message is given back after it; statuses stay far below.
constexpr std::size_t kKeptBufferBytes = 64 << 10;

// Failures found by this module rather than by a library.
enum class StreamErrc { FrameTooLong = 1, MessageTooLong };

class StreamCategory : public boost::system::error_category {
 public:
  const char* name() const noexcept override { return "vellumtide.upstream"; }
  std::string message(int ev) const override {
    return ev == static_cast<int>(StreamErrc::FrameTooLong) ? "frame too long" : "message too long";
  }
};

const StreamCategory& stream_category() {
  static const StreamCategory category;
  return category;
}

beast::error_code make_error(StreamErrc e) { return {static_cast<int>(e), stream_category()}; }

// Follows the bytes that arrive below the WebSocket layer, frame header by frame header, so that
// a frame or a message above its limit is refused as soon as its header is in, before its payload
// is read. Beast itself bounds only whole messages. Before the frames comes the upgrade response:
// after a "HTTP/1.1 101" status line the frames start behind the blank line that ends the header;
// any other response is left alone (it fails the handshake anyway). Once a whole Close frame is in,
// it stops: Beast reads nothing after it.
class FrameScanner {
 public:
  FrameScanner(std::uint64_t max_frame, std::uint64_t max_message)
      : max_frame_(max_frame), max_message_(max_message) {}

  beast::error_code feed(const unsigned char* p, std::size_t n) {
    for (std::size_t i = 0; i < n && !failed_;) {
      switch (state_) {
        case State::Response:
          i = scan_response(p, n, i);
          break;
        case State::Off:
          return {};
        case State::Header:
          header_[header_len_++] = p[i++];
          if (header_len_ >= 2 && header_len_ == header_need()) on_header();
          break;
        case State::Payload: {
          std::uint64_t take = std::min<std::uint64_t>(remaining_, n - i);
          remaining_ -= take;
          i += static_cast<std::size_t>(take);
          if (remaining_ == 0) end_frame();
          break;
        }
      }
    }
    return failed_ ? failed_ : beast::error_code{};
  }

  std::uint64_t size() const { return size_; }
  std::uint64_t limit() const { return limit_; }
  // A Close frame has arrived whole.
  bool close_arrived() const { return close_arrived_; }

 private:
  enum class State { Response, Off, Header, Payload };

  std::size_t scan_response(const unsigned char* p, std::size_t n, std::size_t i) {
    static constexpr std::string_view kStatus = "HTTP/1.1 101";
    static constexpr std::string_view kEnd = "\r\n\r\n";
    for (; i < n; ++i) {
      char c = static_cast<char>(p[i]);
      if (seen_ < kStatus.size() && c != kStatus[seen_]) {
        state_ = State::Off;
        return n;
      }
      ++seen_;
      end_match_ = c == kEnd[end_match_] ? end_match_ + 1 : (c == '\r' ? 1 : 0);
      if (end_match_ == kEnd.size()) {
        state_ = State::Header;
        return i + 1;
      }
    }
    return i;
  }

  std::size_t header_need() const {
    std::size_t need = 2;
    unsigned len7 = header_[1] & 0x7F;
    if (len7 == 126) need += 2;
    if (len7 == 127) need += 8;
    if (header_[1] & 0x80) need += 4;
    return need;
  }

  void on_header() {
    unsigned len7 = header_[1] & 0x7F;
    std::uint64_t len = len7;
    if (len7 >= 126) {
      len = 0;
      std::size_t bytes = len7 == 126 ? 2 : 8;
      for (std::size_t k = 0; k < bytes; ++k) len = (len << 8) | header_[2 + k];
    }
    unsigned opcode = header_[0] & 0x0F;
    bool fin = (header_[0] & 0x80) != 0;
    in_close_ = opcode == 8;
    if (opcode <= 2) {
      if (len > max_frame_) return fail(StreamErrc::FrameTooLong, len, max_frame_);
      message_ += len;
      if (message_ > max_message_) return fail(StreamErrc::MessageTooLong, message_, max_message_);
      if (fin) message_ = 0;
    }
    header_len_ = 0;
    remaining_ = len;
    if (len > 0)
      state_ = State::Payload;
    else
      end_frame();
  }

  void end_frame() {
    state_ = in_close_ ? State::Off : State::Header;
    close_arrived_ = in_close_;
  }

  void fail(StreamErrc e, std::uint64_t size, std::uint64_t limit) {
    failed_ = make_error(e);
    size_ = size;
    limit_ = limit;
  }

  const std::uint64_t max_frame_, max_message_;
  State state_ = State::Response;
  std::size_t seen_ = 0, end_match_ = 0;
  unsigned char header_[14] = {};
  std::size_t header_len_ = 0;
  std::uint64_t remaining_ = 0;
  std::uint64_t message_ = 0;
  bool in_close_ = false, close_arrived_ = false;
  beast::error_code failed_;
  std::uint64_t size_ = 0, limit_ = 0;
};

// The layer between TLS and WebSocket: every read passes its bytes through the FrameScanner and,
// once the connection is open, runs under the idle limit (the TCP stream's timer re-armed before
// each read, so any arriving byte, a ping included, counts as activity).
template <class Next>
class GuardedStream {
 public:
  using executor_type = typename Next::executor_type;
  using next_layer_type = Next;

  template <class... Args>
  GuardedStream(const StreamOptions& options, Args&&... args)
      : next_(std::forward<Args>(args)...),
        scanner_(options.max_frame_bytes, options.max_message_bytes),
        close_timeout_(options.close_timeout) {}

  executor_type get_executor() noexcept { return next_.get_executor(); }
  Next& next_layer() noexcept { return next_; }
  const Next& next_layer() const noexcept { return next_; }
  const FrameScanner& scanner() const { return scanner_; }
  std::chrono::milliseconds close_timeout() const { return close_timeout_; }
  void set_idle_timeout(std::chrono::milliseconds idle) { idle_ = idle; }

  template <class Buffers, class Token>
  auto async_read_some(const Buffers& buffers, Token&& token) {
    return asio::async_compose<Token, void(beast::error_code, std::size_t)>(
        ReadOp<Buffers>{*this, buffers}, token, *this);
  }

  template <class Buffers, class Token>
  auto async_write_some(const Buffers& buffers, Token&& token) {
    return next_.async_write_some(buffers, std::forward<Token>(token));
  }

 private:
  template <class Buffers>
  struct ReadOp {
    GuardedStream& s;
    Buffers buffers;
    bool started = false;

    template <class Self>
    void operator()(Self& self, beast::error_code ec = {}, std::size_t n = 0) {
      if (!started) {
        started = true;
        if (s.idle_) beast::get_lowest_layer(s.next_).expires_after(*s.idle_);
        s.next_.async_read_some(buffers, std::move(self));
        return;
      }
      std::size_t left = n;
      for (auto it = asio::buffer_sequence_begin(buffers);
           left > 0 && it != asio::buffer_sequence_end(buffers); ++it) {
        asio::mutable_buffer b = *it;
        std::size_t take = std::min(left, b.size());
        if (auto scan_ec = s.scanner_.feed(static_cast<const unsigned char*>(b.data()), take)) {
          if (!ec) ec = scan_ec;
          break;
        }
        left -= take;
      }
      self.complete(ec, n);
    }
  };

  Next next_;
  FrameScanner scanner_;
  std::chrono::milliseconds close_timeout_;
  std::optional<std::chrono::milliseconds> idle_;
};

// How the WebSocket layer ends the connection after a closing handshake or a protocol failure:
// send our TLS close_notify without waiting for the peer's, close the socket, report success (the
// failure that led here is what the read reports).
template <class Next>
struct TeardownOp {
  GuardedStream<Next>& s;
  bool started = false;

  template <class Self>
  void operator()(Self& self, beast::error_code = {}) {
    if (!started) {
      started = true;
      beast::get_lowest_layer(s).expires_after(s.close_timeout());
      SSL_set_shutdown(s.next_layer().native_handle(), SSL_RECEIVED_SHUTDOWN);
      s.next_layer().async_shutdown(std::move(self));
      return;
    }
    beast::get_lowest_layer(s).close();
    self.complete(beast::error_code{});
  }
};

template <class Next, class Handler>
void async_teardown(beast::role_type, GuardedStream<Next>& s, Handler&& handler) {
  asio::async_compose<Handler, void(beast::error_code)>(TeardownOp<Next>{s}, handler, s);
}

using WsStream = websocket::stream<GuardedStream<TlsStream>>;

// Reads messages into `buffer` and hands each to `on_message` until a read fails or `over` says
// the connection has ended; completes with that read's error and with what `on_message` threw.
// Each read is started from the completion of the one before, so that the TLS layer can complete
// it at once when its bytes are in, rather than every message taking a trip through the loop.
template <class OnMessage, class Over>
struct ReadMessagesOp {
  WsStream& ws;
  beast::flat_buffer& buffer;
  OnMessage on_message;
  Over over;
  bool started = false;

  template <class Self>
  void operator()(Self& self, beast::error_code ec = {}, std::size_t = 0) {
    if (started) {
      if (ec || over()) return self.complete(ec, nullptr);
      try {
        on_message();
      } catch (...) {
        return self.complete(ec, std::current_exception());
      }
    }
    started = true;
    ws.async_read(buffer, std::move(self));
  }
};

template <class OnMessage, class Over, class Token>
auto async_read_messages(WsStream& ws, beast::flat_buffer& buffer, OnMessage on_message, Over over,
                         Token&& token) {
  return asio::async_compose<Token, void(beast::error_code, std::exception_ptr)>(
      ReadMessagesOp<OnMessage, Over>{ws, buffer, std::move(on_message), std::move(over)}, token,
      ws);
}

std::string duration_text(std::chrono::milliseconds d) {
  auto ms = d.count();
  return ms % 1000 == 0 ? std::to_string(ms / 1000) + "s" : std::to_string(ms) + "ms";
}

enum class Phase { Connecting, Open };

// Whether a failed read still ends with the server's Close, which makes it a clean end. Beast
// fails the read when it refuses the code or the reason of a Close frame that has arrived whole
// (a code the protocol reserves or leaves unassigned, a code cut to one byte, a reason that is not
// UTF-8); and once one has arrived, Beast only sends its reply and closes, which fails when the
// server has already reset the connection. A protocol or size failure of a frame before the Close
// keeps its own description.
bool ended_by_close(const beast::error_code& ec, const FrameScanner& scanner) {
  if (ec == websocket::error::closed || ec == websocket::error::bad_close_code ||
      ec == websocket::error::bad_close_size || ec == websocket::error::bad_close_payload)
    return true;
  return scanner.close_arrived() && ec.category() != stream_category() &&
         ec.category() != websocket::make_error_code(websocket::error::closed).category();
}

// The one place where a failure becomes its description; every prefix below is part of the
// service's log output.
std::string describe(const beast::error_code& ec, Phase phase, const StreamOptions& options,
                     const FrameScanner* scanner) {
  if (ec.category() == stream_category() || ec == websocket::error::message_too_big) {
    std::uint64_t size = scanner ? scanner->size() : 0;
    std::uint64_t limit =
        scanner && scanner->limit() ? scanner->limit() : options.max_message_bytes;
    return "Space limit exceeded: Message too long: " + std::to_string(size) + " > " +
           std::to_string(limit);
  }
  if (ec == beast::error::timeout) {
    if (phase == Phase::Open)
      return "IO error: connection idle: nothing received for " +
             duration_text(options.idle_timeout);
    return "IO error: connection attempt timed out after " + duration_text(options.connect_timeout);
  }
  if (ec == ssl::error::stream_truncated)
    return "IO error: peer closed connection without sending TLS close_notify: the TCP stream "
           "ended inside the TLS session (stream truncated)";
  if (ec == websocket::error::bad_frame_payload) return "UTF-8 encoding error";
  if (ec.category() == websocket::make_error_code(websocket::error::closed).category())
    return "WebSocket protocol error: " + ec.message();
  if (ec == asio::error::eof) {
    if (phase == Phase::Open)
      return "WebSocket protocol error: Connection reset without closing handshake";
    return "IO error: unexpected end of file";
  }
  if (ec.category() == beast::http::make_error_code(beast::http::error::end_of_stream).category()) {
    if (ec == beast::http::error::end_of_stream || ec == beast::http::error::partial_message)
      return "IO error: connection closed before the upgrade response was complete";
    return "HTTP format error: " + ec.message();
  }
  return "IO error: " + core::io_error_text(ec);
}

std::string resolve_error_text(const beast::error_code& ec) {
  int eai = 0;
  if (ec == asio::error::host_not_found)
    eai = EAI_NONAME;
  else if (ec == asio::error::host_not_found_try_again)
    eai = EAI_AGAIN;
  else if (ec == asio::error::no_recovery)
    eai = EAI_FAIL;
  else if (ec == asio::error::no_data)
    eai = EAI_NODATA;
  std::string reason = eai ? gai_strerror(eai) : core::io_error_text(ec);
  return "IO error: failed to lookup address information: " + reason;
}

// A name that a TLS server name may hold: dot-separated labels of letters, digits, '-' and '_',
// 1 to 63 bytes each, no label beginning or ending with '-', 253 bytes at most, and not all
// digits in the last label (that would be a malformed address).
bool valid_dns_name(std::string_view name) {
  if (!name.empty() && name.back() == '.') name.remove_suffix(1);
  if (name.empty() || name.size() > 253) return false;
  std::size_t start = 0;
  bool last_all_digits = false;
  while (start <= name.size()) {
    std::size_t end = name.find('.', start);
    if (end == std::string_view::npos) end = name.size();
    std::string_view label = name.substr(start, end - start);
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-')
      return false;
    last_all_digits = true;
    for (char c : label) {
      bool digit = c >= '0' && c <= '9';
      bool ok = digit || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-' || c == '_';
      if (!ok) return false;
      if (!digit) last_all_digits = false;
    }
    start = end + 1;
  }
  return !last_all_digits;
}

std::string join_errors(const std::vector<std::string>& errors) {
  std::string out = "[";
  for (std::size_t i = 0; i < errors.size(); ++i) {
    if (i) out += ", ";
    out += errors[i];
  }
  out += "]";
  return out;
}

// Where the URL points.
struct Target {
  std::string host;  // name or address, without brackets
  boost::urls::host_type type;
  std::string port;           // "443" when the URL names none
  std::string host_and_port;  // the Host header, as written in the URL
  std::string resource;       // path and query
};

[[nodiscard]] std::optional<std::string> parse_target(const std::string& url, Target& t) {
  auto parsed = boost::urls::parse_uri(url);
  if (!parsed) return "URL error: " + parsed.error().message();
  const auto& u = *parsed;
  t.type = u.host_type();
  t.host = u.host_address();
  if (t.host.empty()) return "URL error: empty host";
  std::string_view port = u.port();
  if (port.empty()) {
    t.port = "443";
  } else {
    std::uint64_t value = 0;
    for (char c : port) {
      value = value * 10 + static_cast<unsigned>(c - '0');
      if (value > 65535) return "URL error: invalid port number";
    }
    t.port = std::to_string(value);
  }
  t.host_and_port = u.encoded_host_and_port();
  t.resource = u.encoded_target();
  if (t.resource.empty()) t.resource = "/";
  return std::nullopt;
}

// Resolution runs apart from the connection so that the attempt's deadline can end the wait
// while the system resolver is still busy; its late result is then discarded.
struct Resolution {
  explicit Resolution(const asio::any_io_executor& ex) : resolver(ex), timer(ex) {}
  tcp::resolver resolver;
  asio::steady_timer timer;
  beast::error_code ec;
  tcp::resolver::results_type results;
  bool done = false;
};

asio::awaitable<std::optional<std::string>> resolve(const Target& t,
                                                    std::chrono::steady_clock::time_point deadline,
                                                    const StreamOptions& options,
                                                    std::vector<tcp::endpoint>& endpoints) {
  if (t.type == boost::urls::host_type::ipv4 || t.type == boost::urls::host_type::ipv6) {
    boost::system::error_code ec;
    auto address = asio::ip::make_address(t.host, ec);
    if (ec) co_return "URL error: invalid IP address";
    endpoints.emplace_back(address, static_cast<unsigned short>(std::stoul(t.port)));
    co_return std::nullopt;
  }
  auto ex = co_await asio::this_coro::executor;
  auto r = std::make_shared<Resolution>(ex);
  r->resolver.async_resolve(t.host, t.port,
                            [r](const beast::error_code& ec, tcp::resolver::results_type results) {
                              r->ec = ec;
                              r->results = std::move(results);
                              r->done = true;
                              r->timer.cancel();
                            });
  r->timer.expires_at(deadline);
  auto [wait_ec] = co_await r->timer.async_wait(kAwait);
  if (!r->done) {
    r->resolver.cancel();
    if (wait_ec) co_return "IO error: " + core::io_error_text(wait_ec);
    co_return describe(beast::error::timeout, Phase::Connecting, options, nullptr);
  }
  if (r->ec) co_return resolve_error_text(r->ec);
  for (const auto& entry : r->results) endpoints.push_back(entry.endpoint());
  if (endpoints.empty()) co_return "IO error: could not resolve to any address";
  co_return std::nullopt;
}

}  // namespace

ConnectedGuard::ConnectedGuard(std::string host, std::shared_ptr<metrics::ConnectedCount> connected)
    : host_(std::move(host)),
      connected_(std::move(connected)),
      gauge_(metrics::INSTANCE_CONNECTED.with({host_})) {
  gauge_.set(1);
  if (connected_) connected_->fetch_add(1, std::memory_order_seq_cst);
}

ConnectedGuard::~ConnectedGuard() {
  gauge_.set(0);
  if (connected_) connected_->fetch_sub(1, std::memory_order_seq_cst);
}

asio::awaitable<std::optional<std::string>> stream_once(InstanceContext& ctx,
                                                        StreamOptions options) {
  const Instance& inst = ctx.instance;
  // Declared in this order so that every way out closes the connection first, then releases the
  // guard, then the URL.
  const std::string url = streaming_url(inst);
  std::optional<ConnectedGuard> guard;
  bool got_close = false;

  VT_LOG(core::log::Level::Info, kTarget, "connecting upstream", {"host", inst.host},
         {"stream", inst.stream});
  const auto deadline = std::chrono::steady_clock::now() + options.connect_timeout;

  Target target;
  if (auto err = parse_target(url, target)) co_return err;
  if (target.type != boost::urls::host_type::ipv4 && target.type != boost::urls::host_type::ipv6 &&
      (target.type != boost::urls::host_type::name || !valid_dns_name(target.host)))
    co_return "TLS error: Invalid DNS name";

  std::vector<tcp::endpoint> endpoints;
  if (auto err = co_await resolve(target, deadline, options, endpoints)) co_return err;

  // TCP: every address in turn, under the attempt's deadline (which covers TLS and the upgrade
  // too).
  auto ex = co_await asio::this_coro::executor;
  beast::tcp_stream tcp(ex);
  tcp.expires_at(deadline);
  {
    auto [ec, endpoint] = co_await tcp.async_connect(endpoints, kAwait);
    if (ec) co_return describe(ec, Phase::Connecting, options, nullptr);
  }

  // TLS against the system's roots, with the server name sent and checked. The client context
  // holding them is shared by every connection and renewed when the sources change.
  const std::shared_ptr<const UpstreamTls> tls = upstream_tls();
  if (!tls->errors.empty())
    VT_LOG(core::log::Level::Warn, kTarget, "some native root CA certificates could not be loaded",
           {"errors", join_errors(tls->errors)});
  // Out of descriptors is what it is, not a lack of roots.
  if (!tls->context && tls->descriptor_error != 0)
    co_return "IO error: " + core::os_error_text(tls->descriptor_error);
  if (!tls->context)
    co_return "IO error: no native root CA certificates found (errors: " +
        join_errors(tls->errors) + ")";
  WsStream ws(options, tcp.release_socket(), *tls->context);
  TlsStream& tls_stream = ws.next_layer().next_layer();
  tls_stream.expires_at(deadline);
  SSL* ssl_handle = tls_stream.native_handle();
  if (target.type == boost::urls::host_type::name) {
    std::string name = target.host;
    if (name.back() == '.') name.pop_back();
    SSL_set_tlsext_host_name(ssl_handle, name.c_str());
    SSL_set_hostflags(ssl_handle, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    SSL_set1_host(ssl_handle, name.c_str());
  } else {
    X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl_handle), target.host.c_str());
  }
  {
    auto [ec] = co_await tls_stream.async_handshake(kAwait);
    if (ec) {
      long verify = SSL_get_verify_result(ssl_handle);
      if (verify != X509_V_OK && ec != beast::error::timeout)
        co_return std::string("IO error: invalid peer certificate: ") +
            X509_verify_cert_error_string(verify);
      co_return describe(ec, Phase::Connecting, options, nullptr);
    }
  }

  // The upgrade: Beast's request as it is (no header of our own), 101 required.
  ws.read_message_max(options.max_message_bytes);
  websocket::response_type response;
  {
    auto [ec] =
        co_await ws.async_handshake(response, target.host_and_port, target.resource, kAwait);
    if (ec == websocket::error::upgrade_declined)
      co_return "HTTP error: " + status_text(response.result_int());
    if (ec) co_return describe(ec, Phase::Connecting, options, &ws.next_layer().scanner());
  }

  // Connected. Nothing below waits until the guard exists.
  VT_LOG(core::log::Level::Info, kTarget, "WS handshake ok", {"host", inst.host},
         {"status", status_text(response.result_int())});
  guard.emplace(inst.host, ctx.connected);

  tls_stream.expires_never();
  ws.next_layer().set_idle_timeout(options.idle_timeout);
  ws.control_callback([&got_close](websocket::frame_type kind, beast::string_view) {
    if (kind == websocket::frame_type::close) got_close = true;
  });

  EnvelopeHandler handler(ctx);
  metrics::Counter* non_utf8 = nullptr;
  beast::flat_buffer buffer;
  auto on_message = [&] {
    auto data = buffer.cdata();
    std::string_view text(static_cast<const char*>(data.data()), data.size());
    if (ws.got_text() || simdjson::validate_utf8(text.data(), text.size())) {
      handler.handle_envelope(text);
    } else {
      if (!non_utf8)
        non_utf8 = &metrics::INSTANCE_DROPPED_TOTAL.with({inst.host, "non_utf8_binary"});
      non_utf8->inc();
    }
    buffer.consume(buffer.size());
    // A rare huge message should not pin its memory for the rest of the connection.
    if (buffer.capacity() > kKeptBufferBytes) buffer.shrink_to_fit();
  };
  tls_stream.next_read_is_awaited();
  auto [ec, thrown] = co_await async_read_messages(
      ws, buffer, on_message, [&got_close] { return got_close; }, kAwait);
  if (thrown) std::rethrow_exception(thrown);
  if (got_close || (ec && ended_by_close(ec, ws.next_layer().scanner()))) {
    VT_LOG(core::log::Level::Info, kTarget, "upstream sent Close", {"host", inst.host});
    co_return std::nullopt;
  }
  co_return describe(ec, Phase::Open, options, &ws.next_layer().scanner());
}

}  // namespace vellumtide::translator
