/*
 * Parses VELLUMTIDE_LOG directives into a Filter and decides, per event, whether its level and
 * target pass. Each directive is a target prefix and a threshold on the numeric level scale, where
 * trace is 0 and kOff is 5. The constructor orders directives longest target first, so the most
 * specific prefix wins, and caches the lowest threshold. Span directives are checked for syntax
 * and then dropped.
 */
#include "log_filter.hpp"

#include <algorithm>
#include <utility>

#include "vellumtide/core/ascii.hpp"
#include "vellumtide/core/utf8.hpp"

namespace vellumtide::core::log {

namespace {

using Directive = Filter::Directive;

// An event of level L passes a directive when L >= its threshold; kOff passes nothing.
constexpr std::uint8_t kOff = 5;

// Only `a` is lowered, so `b` must already be lowercase, as the level names below are.
bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (ascii_lower(a[i]) != b[i]) return false;
  return true;
}

std::optional<std::uint8_t> parse_level(std::string_view text) {
  // Example: "2" enables two levels and returns threshold 3, warn, so warn and error pass.
  if (text.size() == 1 && text[0] >= '0' && text[0] <= '5') {
    // Numbers count the enabled levels: 0 is off, 1 error only, ..., 5 everything.
    return static_cast<std::uint8_t>(5 - (text[0] - '0'));
  }
  static constexpr std::string_view kNames[] = {"trace", "debug", "info", "warn", "error", "off"};
  for (std::uint8_t i = 0; i < 6; ++i)
    if (iequals(text, kNames[i])) return i;
  return std::nullopt;
}

bool is_target_char(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
         c == ':' || c == '-' || c >= 0x80;
}

struct ParsedDirective {
  Directive directive;
  bool span = false;  // filters on spans, which this service never opens: matches no event
};

// One directive: a bare level, or target and/or [span] with an optional "=level" (a missing
// level means trace).
std::optional<ParsedDirective> parse_directive(std::string_view piece) {
  if (auto level = parse_level(piece)) return ParsedDirective{{"", *level}, false};
  ParsedDirective out{{"", 0}, false};
  std::size_t i = 0;
  int parts = 0;
  bool have_target = false;
  // At most two parts are read before '=', each either a [span] or the single target, in either
  // order; a second target is rejected.
  while (i < piece.size() && piece[i] != '=' && parts < 2) {
    if (piece[i] == '[') {
      const auto close = piece.find(']', i + 1);
      if (close == std::string_view::npos) return std::nullopt;
      out.span = true;
      i = close + 1;
    } else if (is_target_char(static_cast<unsigned char>(piece[i])) && !have_target) {
      const std::size_t start = i;
      while (i < piece.size() && is_target_char(static_cast<unsigned char>(piece[i]))) ++i;
      out.directive.target.assign(piece.substr(start, i - start));
      have_target = true;
    } else {
      return std::nullopt;
    }
    ++parts;
  }
  if (parts == 0) return std::nullopt;
  if (i == piece.size()) return out;
  // Leftover text after two parts makes the directive invalid: "a[b]c" reads target a and span
  // [b], then stops at 'c'.
  if (piece[i] != '=') return std::nullopt;
  const std::string_view level_text = piece.substr(i + 1);
  // "target=" with nothing after it keeps the trace threshold, like a missing level.
  if (level_text.empty()) return out;
  auto level = parse_level(level_text);
  if (!level) return std::nullopt;
  out.directive.threshold = *level;
  return out;
}

}  // namespace

Filter::Filter(std::vector<Directive> directives) : directives_(std::move(directives)) {
  // Longest first lets passes stop at the most specific matching prefix; the empty target of a
  // bare level sorts last and catches the rest.
  std::stable_sort(
      directives_.begin(), directives_.end(),
      [](const Directive& a, const Directive& b) { return a.target.size() > b.target.size(); });
  // Starting from kOff, an empty list yields min_level 5, which no level reaches.
  min_level_ = kOff;
  for (const Directive& d : directives_) {
    min_level_ = std::min(min_level_, d.threshold);
    if (!d.target.empty()) by_target_ = true;
  }
}

Filter Filter::info() { return Filter({{"", static_cast<std::uint8_t>(Level::Info)}}); }

std::optional<Filter> Filter::parse(std::string_view value) {
  std::vector<Directive> list;
  std::size_t start = 0;
  // Using <= lets the piece after a trailing comma be visited; empty pieces, such as the middle of
  // "a,,b", are skipped.
  while (start <= value.size()) {
    auto comma = value.find(',', start);
    if (comma == std::string_view::npos) comma = value.size();
    const std::string_view piece = value.substr(start, comma - start);
    start = comma + 1;
    if (piece.empty()) continue;
    auto parsed = parse_directive(piece);
    if (!parsed) return std::nullopt;
    if (parsed->span) continue;
    // A later directive for the same target replaces the earlier one.
    auto same = std::find_if(list.begin(), list.end(), [&](const Directive& d) {
      return d.target == parsed->directive.target;
    });
    if (same != list.end())
      *same = std::move(parsed->directive);
    else
      list.push_back(std::move(parsed->directive));
  }
  return Filter(std::move(list));
}

Filter Filter::from_env(const char* value) {
  if (value != nullptr && utf8::valid(value)) {
    if (auto parsed = parse(value)) return std::move(*parsed);
  }
  return info();
}

bool Filter::passes(Level level, std::string_view target) const {
  const auto l = static_cast<std::uint8_t>(level);
  // When every directive is a bare level, the cached lowest threshold decides without a scan.
  if (!by_target_) return l >= min_level_;
  for (const Directive& d : directives_) {
    // The first matching prefix decides, even when a shorter one would allow the event. With
    // "info,db=warn", an info event of target db::pool fails.
    if (target.substr(0, d.target.size()) == d.target) return l >= d.threshold;
  }
  // A target that no directive matches is filtered out.
  return false;
}

}  // namespace vellumtide::core::log
