/*
 * Checks how parse_json reads numbers outside the 64-bit integer range. Each input is parsed and
 * written back through append_sorted_json, so each case compares a single string: either the
 * compact sorted document or the parser's error message.
 */
#include "vellumtide/core/json.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "vellumtide/core/normalizer.hpp"

namespace vellumtide::core {
namespace {

// The document as the event path reads it, written back compactly (or the parser's error).
std::string read_back(std::string_view text) {
  simdjson::dom::parser parser;
  simdjson::dom::element root;
  // On failure the result is the error code's message, so a case can expect an error text in place
  // of a document.
  if (const auto err = parse_json(parser, text).get(root)) return simdjson::error_message(err);
  std::string out;
  append_sorted_json(out, root);
  return out;
}

// Integers that fit in unsigned or signed 64 bits keep their exact digits. One past either limit
// is read as a double, so 18446744073709551616 (2^64) comes back as 1.8446744073709552e19. Numbers
// beyond the double range, leading zeros and truncated input are errors.
TEST(ParseJson, IntegersBeyondSixtyFourBitsAreDoubles) {
  const struct {
    std::string in;
    std::string_view out;
  } cases[] = {
      {"18446744073709551615", "18446744073709551615"},
      {"-9223372036854775808", "-9223372036854775808"},
      {"18446744073709551616", "1.8446744073709552e19"},
      {"-9223372036854775809", "-9.223372036854776e18"},
      {"-18446744073709551616", "-1.8446744073709552e19"},
      {"123456789012345678901234567890", "1.2345678901234568e29"},
      {R"({"a":[1,18446744073709551616,{"b":-99999999999999999999}],"c":2})",
       R"({"a":[1,1.8446744073709552e19,{"b":-1e20}],"c":2})"},
      {R"({"s":"18446744073709551616","t":"\"x\\",  "n" : 18446744073709551616 })",
       R"({"n":1.8446744073709552e19,"s":"18446744073709551616","t":"\"x\\"})"},
      {"[18446744073709551616.5,1e19,18446744073709551616e0]",
       "[1.8446744073709552e19,1e19,1.8446744073709552e19]"},
      {"1" + std::string(400, '0'), "Problem while parsing a number"},  // beyond any double
      {"[1e400,18446744073709551616]", "Problem while parsing a number"},
      {"[01,18446744073709551616]", "Problem while parsing a number"},
      {"[18446744073709551616,",
       "The JSON document has an improper structure: missing or superfluous commas, braces, "
       "missing keys, etc."},
      {"[1.5e3,-0.0,7]", "[1500.0,-0.0,7]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(read_back(c.in), c.out);
  }
}

}  // namespace
}  // namespace vellumtide::core
