// The reader of the RFC 3339 date-times in statuses' `created_at`, for the lag gauge.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace vellumtide::translator {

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

}  // namespace vellumtide::translator
