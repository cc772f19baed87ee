#include "stream_error.hpp"

#include <boost/asio/error.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/websocket/error.hpp>

#include "vellumtide/core/io_error.hpp"

namespace vellumtide::translator {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;

std::string duration_text(std::chrono::milliseconds d) {
  auto ms = d.count();
  return ms % 1000 == 0 ? std::to_string(ms / 1000) + "s" : std::to_string(ms) + "ms";
}

// Beast fails the read when it refuses the code or the reason of a Close frame that has arrived
// whole (a code the protocol reserves or leaves unassigned, a code cut to one byte, a reason that
// is not UTF-8); and once one has arrived, Beast only sends its reply and closes, which fails when
// the server has already reset the connection. A protocol or size failure of a frame before the
// Close keeps its own description.
bool ended_by_close(const beast::error_code& ec, const FrameScanner& scanner) {
  if (ec == websocket::error::closed || ec == websocket::error::bad_close_code ||
      ec == websocket::error::bad_close_size || ec == websocket::error::bad_close_payload)
    return true;
  return scanner.close_arrived() && ec.category() != frame_scanner_category() &&
         ec.category() != websocket::make_error_code(websocket::error::closed).category();
}

// The one place where a failure becomes its description. Written out by hand rather than taken
// from the libraries' messages, because each prefix and the limit texts are fixed log output.
std::string describe_stream_error(const beast::error_code& ec, StreamPhase phase,
                                  const StreamOptions& options, const FrameScanner* scanner) {
  if (ec.category() == frame_scanner_category() || ec == websocket::error::message_too_big) {
    std::uint64_t size = scanner ? scanner->size() : 0;
    std::uint64_t limit =
        scanner && scanner->limit() ? scanner->limit() : options.max_message_bytes;
    return "Space limit exceeded: Message too long: " + std::to_string(size) + " > " +
           std::to_string(limit);
  }
  if (ec == beast::error::timeout) {
    if (phase == StreamPhase::Open)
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
    if (phase == StreamPhase::Open)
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

}  // namespace vellumtide::translator
