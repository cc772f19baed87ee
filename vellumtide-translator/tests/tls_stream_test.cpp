// The TLS stream on its own, against a real TLS server on loopback (wss_test_server.hpp).
#include "tls_stream.hpp"

// GCC 12 reports Asio's coroutine-frame allocator as a mismatched new/delete pair; it is not.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

#include <gtest/gtest.h>

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <csignal>
#include <functional>
#include <memory>
#include <thread>

#include "wss_test_server.hpp"

namespace vellumtide::translator {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using vt_test::Peer;
using vt_test::TestCerts;
using vt_test::WssServer;
constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);

// Runs `client` on a stream connected to `server` (handshake not done yet), bounded in time.
void with_stream(WssServer& server, std::function<asio::awaitable<void>(TlsStream&)> client) {
  asio::io_context ioc;
  asio::ssl::context context(asio::ssl::context::tls_client);
  context.load_verify_file(TestCerts::get().ca);
  context.set_verify_mode(asio::ssl::verify_peer);
  asio::ip::tcp::socket socket(ioc);
  socket.connect({asio::ip::make_address("127.0.0.1"), server.port()});
  TlsStream stream(std::move(socket), context);
  bool done = false;
  asio::co_spawn(ioc, client(stream), [&](std::exception_ptr e) {
    done = true;
    if (e) std::rethrow_exception(e);
  });
  ioc.run_for(10s);
  EXPECT_TRUE(done) << "the client did not end";
}

// "0,1,2,…" up to at least `size` bytes: any byte lost or moved shows.
std::string counting_text(std::size_t size) {
  std::string s;
  for (int i = 0; s.size() < size; ++i) s += std::to_string(i) + ',';
  return s;
}

TEST(TlsStream, CarriesDataBothWaysInAnyChunkingAndEndsWithEof) {
  const std::string payload = counting_text(200000);
  std::string request;
  WssServer server(TestCerts::get().cert, TestCerts::get().key, [&](Peer& p) {
    if (!p.tls_accept()) return;
    request = p.read_request();
    p.send_raw(payload);
    p.close_tls();
  });
  with_stream(server, [&](TlsStream& s) -> asio::awaitable<void> {
    auto [hs] = co_await s.async_handshake(kAwait);
    EXPECT_FALSE(hs) << hs.message();
    // A sequence of buffers goes out whole.
    const std::array<asio::const_buffer, 3> parts{
        asio::buffer(std::string_view("GET / HTTP/1.1\r\n")),
        asio::buffer(std::string_view("X: y\r\n")), asio::buffer(std::string_view("\r\n"))};
    auto [wec, wn] = co_await s.async_write_some(parts, kAwait);
    EXPECT_FALSE(wec) << wec.message();
    EXPECT_EQ(wn, 24u);
    std::string got;
    char buf[1000];
    for (;;) {
      auto [ec, n] = co_await s.async_read_some(asio::buffer(buf), kAwait);
      got.append(buf, n);
      if (ec) {
        EXPECT_EQ(ec, asio::error::eof) << ec.message();
        break;
      }
    }
    EXPECT_EQ(got.size(), payload.size());
    EXPECT_TRUE(got == payload);
  });
  EXPECT_EQ(request, "GET / HTTP/1.1\r\nX: y\r\n\r\n");
}

// Reads to the end in small pieces, each read started from the completion of the one before,
// every 50th marked as awaited; records how each completed.
struct ChainedReader {
  TlsStream& s;
  std::function<void(boost::system::error_code)> done = {};
  std::string got = {};
  char buf[100] = {};
  int reads = 0, depth = 0, max_depth = 0, inline_completions = 0, awaited_inline = 0;
  bool in_initiation = false;

  void start() {
    const bool awaited = reads++ % 50 == 0;
    if (awaited) s.next_read_is_awaited();
    max_depth = std::max(max_depth, ++depth);
    in_initiation = true;
    s.async_read_some(asio::buffer(buf),
                      [this, awaited](boost::system::error_code ec, std::size_t n) {
                        if (in_initiation) ++(awaited ? awaited_inline : inline_completions);
                        in_initiation = false;
                        got.append(buf, n);
                        if (ec)
                          done(ec);
                        else
                          start();
                      });
    in_initiation = false;
    --depth;
  }
};

TEST(TlsStream, ChainedReadsCompleteAtOnceBoundedAndAwaitedOnesThroughTheLoop) {
  const std::string payload = counting_text(200000);
  WssServer server(TestCerts::get().cert, TestCerts::get().key, [&](Peer& p) {
    if (!p.tls_accept()) return;
    p.read_request();
    p.send_raw(payload);
    p.close_tls();
  });
  with_stream(server, [&](TlsStream& s) -> asio::awaitable<void> {
    auto [hs] = co_await s.async_handshake(kAwait);
    EXPECT_FALSE(hs) << hs.message();
    auto [wec, wn] =
        co_await s.async_write_some(asio::buffer(std::string_view("GET\r\n\r\n")), kAwait);
    EXPECT_FALSE(wec) << wec.message();
    ChainedReader reader{s};
    auto [ec] = co_await asio::async_initiate<decltype(kAwait), void(boost::system::error_code)>(
        [&](auto handler) {
          // Resumed through the loop, so that the reader outlives the chain it ends.
          reader.done = [h = std::make_shared<decltype(handler)>(std::move(handler)),
                         ex = s.get_executor()](boost::system::error_code e) {
            asio::post(ex, [h, e] { (*h)(e); });
          };
          reader.start();
        },
        kAwait);
    EXPECT_EQ(ec, asio::error::eof) << ec.message();
    EXPECT_TRUE(reader.got == payload);
    EXPECT_GT(reader.inline_completions, 0);
    EXPECT_EQ(reader.awaited_inline, 0);
    EXPECT_LE(reader.max_depth, 16);
  });
}

