// The RFC 3339 reader of statuses' `created_at`.
#include "rfc3339.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string_view>
#include <utility>

namespace vellumtide::translator {
namespace {

// Each row pairs an input with the expected result, nullopt meaning refusal. Offsets are applied,
// so 12:30 at +02:30 and 05:00 at -05:00 both land on the 10:00Z instant 1796119200. Fractions
// longer than nine digits are cut to nanoseconds, and 23:59:60 rolls into the next second,
// 1483228800. A lowercase t or z, or a space as separator, is accepted.
TEST(ParseRfc3339, ReadsDateTimesWithAnOffsetOnly) {
  const std::pair<std::string_view, std::optional<Rfc3339Time>> cases[] = {
      {"1970-01-01T00:00:00Z", Rfc3339Time{0, 0}},
      {"2026-12-01T10:00:00.000Z", Rfc3339Time{1796119200, 0}},
      {"2026-12-01T10:00:00.5Z", Rfc3339Time{1796119200, 500000000}},
      {"2026-12-01T10:00:00.123456789123Z", Rfc3339Time{1796119200, 123456789}},
      {"2026-12-01T12:30:00+02:30", Rfc3339Time{1796119200, 0}},
      {"2026-12-01T05:00:00-05:00", Rfc3339Time{1796119200, 0}},
      {"2026-12-01t10:00:00z", Rfc3339Time{1796119200, 0}},
      {"2026-12-01 10:00:00Z", Rfc3339Time{1796119200, 0}},
      {"2024-02-29T00:00:00Z", Rfc3339Time{1709164800, 0}},
      {"2016-12-31T23:59:60Z", Rfc3339Time{1483228800, 0}},
      {"1969-12-31T23:59:59Z", Rfc3339Time{-1, 0}},
      {"2026-12-01T10:00:00", std::nullopt},
      {"2026-12-01T10:00:00.Z", std::nullopt},
      {"2026-12-01T10:00Z", std::nullopt},
      {"2026-12-01", std::nullopt},
      {"2026-13-01T10:00:00Z", std::nullopt},
      {"2023-02-29T10:00:00Z", std::nullopt},
      {"2026-12-01T24:00:00Z", std::nullopt},
      {"2026-12-01T10:00:00+0200", std::nullopt},
      {"2026-12-01T10:00:00+24:00", std::nullopt},
      {"2026-12-01T10:00:00Z ", std::nullopt},
      {"2026-12-01X10:00:00Z", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [text, expected] : cases) {
    // Labels any failure with its input, since all rows share one assertion.
    SCOPED_TRACE(text);
    EXPECT_EQ(parse_rfc3339(text), expected);
  }
}

}  // namespace
}  // namespace vellumtide::translator
