// Reading outside JSON (streaming envelopes, status payloads, timeline pages, NodeInfo documents)
// into a simdjson DOM under the value model the event path uses: a number is a 64-bit integer
// when it is one, and a double otherwise. simdjson refuses an integer beyond the signed and
// unsigned 64-bit ranges; such a document is read a second time with those integers written as
// decimals, so they arrive as doubles. Documents without them are parsed once, as before.
// Plain functions; the parser is the caller's, one per thread.
#pragma once

#include <simdjson.h>

#include <string>
#include <string_view>

namespace vellumtide::core {

// Parses `text` with `parser`. The element, on success, lives until the parser's next parse. The
// error is the parser's own (a number that no double can hold stays NUMBER_ERROR).
simdjson::simdjson_result<simdjson::dom::element> parse_json(simdjson::dom::parser& parser,
                                                             std::string_view text);

namespace detail {
// Appends `text` to `out` with ".0" after every integer outside strings that is beyond the 64-bit
// ranges. False, with `out` untouched, when there is none.
bool rewrite_big_integers(std::string_view text, std::string& out);
}  // namespace detail

}  // namespace vellumtide::core
