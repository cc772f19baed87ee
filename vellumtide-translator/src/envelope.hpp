// The live road's first step: one streaming message of an instance, read as a Mastodon envelope
// and handed, as a normalized status, to the event sink it shares with the gap fill.
#pragma once

#include <cstddef>
#include <string_view>

#include "event_sink.hpp"
#include "instance_context.hpp"
#include "metrics.hpp"

namespace vellumtide::translator {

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

}  // namespace vellumtide::translator