TEST(TlsStream, DeadlinesAndCloseEndEveryLaterOperation) {
  WssServer silent(TestCerts::get().cert, TestCerts::get().key, [](Peer& p) {
    if (p.tls_accept()) p.wait_for_close();
  });
  with_stream(silent, [](TlsStream& s) -> asio::awaitable<void> {
    auto [hs] = co_await s.async_handshake(kAwait);
    EXPECT_FALSE(hs) << hs.message();
    char buf[16];
    s.expires_after(100ms);
    auto [ec1, n1] = co_await s.async_read_some(asio::buffer(buf), kAwait);
    EXPECT_EQ(ec1, boost::beast::error::timeout) << ec1.message();
    s.expires_never();
    auto [ec2, n2] = co_await s.async_read_some(asio::buffer(buf), kAwait);
    EXPECT_EQ(ec2, boost::beast::error::timeout) << ec2.message();
    s.close();
  });

  WssServer other(TestCerts::get().cert, TestCerts::get().key, [](Peer& p) {
    if (p.tls_accept()) p.wait_for_close();
  });
  with_stream(other, [](TlsStream& s) -> asio::awaitable<void> {
    auto [hs] = co_await s.async_handshake(kAwait);
    EXPECT_FALSE(hs) << hs.message();
    s.close();
    char buf[16];
    auto [ec, n] = co_await s.async_read_some(asio::buffer(buf), kAwait);
    EXPECT_EQ(ec, asio::error::bad_descriptor) << ec.message();
    auto [wec, wn] = co_await s.async_write_some(asio::buffer(std::string_view("x")), kAwait);
    EXPECT_EQ(wec, asio::error::bad_descriptor) << wec.message();
  });
}

// The deadline in force decides, however often it moved: renewing it later keeps a waiting read
// alive past the first deadline, and moving it earlier ends the read at the earlier one.
TEST(TlsStream, TheLatestDeadlineDecides) {
  WssServer silent(TestCerts::get().cert, TestCerts::get().key, [](Peer& p) {
    if (p.tls_accept()) p.wait_for_close();
  });
  with_stream(silent, [](TlsStream& s) -> asio::awaitable<void> {
    auto [hs] = co_await s.async_handshake(kAwait);
    EXPECT_FALSE(hs) << hs.message();
    s.expires_after(10s);
    s.expires_after(20s);
    s.expires_after(150ms);  // earlier than the timer: set again
    s.expires_after(400ms);  // later: the timer stays, and is set again when it fires
    const auto start = std::chrono::steady_clock::now();
    char buf[16];
    auto [ec, n] = co_await s.async_read_some(asio::buffer(buf), kAwait);
    const auto waited = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(ec, boost::beast::error::timeout) << ec.message();
    EXPECT_GE(waited, 400ms);
    EXPECT_LT(waited, 10s);
    s.close();
  });
}

// A peer that has gone gives a write error, never SIGPIPE (which would end this process).
TEST(TlsStream, WritesToAGonePeerFailWithoutASignal) {
  auto previous = std::signal(SIGPIPE, SIG_DFL);
  WssServer server(TestCerts::get().cert, TestCerts::get().key, [](Peer& p) {
    if (p.tls_accept()) p.drop_tcp();
  });
  with_stream(server, [](TlsStream& s) -> asio::awaitable<void> {
    auto [hs] = co_await s.async_handshake(kAwait);
    EXPECT_FALSE(hs) << hs.message();
    const std::string chunk(16384, 'x');
    boost::system::error_code ec;
    for (int i = 0; i < 1000 && !ec; ++i) {
      auto [wec, n] = co_await s.async_write_some(asio::buffer(chunk), kAwait);
      ec = wec;
    }
    EXPECT_TRUE(ec == asio::error::broken_pipe || ec == asio::error::connection_reset)
        << ec.message();
  });
  std::signal(SIGPIPE, previous);
}

// A stream belongs to the one thread of its loop; a build with assertions stops a step taken on
// another thread, an operation or a deadline alike.
TEST(TlsStreamDeathTest, AStepOnASecondThreadIsStopped) {
#ifdef NDEBUG
  GTEST_SKIP() << "assertions are off in this build";
#else
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const auto second_thread = [](std::function<void(TlsStream&)> step) {
    asio::io_context ioc;
    asio::ip::tcp::acceptor listener(ioc, {asio::ip::make_address("127.0.0.1"), 0});
    asio::ip::tcp::socket socket(ioc);
    socket.connect(listener.local_endpoint());
    asio::ssl::context context(asio::ssl::context::tls_client);
    TlsStream stream(std::move(socket), context);
    stream.expires_after(1h);
    std::thread([&] { step(stream); }).join();
  };
  EXPECT_DEATH(second_thread([](TlsStream& s) { s.expires_after(2h); }),
               "TlsStream used from a second thread");
  EXPECT_DEATH(second_thread([](TlsStream& s) {
                 char buf[16];
                 s.async_read_some(asio::buffer(buf),
                                   [](boost::system::error_code, std::size_t) {});
               }),
               "TlsStream used from a second thread");
#endif
}

}  // namespace
}  // namespace vellumtide::translator
