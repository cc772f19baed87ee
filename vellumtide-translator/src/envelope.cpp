#include "envelope.hpp"

#include <simdjson.h>

#include <optional>

#include "vellumtide/core/clock.hpp"
#include "vellumtide/core/json.hpp"
#include "vellumtide/core/normalizer.hpp"

namespace vellumtide::translator {

namespace {

// The JSON parsers of the handler calls on this thread. A call never waits, so one pair per thread
// serves every connection that runs on it: the envelope parser, and the payload parser for the
// status text inside, which must not overwrite the envelope (a delete's id that is not JSON stays
// a string of the envelope).
struct Parsers {
  simdjson::dom::parser envelope;
  simdjson::dom::parser payload;
};

Parsers& thread_parsers() {
  thread_local Parsers parsers;
  return parsers;
}

// A parser keeps buffers for the largest document it has seen, about 15 bytes per document byte.
// Past this size it is dropped after its message, so that one huge message does not pin them for
// the thread's life; statuses stay far below it.
constexpr std::size_t kKeptParserCapacity = 64 << 10;

void trim(simdjson::dom::parser& parser) {
  if (parser.capacity() > kKeptParserCapacity) parser = simdjson::dom::parser{};
}

}  // namespace

EnvelopeHandler::EnvelopeHandler(InstanceContext& ctx)
    : ctx_(ctx),
      received_(metrics::EVENTS_RECEIVED_TOTAL, {ctx.instance.host}),
      envelope_json_(metrics::PARSE_ERRORS_TOTAL,
                     {ctx.instance.host, metrics::reason::kEnvelopeJson}),
      no_payload_(metrics::PARSE_ERRORS_TOTAL, {ctx.instance.host, metrics::reason::kNoPayload}),
      payload_inner_json_(metrics::PARSE_ERRORS_TOTAL,
                          {ctx.instance.host, metrics::reason::kPayloadInnerJson}),
      sink_(ctx, kLiveRoad) {}

std::size_t EnvelopeHandler::thread_parser_capacity() {
  const Parsers& parsers = thread_parsers();
  return parsers.envelope.capacity() + parsers.payload.capacity();
}

void EnvelopeHandler::handle_envelope(std::string_view message) {
  Parsers& parsers = thread_parsers();
  // Runs after every value that points into the parsers is gone.
  struct TrimAfter {
    Parsers& parsers;
    ~TrimAfter() {
      trim(parsers.envelope);
      trim(parsers.payload);
    }
  } trim_after{parsers};

  const std::string& host = ctx_.instance.host;
  received_.get().inc();

  simdjson::dom::element root;
  if (message.empty() || core::parse_json(parsers.envelope, message).get(root)) {
    envelope_json_.get().inc();
    return;
  }
  simdjson::dom::object envelope;
  if (root.get_object().get(envelope)) return;

  // One pass for both members; a repeated key gives its later value.
  std::optional<simdjson::dom::element> event, payload;
  for (auto field : envelope) {
    if (field.key == "event")
      event = field.value;
    else if (field.key == "payload")
      payload = field.value;
  }
  std::string_view name;
  if (!event || event->get_string().get(name)) return;
  core::UpstreamKind kind;
  if (name == "update")
    kind = core::UpstreamKind::Update;
  else if (name == "status.update")
    kind = core::UpstreamKind::StatusUpdate;
  else if (name == "delete")
    kind = core::UpstreamKind::Delete;
  else
    return;
  if (!payload) {
    no_payload_.get().inc();
    return;
  }

  // A string payload holds JSON text; a delete's bare id that is not JSON stays the string itself.
  simdjson::dom::element value = *payload;
  std::string_view inner;
  if (!payload->get_string().get(inner)) {
    simdjson::dom::element parsed;
    if (!inner.empty() && !core::parse_json(parsers.payload, inner).get(parsed)) {
      value = parsed;
    } else if (kind != core::UpstreamKind::Delete) {
      payload_inner_json_.get().inc();
      return;
    }
  }

  core::StatusInput input;
  input.instance = host;
  input.time_us = core::now_us();
  input.payload = value;
  input.source_software = ctx_.software;
  input.kind = kind;
  input.retain_raw = ctx_.retain_raw;
  sink_.accept(core::normalize_status(input), value);
}

void handle_envelope(InstanceContext& ctx, std::string_view message) {
  EnvelopeHandler(ctx).handle_envelope(message);
}

}  // namespace vellumtide::translator
