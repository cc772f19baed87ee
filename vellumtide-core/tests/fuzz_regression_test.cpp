// Inputs found by the fuzz targets in fuzz/, kept as regression cases.
#include <gtest/gtest.h>
#include <simdjson.h>

#include <string>
#include <string_view>

#include "vellumtide/core/html_strip.hpp"
#include "vellumtide/core/model.hpp"
#include "vellumtide/core/normalizer.hpp"

namespace vellumtide::core {
namespace {

using namespace std::string_view_literals;

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// The HTML parser sums a numeric reference's digits in an int; past its range the value wrapped
// round to another character, or to a lone byte that is not UTF-8 (one wrapped to NUL and cut the
// text short). A reference beyond U+10FFFF stands for U+FFFD however long it is.
TEST(FuzzRegression, StripHtmlOverlongNumericReferenceIsReplacementCharacter) {
  const struct {
    std::string_view html;
    std::string want;
  } cases[] = {
      {"a&#x100000041;b", "a" + std::string(kReplacement) + "b"},  // wrapped to 'A'
      {"a&#4294967361;b", "a" + std::string(kReplacement) + "b"},  // the same in decimal
      {"&#x80000000;tail", std::string(kReplacement) + "tail"},    // wrapped to NUL
      {"&#XFFFFFFEE;", std::string(kReplacement)},                 // wrapped to a lone 0xEE
      {"ea>8xe\0"
       "8a&#x1F600eeeeeeeeeeeeeeeeeeeeeeeeeeeeeeee;."sv,
       "ea>8xe8a" + std::string(kReplacement) + "."},
      {"<p>x&#0000000000099999999999</p>", "x" + std::string(kReplacement)},
      {"<textarea>&#x100000041;</textarea>", std::string(kReplacement)},
      {"&#x7FFFFFFF;", std::string(kReplacement)},  // in range of the int: as before
      {"&#x0000000041;", "A"},                      // leading zeros are no overflow
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.html));
    EXPECT_EQ(strip_html(c.html), c.want);
    EXPECT_EQ(detail::strip_html_full(c.html), c.want);
  }
}

Result<NormalizedEvent, CoreError> normalize_raw(simdjson::dom::parser& parser,
                                                 std::string_view json) {
  StatusInput input;
  input.instance = "social.example";
  input.payload = parser.parse(json.data(), json.size()).value();
  input.retain_raw = true;
  return normalize_status(input);
}

// The shortest form of a large double can be all digits ("-92233720368547758080"), which beyond
// the 64-bit range the JSON reader refuses as an integer too large: the event did not parse.
TEST(FuzzRegression, RawDoubleBeyondIntegerRangeReadsBack) {
  const struct {
    std::string_view number;
    double value;
  } cases[] = {
      {"-92233720368547758081.7777777777777777", -92233720368547758081.7777777777777777},
      {"18446744073709551616.0", 18446744073709551616.0},
      {"1.2e19", 1.2e19},  // within uint64: digits alone still read back
      {"-9.3e18", -9.3e18},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.number));
    simdjson::dom::parser in_parser, out_parser;
    const std::string payload = std::string(R"({"id":"1","url":"u","account":{"acct":"a"},"n":)") +
                                std::string(c.number) + "}";
    const auto event = normalize_raw(in_parser, payload);
    ASSERT_TRUE(event.ok());
    const std::string json = encode_event_json(event.value()).value();
    simdjson::dom::element doc;
    ASSERT_EQ(out_parser.parse(json).get(doc), simdjson::SUCCESS) << json;
    double n = 0;
    ASSERT_EQ(doc["raw"]["n"].get_double().get(n), simdjson::SUCCESS) << json;
    EXPECT_EQ(n, c.value) << json;
  }
}

}  // namespace
}  // namespace vellumtide::core
