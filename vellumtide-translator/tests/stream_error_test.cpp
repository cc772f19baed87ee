// The descriptions of an upstream connection's failures, and which failed reads still end with
// the server's Close, given the frame scanner's view of the stream.
#include "stream_error.hpp"

#include <gtest/gtest.h>

#include <boost/asio/error.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/websocket/error.hpp>
#include <string>
#include <string_view>

namespace vellumtide::translator {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using namespace std::chrono_literals;

// A complete upgrade response with no headers, placed ahead of every frame so the scanner reads
// the frames as the stream after the upgrade.
constexpr std::string_view kUpgrade = "HTTP/1.1 101 Switching Protocols\r\n\r\n";

// A scanner that has read the upgrade response and then `frames`.
FrameScanner scanner_after(std::string_view frames, std::uint64_t max_frame = 100,
                           std::uint64_t max_message = 250) {
  // The default limits, 100 and 250, are the same ones the first test passes to
  // describe_stream_error.
  FrameScanner scanner(max_frame, max_message);
  const std::string bytes = std::string(kUpgrade) + std::string(frames);
  (void)scanner.feed(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
  return scanner;
}

TEST(StreamError, RefusedFramesAndMessagesNameTheirSizeAndLimit) {
  StreamOptions options;
  options.max_frame_bytes = 100;
  options.max_message_bytes = 250;
  struct Case {
    const char* name;
    std::string frames;
    std::string expected;
  };
  // In the first case, \x82\x65 is a final binary frame announcing 0x65 = 101 bytes, one over the
  // frame limit of 100. In the second case, each fragment announces 100 bytes and stays within the
  // frame limit. The third header alone announces the bytes that bring the message to 300, over
  // 250.
  const Case cases[] = {
      {"a frame above the frame limit", std::string("\x82\x65", 2),
       "Space limit exceeded: Message too long: 101 > 100"},
      {"fragments above the message limit",
       std::string("\x01\x64") + std::string(100, 'a') + std::string("\x00\x64", 2) +
           std::string(100, 'a') + std::string("\x80\x64", 2),
       "Space limit exceeded: Message too long: 300 > 250"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FrameScanner scanner = scanner_after(c.frames);
    // An empty feed adds nothing and returns the failure the scanner already holds.
    auto ec = scanner.feed(nullptr, 0);
    ASSERT_TRUE(ec);
    EXPECT_EQ(describe_stream_error(ec, StreamPhase::Open, options, &scanner), c.expected);
    // A refused size is the scanner's own failure, not a Close from the server.
    EXPECT_FALSE(ended_by_close(ec, scanner));
  }
}

TEST(StreamError, EachFailureHasItsDescription) {
  StreamOptions options;
  // These values make the texts show both forms, 300ms and 120s.
  options.connect_timeout = 300ms;
  options.idle_timeout = 120s;
  const FrameScanner scanner = scanner_after("");
  struct Case {
    const char* name;
    beast::error_code ec;
    StreamPhase phase;
    std::string expected;
  };
  // The phase decides the text. A timeout reads as idleness when Open but as a slow attempt when
  // Connecting. An end of file reads as a reset without a handshake when Open but as a plain IO
  // error when Connecting.
  const Case cases[] = {
      {"idle", beast::error::timeout, StreamPhase::Open,
       "IO error: connection idle: nothing received for 120s"},
      {"attempt too slow", beast::error::timeout, StreamPhase::Connecting,
       "IO error: connection attempt timed out after 300ms"},
      {"TCP end inside TLS", asio::ssl::error::stream_truncated, StreamPhase::Open,
       "IO error: peer closed connection without sending TLS close_notify: the TCP stream ended "
       "inside the TLS session (stream truncated)"},
      {"text that is not UTF-8", websocket::error::bad_frame_payload, StreamPhase::Open,
       "UTF-8 encoding error"},
      {"TLS closed on an open connection", asio::error::eof, StreamPhase::Open,
       "WebSocket protocol error: Connection reset without closing handshake"},
      {"TLS closed while connecting", asio::error::eof, StreamPhase::Connecting,
       "IO error: unexpected end of file"},
      {"upgrade response cut short", beast::http::error::partial_message, StreamPhase::Connecting,
       "IO error: connection closed before the upgrade response was complete"},
      {"upgrade response malformed", beast::http::error::bad_version, StreamPhase::Connecting,
       "HTTP format error: " + beast::error_code(beast::http::error::bad_version).message()},
      {"a protocol failure", websocket::error::bad_opcode, StreamPhase::Open,
       "WebSocket protocol error: " + beast::error_code(websocket::error::bad_opcode).message()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(describe_stream_error(c.ec, c.phase, options, &scanner), c.expected);
  }
  // Only the prefix is checked here; the scanner may be null.
  EXPECT_EQ(describe_stream_error(asio::error::connection_refused, StreamPhase::Connecting, options,
                                  nullptr)
                .rfind("IO error: ", 0),
            0u);
}

TEST(StreamError, DurationsAreWholeSecondsOrMilliseconds) {
  // Whole seconds are printed in seconds, zero included; anything else stays in milliseconds, so
  // 1500ms is not written as 1.5s.
  EXPECT_EQ(duration_text(30000ms), "30s");
  EXPECT_EQ(duration_text(0ms), "0s");
  EXPECT_EQ(duration_text(1500ms), "1500ms");
  EXPECT_EQ(duration_text(300ms), "300ms");
}

TEST(StreamError, AFailedReadEndsByCloseOnlyWhenTheCloseIsInOrRefusedByBeast) {
  // \x81\x02hi is a final text frame carrying "hi"; \x88\x02\x03\xe8 is a Close frame whose two
  // payload bytes give code 0x03e8 = 1000.
  const FrameScanner open = scanner_after(std::string("\x81\x02hi", 4));
  const FrameScanner closed = scanner_after(std::string("\x88\x02\x03\xe8", 4));
  ASSERT_FALSE(open.close_arrived());
  ASSERT_TRUE(closed.close_arrived());
  struct Case {
    const char* name;
    beast::error_code ec;
    bool after_open, after_close;
  };
  // Beast's close errors count as ended by Close whatever the scanner saw. A reset or a truncated
  // TLS stream counts only once the scanner has seen the Close arrive. Other failures, the
  // scanner's own refusal included, never count.
  const Case cases[] = {
      {"closed", websocket::error::closed, true, true},
      {"a Close code Beast refuses", websocket::error::bad_close_code, true, true},
      {"a Close cut to one byte", websocket::error::bad_close_size, true, true},
      {"a Close reason that is not UTF-8", websocket::error::bad_close_payload, true, true},
      {"a reset", asio::error::connection_reset, false, true},
      {"a TCP end inside TLS", asio::ssl::error::stream_truncated, false, true},
      {"another protocol failure", websocket::error::bad_opcode, false, false},
      {"the scanner's refusal", make_error_code(FrameScannerErrc::FrameTooLong), false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ended_by_close(c.ec, open), c.after_open);
    EXPECT_EQ(ended_by_close(c.ec, closed), c.after_close);
  }
}

}  // namespace
}  // namespace vellumtide::translator
