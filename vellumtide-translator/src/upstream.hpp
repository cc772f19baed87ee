// Upstream streaming: the per-instance context, the query-value encoder, the envelope handler and
// one WebSocket connection to an instance's streaming endpoint.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "broadcast.hpp"
#include "config.hpp"
#include "cursor.hpp"
#include "event_sink.hpp"
#include "metrics.hpp"
#include "vellumtide/core/dedup.hpp"
#include "vellumtide/core/model.hpp"

namespace vellumtide::translator {

// The log target of an instance's whole road: run loop, gap fill, connection, envelope handler.
inline constexpr std::string_view kUpstreamLogTarget = "vellumtide_translator::upstream";

// Everything one instance's run loop needs; filled by the instance pool and moved into the task,
// which owns it for its life. The WebSocket connection and the envelope handler borrow it.
struct InstanceContext {
  Instance instance;
  std::shared_ptr<core::DedupFilter> dedup;
  std::shared_ptr<CursorStore> cursor;
  Sender sender;
  std::shared_ptr<metrics::ConnectedCount> connected;
  bool retain_raw = false;
  core::SourceSoftware software = core::SourceSoftware::Unknown;
};

// Percent-encodes one URL query value: A-Z a-z 0-9 - . _ ~ and ':' stay, every other byte %XX.
std::string encode_query_value(std::string_view value);

// "wss://{host}/api/v1/streaming?stream={stream}&access_token={token}", the host as configured and
// both values through encode_query_value. Holds the access token: never log it.
std::string streaming_url(const Instance& instance);

// A point in time read from an RFC 3339 date-time, as UTC seconds and nanoseconds since the epoch.
struct Rfc3339Time {
  std::int64_t seconds = 0;
  std::uint32_t nanos = 0;
  bool operator==(const Rfc3339Time&) const = default;
};

// Parses "YYYY-MM-DD(T|t| )HH:MM:SS[.fraction](Z|z|+HH:MM|-HH:MM)" with every field range-checked
// (a leap second 60 counts as the next minute's 0). Anything else, a missing offset included,
// gives nullopt.
std::optional<Rfc3339Time> parse_rfc3339(std::string_view text);

// Turns streaming messages of one connection into events on the broadcast channel, updating the
// cursor, the dedup filter and the metrics. Borrows `ctx` for its life and is used by one task at a
// time. The JSON parsers belong to the thread, not to the handler: a call never waits, so every
// connection running on a thread reuses that thread's two parsers (envelope and inner payload),
// and a parser grown by an unusually large document is given back after it. Metric series are
// held (metrics::HeldSeries), so a message costs no allocation beyond the event's own texts and
// its encoded bytes.
class EnvelopeHandler {
 public:
  explicit EnvelopeHandler(InstanceContext& ctx);
  EnvelopeHandler(const EnvelopeHandler&) = delete;
  EnvelopeHandler& operator=(const EnvelopeHandler&) = delete;

  // Handles one message (UTF-8 text). Never fails: every outcome is a counter, at most one DEBUG
  // event and at most one broadcast send.
  void handle_envelope(std::string_view message);

  // The document bytes that the calling thread's two parsers are sized for.
  static std::size_t thread_parser_capacity();

 private:
  InstanceContext& ctx_;
  metrics::HeldSeries<metrics::Counter, 1> received_;
  metrics::HeldSeries<metrics::Counter, 2> envelope_json_;
  metrics::HeldSeries<metrics::Counter, 2> no_payload_;
  metrics::HeldSeries<metrics::Counter, 2> payload_inner_json_;
  // The rest of the road, shared with the gap fill.
  EventSink sink_;
};

// One message with a handler made for it; for one-off calls (a connection keeps its own handler,
// which holds its metric series).
void handle_envelope(InstanceContext& ctx, std::string_view message);

// Marks one instance connection as live: the constructor sets the host's connected gauge to 1 and
// adds 1 to `connected`; the destructor sets the gauge to 0 and then subtracts 1. Neither waits, so
// a connection abandoned at any wait after the guard exists still lowers both exactly once.
class ConnectedGuard {
 public:
  ConnectedGuard(std::string host, std::shared_ptr<metrics::ConnectedCount> connected);
  ConnectedGuard(const ConnectedGuard&) = delete;
  ConnectedGuard& operator=(const ConnectedGuard&) = delete;
  ~ConnectedGuard();

 private:
  std::string host_;
  std::shared_ptr<metrics::ConnectedCount> connected_;
  metrics::Gauge& gauge_;
};

// Bounds of one connection. The defaults are the service's; tests shorten them.
struct StreamOptions {
  // Name resolution, TCP, TLS and the upgrade together; beyond it the attempt fails.
  std::chrono::milliseconds connect_timeout{30000};
  // An open connection on which no byte at all arrives (no message, no ping) this long fails.
  std::chrono::milliseconds idle_timeout{120000};
  // How long the closing handshake after a server's Close may take before the socket is closed.
  std::chrono::milliseconds close_timeout{5000};
  std::uint64_t max_message_bytes = 64 << 20;  // after reassembly of its frames
  std::uint64_t max_frame_bytes = 16 << 20;
};

// One connection to the streaming endpoint, from connect to end. Returns nullopt for a clean end
// (the server closed the stream), else the one-line error description ("IO error: ...",
// "TLS error: ...", ...). Keeps connected_instances and the connected gauge right on every way
// out, cancellation and abandonment included. Never throws for network failures. Root
// certificates come from SSL_CERT_FILE / SSL_CERT_DIR, else the system bundle, looked at again for
// every call and parsed again when they changed (tls_roots.hpp).
boost::asio::awaitable<std::optional<std::string>> stream_once(InstanceContext& ctx,
                                                               StreamOptions options = {});

}  // namespace vellumtide::translator
