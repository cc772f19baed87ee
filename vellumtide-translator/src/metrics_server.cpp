// The HTTP side of the metrics module: the listener, the accept loop and one task per connection.
// The only translation unit of the module that includes Beast.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <cerrno>
#include <chrono>
#include <string>
#include <system_error>
#include <tuple>
#include <utility>

#include "metrics.hpp"
#include "vellumtide/core/io_error.hpp"
#include "vellumtide/core/log.hpp"
#include "vellumtide/core/task.hpp"

namespace vellumtide::translator::metrics {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using asio::ip::tcp;

constexpr std::string_view kTarget = "vellumtide_translator::metrics";
constexpr std::string_view kTextPlain = "text/plain; charset=utf-8";
// A connection stalled this long inside a request body or a response is closed. Waiting for a
// request head has the shorter limit of HttpLimits.
constexpr auto kIdleTimeout = std::chrono::seconds(60);
constexpr std::size_t kMaxRequestBody = 64 * 1024;

using core::OsError;

// The configured address as written in logs: 192.0.2.1:9090, [2001:db8::1]:9090.
std::string endpoint_text(const tcp::endpoint& ep) {
  const asio::ip::address addr = ep.address();
  if (addr.is_v4()) return addr.to_string() + ":" + std::to_string(ep.port());
  asio::ip::address_v6 v6 = addr.to_v6();
  const unsigned long scope = v6.scope_id();
  v6.scope_id(0);
  std::string text = "[" + v6.to_string();
  if (scope != 0) text += "%" + std::to_string(scope);
  return text + "]:" + std::to_string(ep.port());
}

tcp::acceptor bind_listener(const asio::any_io_executor& executor, const tcp::endpoint& bind) {
  const int fd =
      ::socket(bind.protocol().family(), SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_TCP);
  if (fd < 0) throw OsError(errno);
  const int one = 1;
  if (::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0 ||
      ::bind(fd, bind.data(), static_cast<socklen_t>(bind.size())) != 0 || ::listen(fd, 128) != 0) {
    const int err = errno;
    ::close(fd);
    throw OsError(err);
  }
  return tcp::acceptor(executor, bind.protocol(), fd);
}

struct Reply {
  http::status status;
  std::string body;
  bool has_content_type = true;
  bool allow = false;
};

Reply metrics_handler() {
  try {
    return {http::status::ok, encode_text()};
  } catch (const std::exception& e) {
    return {http::status::internal_server_error, e.what()};
  }
}

Reply health_handler(const ConnectedCount& connected) {
  if (connected.load() != 0) return {http::status::ok, "ok\n"};
  return {http::status::service_unavailable, "no instances connected\n"};
}

Reply route(http::verb method, std::string_view target, const ConnectedCount& connected) {
  target = target.substr(0, target.find('?'));
  const bool metrics = target == "/metrics";
  if (!metrics && target != "/health") return {http::status::not_found, {}, false};
  if (method != http::verb::get && method != http::verb::head)
    return {http::status::method_not_allowed, {}, false, true};
  return metrics ? metrics_handler() : health_handler(connected);
}

template <class Body>
void fill_header(http::response<Body>& res, const Reply& reply, std::size_t length) {
  if (reply.has_content_type) res.set(http::field::content_type, kTextPlain);
  if (reply.allow) res.set(http::field::allow, "GET,HEAD");
  res.content_length(length);
}

// The number of connections being served, shared by the accept loop and the connection tasks,
// which may run on different threads of one loop's pool.
using OpenCount = std::atomic<std::size_t>;

// One connection's place in the count, given back on every way out of its task, abandonment
// included.
class OpenSlot {
 public:
  explicit OpenSlot(std::shared_ptr<OpenCount> open) : open_(std::move(open)) {
    open_->fetch_add(1);
  }
  OpenSlot(OpenSlot&&) noexcept = default;
  ~OpenSlot() {
    if (open_) open_->fetch_sub(1);
  }

