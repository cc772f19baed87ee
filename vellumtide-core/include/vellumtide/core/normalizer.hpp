// Turns one Mastodon status payload, or one deletion notice, into a NormalizedEvent. Reads the
// payload by key (a repeated key gives its later value), ignores unknown keys, and rejects only
// payloads lacking url, id, author handle or the deleted id. Pure; safe from any thread.
// The payload is a simdjson DOM read with parse_json (json.hpp), so every number that reaches the
// normalizer is a 64-bit integer or a double, as the value model holds numbers.
#pragma once

#include <simdjson.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "vellumtide/core/model.hpp"

namespace vellumtide::core {

// Which road a payload came by ("update", "status.update", "delete").
enum class UpstreamKind : std::uint8_t { Update, StatusUpdate, Delete };

// What normalize_status is given; `instance` and `payload` are borrowed for the call.
struct StatusInput {
  std::string_view instance;       // configured host of the delivering instance
  std::uint64_t time_us = 0;       // processing time, copied into the event
  simdjson::dom::element payload;  // status object, or the deleted id (string or number)
  SourceSoftware source_software = SourceSoftware::Unknown;
  UpstreamKind kind = UpstreamKind::Update;
  bool retain_raw = false;  // copy the payload into the event's raw field
};

// A new event owning its texts, or CoreError::Kind::Normalize with the reason.
Result<NormalizedEvent, CoreError> normalize_status(const StatusInput& input);

// `acct` unchanged when it holds an at sign, else "{acct}@{host}".
std::string qualify_handle(std::string_view acct, std::string_view host);

// Appends `value` as compact JSON with object keys in ascending byte order; of a repeated key only
// the last member is written. Integers stay integers; doubles are written by append_json_double,
// so they read back as the same doubles.
void append_sorted_json(std::string& out, simdjson::dom::element value);

}  // namespace vellumtide::core
