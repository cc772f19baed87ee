// The WebSocket connection against a real TLS server on loopback (wss_test_server.hpp), trusting
// only the test's own CA through SSL_CERT_FILE and an empty SSL_CERT_DIR.
#include "upstream_stream.hpp"

#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "support/saved_env.hpp"
#include "wss_test_server.hpp"

namespace vellumtide::translator {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using vt_test::Frame;
using vt_test::Peer;
using vt_test::TestCerts;
using vt_test::WssServer;

// Sends a ping and waits for its pong: once it is back, the client has handled everything sent
// before the ping.
bool sync(Peer& peer, std::string_view payload = "sync") {
  // Opcode 0x9 is a ping and 0xA a pong. Any other frame the client sends meanwhile is skipped; a
  // pong with a different payload, or a read that fails or times out, gives false.
  peer.send_frame(0x9, payload);
  while (auto f = peer.read_frame())
    if (f->opcode == 0xA) return f->payload == payload;
  return false;
}

// When the TLS handshake fails no request is read and the script carries on with a peer that never
// upgraded.
void upgrade(Peer& peer) {
  if (peer.tls_accept()) peer.accept_upgrade(peer.read_request());
}

// Each test builds its own context and server, so only the process-wide metrics and environment
// carry between tests.
class UpstreamStream : public ::testing::Test {
 protected:
  // Runs once for the suite: ignoring SIGPIPE makes a write to a closed socket fail with an error
  // instead of ending the process, and calling TestCerts::get() here creates the certificates
  // before the first test starts.
  static void SetUpTestSuite() {
    std::signal(SIGPIPE, SIG_IGN);
    TestCerts::get();
  }

  // Applied before every test because several tests overwrite or unset these variables.
  void SetUp() override { trust_only_test_ca(); }

  static void trust_only_test_ca() {
    setenv("SSL_CERT_FILE", TestCerts::get().ca.c_str(), 1);
    setenv("SSL_CERT_DIR", "", 1);
  }

  // The broadcast receiver is a local that ends at return, and the connected counter starts at 3,
  // so a test sees an open connection as 4 and its end as 3 again. Host is usually replaced once
  // the server exists, because its port is known only then.
  static InstanceContext make_ctx(std::string host, std::string token = "token123",
                                  std::string stream = "public") {
    auto [sender, receiver] = make_broadcast(16);
    InstanceContext ctx{{nullptr, nullptr, sender, std::make_shared<metrics::ConnectedCount>(3)},
                        Instance{}};
    ctx.instance.host = std::move(host);
    ctx.instance.access_token = std::move(token);
    ctx.instance.stream = std::move(stream);
    return ctx;
  }

  // Timeouts short enough to keep failing cases fast; cases that test a timeout shorten one
  // further through their tune function.
  static StreamOptions fast() {
    StreamOptions o;
    o.connect_timeout = 5s;
    o.idle_timeout = 5s;
    o.close_timeout = 1s;
    return o;
  }

  // Runs one connection to its end (bounded) and returns its result.
  static std::optional<std::string> run(InstanceContext& ctx, StreamOptions options = fast()) {
    asio::io_context ioc;
    // The outer optional stays empty while the connection runs; an inner nullopt is a clean end
    // and a string is the failure description.
    std::optional<std::optional<std::string>> result;
    asio::co_spawn(ioc, stream_once(ctx, options),
                   [&](std::exception_ptr e, std::optional<std::string> r) {
                     // An exception from stream_once is rethrown out of ioc.run_for, failing the
                     // test instead of passing as a result.
                     if (e) std::rethrow_exception(e);
                     result = std::move(r);
                   });
    // 20 seconds exceeds every timeout in fast(); a coroutine still running then is abandoned when
    // ioc is destroyed at return.
    ioc.run_for(20s);
    if (!result) {
      ADD_FAILURE() << "the connection did not end";
      // The sentinel matches neither nullopt nor any expected description, so the caller's checks
      // fail too.
      return "<did not end>";
    }
    return *result;
  }