 private:
  std::shared_ptr<OpenCount> open_;
};

asio::awaitable<void> serve_connection(tcp::socket socket,
                                       std::shared_ptr<ConnectedCount> connected,
                                       std::chrono::milliseconds head_timeout) {
  beast::tcp_stream stream(std::move(socket));
  beast::flat_buffer buffer;
  for (;;) {
    // Read one request; end of stream, a timeout or a malformed request ends the connection.
    // The head must arrive within head_timeout, so a silent peer cannot hold its place.
    http::request_parser<http::string_body> parser;
    parser.body_limit(kMaxRequestBody);
    stream.expires_after(head_timeout);
    auto [head_ec, head_n] = co_await http::async_read_header(stream, buffer, parser,
                                                              asio::as_tuple(asio::use_awaitable));
    if (head_ec) break;
    if (!parser.is_done()) {
      stream.expires_after(kIdleTimeout);
      auto [read_ec, read_n] =
          co_await http::async_read(stream, buffer, parser, asio::as_tuple(asio::use_awaitable));
      if (read_ec) break;
    }
    const auto& req = parser.get();

    Reply reply = route(req.method(), req.target(), *connected);
    const bool keep_alive = req.keep_alive();
    stream.expires_after(kIdleTimeout);
    boost::system::error_code write_ec;
    if (req.method() == http::verb::head) {
      // Same status and headers as GET, without the body.
      http::response<http::empty_body> res(reply.status, req.version());
      fill_header(res, reply, reply.body.size());
      res.keep_alive(keep_alive);
      std::tie(write_ec, std::ignore) =
          co_await http::async_write(stream, res, asio::as_tuple(asio::use_awaitable));
    } else {
      http::response<http::string_body> res(reply.status, req.version());
      fill_header(res, reply, reply.body.size());
      res.body() = std::move(reply.body);
      res.keep_alive(keep_alive);
      std::tie(write_ec, std::ignore) =
          co_await http::async_write(stream, res, asio::as_tuple(asio::use_awaitable));
    }
    if (write_ec || !keep_alive) break;
  }
  boost::system::error_code ignored;
  stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
}

asio::awaitable<void> metrics_server_task(asio::any_io_executor executor, tcp::acceptor acceptor,
                                          std::shared_ptr<ConnectedCount> connected,
                                          HttpLimits limits) {
  auto open = std::make_shared<OpenCount>(0);
  try {
    asio::steady_timer pause(executor);
    for (;;) {
      auto [ec, socket] = co_await acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
      if (ec == asio::error::connection_refused || ec == asio::error::connection_aborted ||
          ec == asio::error::connection_reset)
        continue;  // the peer gave up before we took the connection
      if (ec) {
        // Out of descriptors or similar: give the system a moment before trying again.
        pause.expires_after(std::chrono::seconds(1));
        co_await pause.async_wait(asio::use_awaitable);
        continue;
      }
      // Beyond the cap a connection is taken off the backlog and closed, so the peer learns at
      // once and the descriptors in use stay bounded.
      if (open->load() >= limits.max_connections) {
        boost::system::error_code ignored;
        socket.close(ignored);
        continue;
      }
      core::spawn_task(
          executor,
          [](tcp::socket s, std::shared_ptr<ConnectedCount> c, [[maybe_unused]] OpenSlot slot,
             std::chrono::milliseconds head_timeout) -> asio::awaitable<void> {
            try {
              co_await serve_connection(std::move(s), std::move(c), head_timeout);
            } catch (const std::exception&) {
              // A failed connection ends alone and quietly.
            }
          }(std::move(socket), connected, OpenSlot(open), limits.head_timeout),
          "metrics connection");
    }
  } catch (const std::exception& e) {
    VT_LOG(core::log::Level::Error, kTarget, "metrics server exited",
           {"error", core::log::error_text(e)});
  }
}

}  // namespace

void start_metrics_server(const boost::asio::any_io_executor& executor,
                          const boost::asio::ip::tcp::endpoint& bind,
                          std::shared_ptr<ConnectedCount> connected_instances, HttpLimits limits) {
  tcp::acceptor acceptor = bind_listener(executor, bind);
  VT_LOG(core::log::Level::Info, kTarget, "translator metrics + health server listening",
         {"bind", endpoint_text(bind)});
  core::spawn_task(
      executor,
      metrics_server_task(executor, std::move(acceptor), std::move(connected_instances), limits),
      "metrics server");
}

}  // namespace vellumtide::translator::metrics
