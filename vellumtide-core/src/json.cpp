#include "vellumtide/core/json.hpp"

namespace vellumtide::core {

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// `token` is a number token as it stands in the text (sign, digits, fraction, exponent).
bool is_big_integer(std::string_view token) {
  const bool negative = !token.empty() && token[0] == '-';
  const std::string_view digits = token.substr(negative ? 1 : 0);
  if (digits.empty() || (digits.size() > 1 && digits[0] == '0')) return false;  // not JSON
  for (const char c : digits)
    if (!is_digit(c)) return false;  // a fraction or an exponent: already a double
  const std::string_view limit = negative ? "9223372036854775808" : "18446744073709551615";
  return digits.size() > limit.size() || (digits.size() == limit.size() && digits > limit);
}

}  // namespace

namespace detail {

bool rewrite_big_integers(std::string_view text, std::string& out) {
  const std::size_t start = out.size();
  std::size_t copied = 0;
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (c == '\\')
        ++i;
      else if (c == '"')
        in_string = false;
      continue;
    }
    if (c == '"') {
      in_string = true;
      continue;
    }
    if (c != '-' && !is_digit(c)) continue;
    std::size_t end = i + 1;
    while (end < text.size() && (is_digit(text[end]) || text[end] == '.' || text[end] == 'e' ||
                                 text[end] == 'E' || text[end] == '+' || text[end] == '-'))
      ++end;
    if (is_big_integer(text.substr(i, end - i))) {
      if (copied == 0) out.reserve(start + text.size() + 16);
      out.append(text.data() + copied, end - copied);
      out.append(".0");
      copied = end;
    }
    i = end - 1;
  }
  if (copied == 0) return false;
  out.append(text.data() + copied, text.size() - copied);
  return true;
}

}  // namespace detail

simdjson::simdjson_result<simdjson::dom::element> parse_json(simdjson::dom::parser& parser,
                                                             std::string_view text) {
  auto result = parser.parse(text.data(), text.size());
  // This simdjson reports an integer too large as a number error, like any malformed number.
  if (result.error() != simdjson::NUMBER_ERROR) return result;
  std::string rewritten;
  if (!detail::rewrite_big_integers(text, rewritten)) return result;
  return parser.parse(rewritten);
}

}  // namespace vellumtide::core
