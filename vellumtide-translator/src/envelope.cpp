#include "upstream.hpp"

#include <simdjson.h>


#include "vellumtide/core/clock.hpp"
#include "vellumtide/core/json.hpp"
#include "vellumtide/core/normalizer.hpp"

namespace vellumtide::translator {

namespace {

bool passes_unencoded(unsigned char c) {
  return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '-' ||
         c == '.' || c == '_' || c == '~' || c == ':';
}

// Reads exactly `n` digits at `pos`.
bool digits(std::string_view s, std::size_t pos, std::size_t n, int& out) {
  if (pos + n > s.size()) return false;
  int v = 0;
  for (std::size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    v = v * 10 + (s[i] - '0');
  }
  out = v;
  return true;
}

bool is_leap(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

int days_in_month(int y, int m) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && is_leap(y) ? 29 : kDays[m - 1];
}

// Days from 1970-01-01 to y-m-d in the proleptic Gregorian calendar.
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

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

std::string encode_query_value(std::string_view value) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  if (value.empty()) return out;
  out.reserve(value.size());
  for (char ch : value) {
    auto c = static_cast<unsigned char>(ch);
    if (passes_unencoded(c)) {
      out.push_back(ch);
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xF]);
    }
  }
  return out;
}

std::string streaming_url(const Instance& instance) {
  std::string url = "wss://";
  url += instance.host;
  url += "/api/v1/streaming?stream=";
  url += encode_query_value(instance.stream);
  url += "&access_token=";
  url += encode_query_value(instance.access_token);
  return url;
}

std::optional<Rfc3339Time> parse_rfc3339(std::string_view s) {
  int year, month, day, hour, minute, second;
  if (!digits(s, 0, 4, year) || s.size() < 5 || s[4] != '-' || !digits(s, 5, 2, month) ||
      s.size() < 8 || s[7] != '-' || !digits(s, 8, 2, day))
    return std::nullopt;
  if (s.size() < 11 || (s[10] != 'T' && s[10] != 't' && s[10] != ' ')) return std::nullopt;
  if (!digits(s, 11, 2, hour) || s.size() < 14 || s[13] != ':' || !digits(s, 14, 2, minute) ||
      s.size() < 17 || s[16] != ':' || !digits(s, 17, 2, second))
    return std::nullopt;
  if (month < 1 || month > 12 || day < 1 || day > days_in_month(year, month) || hour > 23 ||
      minute > 59 || second > 60)
    return std::nullopt;

  std::size_t pos = 19;
  std::uint32_t nanos = 0;
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    std::size_t start = pos;
    std::uint32_t scale = 100000000;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      nanos += static_cast<std::uint32_t>(s[pos] - '0') * scale;
      scale /= 10;
      ++pos;
    }
    if (pos == start) return std::nullopt;
  }

  if (pos >= s.size()) return std::nullopt;
  std::int64_t offset_secs = 0;
  if (s[pos] == 'Z' || s[pos] == 'z') {
    ++pos;
  } else if (s[pos] == '+' || s[pos] == '-') {
    int oh, om;
    if (!digits(s, pos + 1, 2, oh) || pos + 3 >= s.size() || s[pos + 3] != ':' ||
        !digits(s, pos + 4, 2, om) || oh > 23 || om > 59)
      return std::nullopt;
    offset_secs = (oh * 3600 + om * 60) * (s[pos] == '-' ? -1 : 1);
    pos += 6;
  } else {
    return std::nullopt;
  }
  if (pos != s.size()) return std::nullopt;

  std::int64_t days =
      days_from_civil(year, static_cast<unsigned>(month), static_cast<unsigned>(day));
  std::int64_t secs = days * 86400 + hour * 3600 + minute * 60 + second - offset_secs;
  return Rfc3339Time{secs, nanos};
}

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