  // Metrics are process-wide and keyed by host, so tests preset a value or take differences around
  // a run.
  static std::int64_t gauge(const std::string& host) {
    return metrics::INSTANCE_CONNECTED.with({host}).value();
  }
  static std::uint64_t received(const std::string& host) {
    return metrics::EVENTS_RECEIVED_TOTAL.with({host}).value();
  }

  vt_test::SavedEnv env_{"SSL_CERT_FILE", "SSL_CERT_DIR"};
};

TEST_F(UpstreamStream, ConnectsAnswersPingsAndEndsCleanlyOnClose) {
  // Written by the server thread and read only after the server's destructor has joined it at the
  // end of the inner block.
  struct Seen {
    std::string request, sni;
    bool pong = false;
    std::int64_t gauge = -1;
    std::uint64_t count = 0;
    std::optional<Frame> close_reply;
  } seen;
  // The token's '+', '/' and '=' must be percent-encoded in the query; the ':' in the stream name
  // must not.
  InstanceContext ctx = make_ctx("", "a+b/c=d", "public:local");
  {
    WssServer server(TestCerts::get().cert, TestCerts::get().key, [&](Peer& peer) {
      if (!peer.tls_accept()) return;
      // Read after the handshake, when the client's server name is known.
      seen.sni = peer.sni();
      seen.request = peer.read_request();
      peer.accept_upgrade(seen.request);
      // The client must answer this ping with a pong carrying the same payload.
      seen.pong = sync(peer, "are you there");
      // Sampled while the connection is open: the gauge should be 1 and the counter 3 + 1 = 4.
      seen.gauge = gauge(ctx.instance.host);
      seen.count = ctx.connected->load();
      // A server-initiated Close; the next frame read should be the client's Close in reply.
      peer.send_frame(0x8, std::string("\x03\xe8", 2));
      seen.close_reply = peer.read_frame();
      peer.wait_for_close();
    });
    // By name, so the client has a host name to send in TLS, checked below as "localhost".
    ctx.instance.host = server.localhost();
    testing::internal::CaptureStdout();
    // nullopt means the connection ended cleanly.
    EXPECT_EQ(run(ctx), std::nullopt);
    std::string log = testing::internal::GetCapturedStdout();

    // Log lines are JSON on stdout, so matching the quotes checks whole field values.
    EXPECT_NE(log.find("\"connecting upstream\""), std::string::npos) << log;
    EXPECT_NE(log.find("\"stream\":\"public:local\""), std::string::npos) << log;
    EXPECT_NE(log.find("\"WS handshake ok\""), std::string::npos) << log;
    EXPECT_NE(log.find("\"status\":\"101 Switching Protocols\""), std::string::npos) << log;
    EXPECT_NE(log.find("\"upstream sent Close\""), std::string::npos) << log;
    // Neither the raw nor the encoded token may appear in the log, though the request line carries
    // the encoded one.
    EXPECT_EQ(log.find("a+b"), std::string::npos) << "token logged: " << log;
    EXPECT_EQ(log.find("a%2Bb"), std::string::npos) << "token logged: " << log;
  }
  EXPECT_TRUE(seen.pong);
  EXPECT_EQ(seen.gauge, 1);
  // Once the run is over the gauge is back to 0 and the counter back to 3.
  EXPECT_EQ(seen.count, 4u);
  EXPECT_EQ(gauge(ctx.instance.host), 0);
  EXPECT_EQ(ctx.connected->load(), 3u);
  EXPECT_EQ(seen.sni, "localhost");
  ASSERT_TRUE(seen.close_reply);
  EXPECT_EQ(seen.close_reply->opcode, 0x8u);

  // rfind at 0 checks a prefix: a+b/c=d becomes a%2Bb%2Fc%3Dd while public:local is sent as is.
  EXPECT_EQ(
      seen.request.rfind(
          "GET /api/v1/streaming?stream=public:local&access_token=a%2Bb%2Fc%3Dd HTTP/1.1\r\n", 0),
      0u)
      << seen.request;
  EXPECT_NE(seen.request.find("Host: " + ctx.instance.host + "\r\n"), std::string::npos);
  // The token travels only in the query; none of these headers may appear in the handshake.
  for (const char* absent : {"Authorization", "User-Agent", "Sec-WebSocket-Protocol", "Origin"})
    EXPECT_EQ(seen.request.find(absent), std::string::npos) << absent << " in " << seen.request;
}

// Whatever the server's own reason phrase, the text is the code and the gap fill's phrase.
TEST_F(UpstreamStream, RejectedUpgradeIsAnHttpErrorAndNeverCountsAsConnected) {
  // 203 is a success code that is still not 101; 444, 499 and 599 have no standard phrase and get
  // the fill text.
  const std::pair<unsigned, const char*> cases[] = {
      {401, "401 Unauthorized"},          {203, "203 Non Authoritative Information"},
      {418, "418 I'm a teapot"},          {444, "444 <unknown status code>"},
      {499, "499 <unknown status code>"}, {599, "599 <unknown status code>"},
  };
  for (const auto& [code, text] : cases) {
    SCOPED_TRACE(code);
    InstanceContext ctx = make_ctx("");
    // code is copied into the lambda, which runs on the server thread.
    WssServer server(TestCerts::get().cert, TestCerts::get().key, [code = code](Peer& peer) {
      if (!peer.tls_accept()) return;
      peer.read_request();
      // The server's own phrase "Whatever" must not reach the description.
      peer.send_raw("HTTP/1.1 " + std::to_string(code) +
                    " Whatever\r\nContent-Length: 5\r\n\r\nnope!");
      peer.wait_for_close();
    });
    ctx.instance.host = server.host();
    // Preset to 7 so a change shows: a rejected upgrade must neither set the gauge to 1 nor lower
    // it to 0.
    metrics::INSTANCE_CONNECTED.with({ctx.instance.host}).set(7);
    testing::internal::CaptureStdout();
    EXPECT_EQ(run(ctx), std::string("HTTP error: ") + text);
    std::string log = testing::internal::GetCapturedStdout();
    EXPECT_EQ(log.find("WS handshake ok"), std::string::npos) << log;
    EXPECT_EQ(gauge(ctx.instance.host), 7);
    EXPECT_EQ(ctx.connected->load(), 3u);
  }
}

// Once a Close frame is in, the connection ends cleanly, whatever its code or reason (codes the
// protocol reserves or leaves unassigned, a reason that is not UTF-8) and even when the server
// resets the connection before the reply to its Close can be sent.
TEST_F(UpstreamStream, AnyCloseFrameEndsTheConnectionCleanly) {
  // Two big-endian code bytes then the reason; code(1000, "bye") gives 1000 >> 8 = 3 and 1000 &
  // 0xFF = 232, followed by "bye".
  auto code = [](unsigned c, std::string_view reason = {}) {
    std::string payload{static_cast<char>(c >> 8), static_cast<char>(c & 0xFF)};
    return payload.append(reason);
  };
  struct Case {
    const char* name;
    std::string payload;
    bool reset = false;  // the server leaves a pong unread and closes: its TCP answers with RST
  };
  const Case cases[] = {
      {"no code", ""},
      {"1000 with a reason", code(1000, "bye")},
      {"4000, for private use", code(4000)},
      {"1005, never sent on the wire", code(1005)},
      {"1006, never sent on the wire", code(1006)},
      {"1015, never sent on the wire", code(1015)},
      {"999, below the range", code(999)},
      {"2999, unassigned", code(2999)},
      {"1004, reserved", code(1004)},
      {"a code cut to one byte", std::string("\x03", 1)},
      {"a reason that is not UTF-8", code(1000, "caf\xc3")},
      {"an unassigned code and a reason that is not UTF-8", code(1006, "\xff\xfe")},
      {"1000, then a reset", code(1000), true},
      {"1005, then a reset", code(1005), true},
      {"a reason that is not UTF-8, then a reset", code(1000, "\xff"), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    InstanceContext ctx = make_ctx("");
    // c is captured by reference; the cases array outlives each server, whose destructor joins its
    // thread before the next iteration.
    WssServer server(TestCerts::get().cert, TestCerts::get().key, [&c](Peer& p) {
      upgrade(p);
      sync(p);
      if (c.reset) {
        p.send_frame(0x9, "left unread");
        // Gives the client's pong time to reach the server's socket before it is closed unread.
        std::this_thread::sleep_for(20ms);
      }
      p.send_frame(0x8, c.payload);
      if (c.reset)
        p.drop_tcp();
      else
        p.wait_for_close();
    });
    ctx.instance.host = server.host();
    testing::internal::CaptureStdout();
    EXPECT_EQ(run(ctx), std::nullopt);
    std::string log = testing::internal::GetCapturedStdout();
    // The Close is logged whatever its payload, but the reason text itself must not be.
    EXPECT_NE(log.find("\"upstream sent Close\""), std::string::npos) << log;
    EXPECT_EQ(log.find("bye"), std::string::npos) << "reason logged: " << log;
    // The connection was open, so the gauge falls back to 0 and the counter to 3.
    EXPECT_EQ(gauge(ctx.instance.host), 0);
    EXPECT_EQ(ctx.connected->load(), 3u);
  }
}

// Every way a server can end or break an open connection, with its description.
TEST_F(UpstreamStream, ConnectionFailuresCarryTheirDescriptions) {
  struct Case {
    const char* name;
    std::function<void(Peer&)> script;
    std::string expected;  // a prefix when it ends with '*'
    // The default leaves fast() unchanged.
    std::function<void(StreamOptions&)> tune = [](StreamOptions&) {};
  };
  const Case cases[] = {
      {"TCP dropped without TLS close",
       [](Peer& p) {
         upgrade(p);
         sync(p);
         // Closes TCP with no TLS close_notify.
         p.drop_tcp();
       },
       "IO error: peer closed connection without sending TLS close_notify: *"},
      {"TLS closed without a WebSocket Close",
       [](Peer& p) {
         upgrade(p);
         sync(p);
         // close_notify arrives, but no WebSocket Close ever does.
         p.close_tls();
       },
       "WebSocket protocol error: Connection reset without closing handshake"},
      {"text message that is not UTF-8",
       [](Peer& p) {
         upgrade(p);
         // A text frame ending in an incomplete multi-byte sequence.
         p.send_frame(0x1, "caf\xc3");
         p.wait_for_close();
       },
       "UTF-8 encoding error"},
      {"frame header above the 16 MiB default",
       [](Peer& p) {
         upgrade(p);
         // The header declares (16 << 20) + 1 = 16777217 bytes while only 4 follow, so the client
         // must reject on the header alone.
         p.send_raw(Peer::frame(0x2, "xxxx", true, (16u << 20) + 1));
         p.wait_for_close();
       },
       "Space limit exceeded: Message too long: 16777217 > 16777216"},
      {"frame above a smaller limit",
       [](Peer& p) {
         upgrade(p);
         // 100 bytes fits the limit exactly; 101 is the first size over it.
         p.send_frame(0x1, std::string(100, 'a'));
         p.send_frame(0x1, std::string(101, 'a'));
         p.wait_for_close();
       },
       "Space limit exceeded: Message too long: 101 > 100",
       [](StreamOptions& o) { o.max_frame_bytes = 100; }},
      {"fragments adding up beyond the message limit",
       [](Peer& p) {
         upgrade(p);
         // Each fragment fits the 100-byte frame limit, but the message reaches 100, 200, then 300
         // > 250; the ping between fragments must not disturb reassembly.
         p.send_frame(0x1, std::string(100, 'a'), false);
         p.send_frame(0x9, "ping between fragments");
         p.send_frame(0x0, std::string(100, 'a'), false);
         p.send_frame(0x0, std::string(100, 'a'), true);
         p.wait_for_close();
       },
       "Space limit exceeded: Message too long: 300 > 250",
       [](StreamOptions& o) {
         o.max_frame_bytes = 100;
         o.max_message_bytes = 250;
       }},
      {"masked server frame",
       [](Peer& p) {
         upgrade(p);
         p.send_raw(std::string("\x81\x82\x01\x02\x03\x04\x60\x60", 8));
         p.wait_for_close();
       },
       "WebSocket protocol error: The WebSocket frame was masked"},
      {"wrong Sec-WebSocket-Accept",
       [](Peer& p) {
         if (!p.tls_accept()) return;
         p.read_request();
         // An accept value that cannot match the client's key.
         p.send_raw(
             "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: "
             "Upgrade\r\nSec-WebSocket-Accept: AAAAAAAAAAAAAAAAAAAAAAAAAAA=\r\n\r\n");
         p.wait_for_close();
       },
       "WebSocket protocol error: The WebSocket handshake Sec-WebSocket-Accept field is invalid"},
      {"silent after the upgrade",
       [](Peer& p) {
         // No frames follow; wait_for_close discards the client's pings without answering, so
         // nothing reaches the client for 300ms.
         upgrade(p);
         p.wait_for_close();
       },
       "IO error: connection idle: nothing received for 300ms",
       [](StreamOptions& o) { o.idle_timeout = 300ms; }},
      {"TLS handshake never answered", [](Peer& p) { p.wait_for_tcp_close(); },
       "IO error: connection attempt timed out after 300ms",
       [](StreamOptions& o) { o.connect_timeout = 300ms; }},
      {"upgrade never answered",
       [](Peer& p) {
         // TLS completes but the upgrade gets no response; the connect timeout covers that step as
         // well.
         if (!p.tls_accept()) return;
         p.wait_for_close();
       },
       "IO error: connection attempt timed out after 400ms",
       [](StreamOptions& o) { o.connect_timeout = 400ms; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    InstanceContext ctx = make_ctx("");
    WssServer server(TestCerts::get().cert, TestCerts::get().key, c.script);
    ctx.instance.host = server.host();
    StreamOptions options = fast();
    c.tune(options);
    auto result = run(ctx, options);
    // Every case here must end with a description, never cleanly.
    ASSERT_TRUE(result);
    if (c.expected.back() == '*')
      EXPECT_EQ(result->rfind(c.expected.substr(0, c.expected.size() - 1), 0), 0u) << *result;
    else
      EXPECT_EQ(*result, c.expected);
    EXPECT_EQ(ctx.connected->load(), 3u);
    // Descriptions stay on a single line.
    EXPECT_EQ(result->find('\n'), std::string::npos);
  }
}

TEST_F(UpstreamStream, PingsKeepAnOtherwiseQuietConnectionAlive) {
  InstanceContext ctx = make_ctx("");
  WssServer server(TestCerts::get().cert, TestCerts::get().key, [](Peer& p) {
    upgrade(p);
    // 12 pings 100ms apart last more than the 700ms idle timeout, so only the pings themselves
    // keep the client from giving up; a failed sync ends the script early.
    for (int i = 0; i < 12; ++i) {
      std::this_thread::sleep_for(100ms);
      if (!sync(p)) return;
    }
    p.send_frame(0x8, "");
    p.wait_for_close();
  });
  ctx.instance.host = server.host();
  StreamOptions options = fast();
  options.idle_timeout = 700ms;
  EXPECT_EQ(run(ctx, options), std::nullopt);
}

TEST_F(UpstreamStream, BinaryMessagesReachTheHandlerOnlyAsValidUtf8) {
  InstanceContext ctx = make_ctx("");
  WssServer server(TestCerts::get().cert, TestCerts::get().key, [](Peer& p) {
    upgrade(p);
    p.send_frame(0x2, "not json");      // valid UTF-8: handled
    p.send_frame(0x2, "\xff\xfe{}");    // invalid: counted and skipped
    p.send_frame(0x2, "");              // empty: handled as empty text
    p.send_frame(0x2, "caf\xc3\xa9");   // valid two-byte sequence: handled
    p.send_frame(0x2, "\xed\xa0\x80");  // an encoded surrogate is not UTF-8
    p.send_frame(0x1, "[1]");           // text: handled
    // Ensures every earlier frame was handled before the Close.
    sync(p);
    p.send_frame(0x8, "");
    p.wait_for_close();
  });
  ctx.instance.host = server.host();
  // Counter for binary messages skipped as non-UTF-8.
  auto& dropped = metrics::INSTANCE_DROPPED_TOTAL.with({ctx.instance.host, "non_utf8_binary"});
  const auto received_before = received(ctx.instance.host), dropped_before = dropped.value();
  EXPECT_EQ(run(ctx), std::nullopt);
  // 4 handled: "not json", the empty one, the two-byte one and "[1]"; 2 dropped: the invalid bytes
  // and the encoded surrogate.
  EXPECT_EQ(received(ctx.instance.host) - received_before, 4u);
  EXPECT_EQ(dropped.value() - dropped_before, 2u);
}

TEST_F(UpstreamStream, FramesSplitAcrossRecordsAndLongFramesAreFollowed) {
  InstanceContext ctx = make_ctx("");
  WssServer server(TestCerts::get().cert, TestCerts::get().key, [](Peer& p) {
    upgrade(p);
    // One frame delivered one byte per TLS record, header included.
    for (char c : Peer::frame(0x1, "{\"event\":\"x\"}")) p.send_raw(std::string(1, c));
    // 16-bit and 64-bit length forms, then a fragmented message.
    p.send_frame(0x1, std::string(300, ' ') + "{}");
    // 302 bytes needs the 16-bit length form and 70002 the 64-bit form.
    p.send_frame(0x2, std::string(70000, ' ') + "{}");
    // "[" and "]" reassemble into one message.
    p.send_frame(0x1, "[", false);
    p.send_frame(0x0, "]", true);
    sync(p);
    p.send_frame(0x8, "");
    p.wait_for_close();
  });
  ctx.instance.host = server.host();
  const auto received_before = received(ctx.instance.host);
  EXPECT_EQ(run(ctx), std::nullopt);
  // 4 = the split frame, the two long frames and the reassembled message.
  EXPECT_EQ(received(ctx.instance.host) - received_before, 4u);
}

TEST_F(UpstreamStream, CertificatesAreCheckedAgainstTheTrustedRootsAndTheHost) {
  struct Case {
    const char* name;
    bool self_signed;  // else the CA-signed certificate for other.invalid
    bool by_name;      // localhost:PORT, else 127.0.0.1:PORT
    const char* reason;
  };
  const Case cases[] = {
      {"untrusted, by address", true, false, "self-signed certificate"},
      {"untrusted, by name", true, true, "self-signed certificate"},
      {"other host name", false, true, "hostname mismatch"},
      {"other address", false, false, "IP address mismatch"},
  };
  const auto& certs = TestCerts::get();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    InstanceContext ctx = make_ctx("");
    WssServer server(c.self_signed ? certs.self_cert : certs.other_cert,
                     c.self_signed ? certs.self_key : certs.other_key,
                     [](Peer& p) { p.tls_accept(); });
    ctx.instance.host = c.by_name ? server.localhost() : server.host();
    EXPECT_EQ(run(ctx), std::string("IO error: invalid peer certificate: ") + c.reason);
    EXPECT_EQ(ctx.connected->load(), 3u);
  }
}

TEST_F(UpstreamStream, RootCertificatesAreReadFromTheEnvironmentOnEveryAttempt) {
  InstanceContext ctx = make_ctx("");
  {
    // Nothing loads at all: the failures are still listed in a warning first.
    setenv("SSL_CERT_FILE", "/nonexistent/ca.pem", 1);
    // The server never sees TLS; the client fails because it has no roots.
    WssServer server(TestCerts::get().cert, TestCerts::get().key,
                     [](Peer& p) { p.wait_for_tcp_close(); });
    ctx.instance.host = server.host();
    testing::internal::CaptureStdout();
    EXPECT_EQ(run(ctx),
              "IO error: no native root CA certificates found (errors: [could not read "
              "/nonexistent/ca.pem: No such file or directory (os error 2)])");
    std::string log = testing::internal::GetCapturedStdout();
    EXPECT_NE(log.find("\"level\":\"WARN\""), std::string::npos) << log;
    EXPECT_NE(log.find("some native root CA certificates could not be loaded"), std::string::npos)
        << log;
    EXPECT_NE(log.find("could not read /nonexistent/ca.pem"), std::string::npos) << log;
  }
  {
    // Only a directory list, one entry missing: the other one is enough, with a warning.
    std::filesystem::path dir = TestCerts::get().dir + "/roots";
    // The roots directory holds the CA and one file that is not a certificate.
    std::filesystem::create_directories(dir);
    std::filesystem::copy_file(TestCerts::get().ca, dir / "ca.pem",
                               std::filesystem::copy_options::overwrite_existing);
    std::ofstream(dir / "junk.txt") << "not a certificate\n";
    unsetenv("SSL_CERT_FILE");
    // A colon-separated list whose first entry does not exist.
    setenv("SSL_CERT_DIR", ("/nonexistent-dir:" + dir.string()).c_str(), 1);
    // The warning must appear on both attempts, so the roots are loaded again each time.
    for (int attempt = 0; attempt < 2; ++attempt) {
      SCOPED_TRACE(attempt);
      WssServer server(TestCerts::get().cert, TestCerts::get().key, [](Peer& p) {
        upgrade(p);
        p.send_frame(0x8, "");
        p.wait_for_close();
      });
      ctx.instance.host = server.host();
      testing::internal::CaptureStdout();
      EXPECT_EQ(run(ctx), std::nullopt);
      std::string log = testing::internal::GetCapturedStdout();
      EXPECT_NE(log.find("some native root CA certificates could not be loaded"), std::string::npos)
          << log;
      EXPECT_NE(log.find("/nonexistent-dir"), std::string::npos) << log;
    }
  }
  {
    // The same bundle path, rewritten between two attempts: the second one trusts the new roots.
    std::filesystem::path bundle = TestCerts::get().dir + "/rewritten.pem";
    // The bundle first holds only the self-signed certificate, which did not issue the server's.
    std::filesystem::copy_file(TestCerts::get().self_cert, bundle,
                               std::filesystem::copy_options::overwrite_existing);
    setenv("SSL_CERT_FILE", bundle.c_str(), 1);
    setenv("SSL_CERT_DIR", "", 1);
    auto attempt = [&] {
      WssServer server(TestCerts::get().cert, TestCerts::get().key, [](Peer& p) {
        upgrade(p);
        p.send_frame(0x8, "");
        p.wait_for_close();
      });
      ctx.instance.host = server.host();
      return run(ctx);
    };
    EXPECT_EQ(attempt(),
              "IO error: invalid peer certificate: unable to get local issuer certificate");
    // Same path, now the CA; the next attempt must pick up the new contents.
    std::filesystem::copy_file(TestCerts::get().ca, bundle,
                               std::filesystem::copy_options::overwrite_existing);
    EXPECT_EQ(attempt(), std::nullopt);
  }
}

TEST_F(UpstreamStream, FailuresBeforeTheServerHaveTheirDescriptions) {
  // A port with nothing listening.
  asio::io_context probe;
  // Port 0 asks for a free port; closing the acceptor at once leaves nothing listening there.
  asio::ip::tcp::acceptor acceptor(probe, {asio::ip::make_address("127.0.0.1"), 0});
  auto port = acceptor.local_endpoint().port();
  acceptor.close();

  struct Case {
    std::string host;
    std::string expected;  // a prefix when it ends with '*'
  };
  // Cases: a space in the host, a port above 65535, an empty host, and names that are not valid
  // DNS names.
  const Case cases[] = {
      {"127.0.0.1:" + std::to_string(port), "IO error: Connection refused (os error 111)"},
      {"exa mple.org", "URL error: *"},
      {"example.org:99999", "URL error: invalid port number"},
      {"", "URL error: *"},
      {"bad!name.example", "TLS error: Invalid DNS name"},
      {"under-.example", "TLS error: Invalid DNS name"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host);
    InstanceContext ctx = make_ctx(c.host);
    auto result = run(ctx);
    ASSERT_TRUE(result);
    if (c.expected.back() == '*')
      EXPECT_EQ(result->rfind(c.expected.substr(0, c.expected.size() - 1), 0), 0u) << *result;
    else
      EXPECT_EQ(*result, c.expected);
  }
}

// Runs the io_context until `done` holds (bounded).
template <class Pred>
bool run_until(asio::io_context& ioc, Pred done) {
  // run_one_for wakes at least every 10ms to check done, even with no handler ready; 10 seconds
  // bounds the whole wait.
  auto end = std::chrono::steady_clock::now() + 10s;
  while (!done() && std::chrono::steady_clock::now() < end) ioc.run_one_for(10ms);
  return done();
}

TEST_F(UpstreamStream, AbandonedConnectionLowersGaugeAndCountExactlyOnce) {
  InstanceContext ctx = make_ctx("");
  WssServer server(TestCerts::get().cert, TestCerts::get().key, [](Peer& p) {
    upgrade(p);
    p.wait_for_close();
  });
  ctx.instance.host = server.host();
  {
    asio::io_context ioc;
    // The handler must never run: the coroutine is abandoned, not completed.
    asio::co_spawn(ioc, stream_once(ctx, fast()), [](std::exception_ptr, auto) {
      ADD_FAILURE() << "the connection ended by itself";
    });
    // A counter of 4 means the connection is up.
    ASSERT_TRUE(run_until(ioc, [&] { return ctx.connected->load() == 4; }));
    EXPECT_EQ(gauge(ctx.instance.host), 1);
  }  // the runtime ends with the connection waiting for its next message
  // Destroying ioc destroyed the suspended coroutine, and that alone must have brought gauge and
  // counter back.
  EXPECT_EQ(gauge(ctx.instance.host), 0);
  EXPECT_EQ(ctx.connected->load(), 3u);
}

TEST_F(UpstreamStream, ConnectionAbandonedWhileConnectingTouchesNothing) {
  InstanceContext ctx = make_ctx("");
  // The server never answers TLS, so the client stays inside its connection attempt.
  WssServer server(TestCerts::get().cert, TestCerts::get().key,
                   [](Peer& p) { p.wait_for_tcp_close(); });
  ctx.instance.host = server.host();
  // Preset to 7 so that any change by the abandoned attempt would show.
  metrics::INSTANCE_CONNECTED.with({ctx.instance.host}).set(7);
  {
    asio::io_context ioc;
    asio::co_spawn(ioc, stream_once(ctx, fast()), [](std::exception_ptr, auto) {
      ADD_FAILURE() << "the connection ended by itself";
    });
    // After the accept, 50ms more leaves the client waiting on its TLS handshake when ioc is
    // destroyed.
    ASSERT_TRUE(run_until(ioc, [&] { return server.accepted(); }));
    ioc.run_for(50ms);
  }
  EXPECT_EQ(gauge(ctx.instance.host), 7);
  EXPECT_EQ(ctx.connected->load(), 3u);
}

TEST_F(UpstreamStream, CancelledConnectionEndsWithAnErrorAndReleasesTheGuard) {
  InstanceContext ctx = make_ctx("");
  WssServer server(TestCerts::get().cert, TestCerts::get().key, [](Peer& p) {
    upgrade(p);
    p.wait_for_close();
  });
  ctx.instance.host = server.host();
  asio::io_context ioc;
  asio::cancellation_signal cancel;
  std::optional<std::optional<std::string>> result;
  // The slot links cancel to the coroutine, so emit reaches the operation it is waiting on.
  asio::co_spawn(ioc, stream_once(ctx, fast()),
                 asio::bind_cancellation_slot(
                     cancel.slot(), [&](std::exception_ptr, std::optional<std::string> r) {
                       result = std::move(r);
                     }));
  ASSERT_TRUE(run_until(ioc, [&] { return ctx.connected->load() == 4; }));
  // Terminal cancellation while the connection waits for its next message.
  cancel.emit(asio::cancellation_type::terminal);
  ASSERT_TRUE(run_until(ioc, [&] { return result.has_value(); }));
  // Cancellation ends as an error description, not a clean end.
  ASSERT_TRUE(*result);
  EXPECT_EQ((*result)->rfind("IO error: ", 0), 0u) << **result;
  EXPECT_EQ(gauge(ctx.instance.host), 0);
  EXPECT_EQ(ctx.connected->load(), 3u);
}

}  // namespace
}  // namespace vellumtide::translator
