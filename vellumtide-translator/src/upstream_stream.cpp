// The WebSocket connection to one instance's streaming endpoint. This is the only translation unit
// that includes Beast's WebSocket layer; TLS comes from tls_stream.
#include "upstream_stream.hpp"

#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <simdjson.h>

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/compose.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <exception>
#include <vector>

#include "connected_guard.hpp"
#include "envelope.hpp"
#include "frame_scanner.hpp"
#include "http_status_text.hpp"
#include "stream_error.hpp"
#include "streaming_url.hpp"
#include "tls_roots.hpp"
#include "tls_stream.hpp"
#include "upstream_connect.hpp"
#include "vellumtide/core/io_error.hpp"
#include "vellumtide/core/log.hpp"

namespace vellumtide::translator {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

namespace {

constexpr std::string_view kTarget = kUpstreamLogTarget;
constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);
// A read buffer grown past this by a large message is given back after it; statuses stay far below.
constexpr std::size_t kKeptBufferBytes = 64 << 10;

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

}  // namespace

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
    if (ec) co_return describe_stream_error(ec, StreamPhase::Connecting, options, nullptr);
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
      co_return describe_stream_error(ec, StreamPhase::Connecting, options, nullptr);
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
    if (ec)
      co_return describe_stream_error(ec, StreamPhase::Connecting, options,
                                      &ws.next_layer().scanner());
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
  metrics::HeldSeries<metrics::Counter, 2> non_utf8(metrics::INSTANCE_DROPPED_TOTAL,
                                                    {inst.host, metrics::reason::kNonUtf8Binary});
  beast::flat_buffer buffer;
  auto on_message = [&] {
    auto data = buffer.cdata();
    std::string_view text(static_cast<const char*>(data.data()), data.size());
    if (ws.got_text() || simdjson::validate_utf8(text.data(), text.size())) {
      handler.handle_envelope(text);
    } else {
      non_utf8.get().inc();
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
  co_return describe_stream_error(ec, StreamPhase::Open, options, &ws.next_layer().scanner());
}
}  // namespace vellumtide::translator
