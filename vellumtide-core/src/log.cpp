#include "vellumtide/core/log.hpp"

#include <errno.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <vector>

#include "vellumtide/core/io_error.hpp"
#include "vellumtide/core/model.hpp"
#include "vellumtide/core/utf8.hpp"

namespace vellumtide::core::log {

namespace {

// An event of level L passes a directive when L >= `threshold`; kOff passes nothing.
constexpr std::uint8_t kOff = 5;

struct Directive {
  std::string target;  // empty for a bare level, which matches every target
  std::uint8_t threshold;
};

struct Settings {
  std::vector<Directive> directives;  // longest target first; a bare level last
  bool by_target = false;             // false: the level comparison alone decides
  std::uint8_t min_level = kOff;
  Format format = Format::Json;
  bool color = false;
};

Settings make_info_settings() {
  Settings s;
  s.directives.push_back({"", static_cast<std::uint8_t>(Level::Info)});
  s.min_level = static_cast<std::uint8_t>(Level::Info);
  return s;
}

// Settings are replaced only by init and by tests; readers on other threads may still hold the
// previous object, and events may be logged while static objects are being destroyed at exit. So
// no settings object is ever destroyed: all stay reachable from one list that is never freed.
std::atomic<const Settings*> g_settings{nullptr};

std::vector<std::unique_ptr<const Settings>>& installed_settings() {
  static auto* list = new std::vector<std::unique_ptr<const Settings>>;
  return *list;
}
std::mutex g_installed_lock;

const Settings& settings() {
  if (const Settings* s = g_settings.load(std::memory_order_acquire)) return *s;
  static const Settings* const fallback = new Settings(make_info_settings());
  return *fallback;
}

void install(std::unique_ptr<Settings> s) {
  const Settings* current = s.get();
  {
    std::lock_guard lock(g_installed_lock);
    installed_settings().push_back(std::move(s));
  }
  detail::g_min_level.store(current->min_level, std::memory_order_relaxed);
  g_settings.store(current, std::memory_order_release);
}

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char c = a[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != b[i]) return false;
  }
  return true;
}

std::optional<std::uint8_t> parse_level(std::string_view text) {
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
  if (piece[i] != '=') return std::nullopt;
  const std::string_view level_text = piece.substr(i + 1);
  if (level_text.empty()) return out;
  auto level = parse_level(level_text);
  if (!level) return std::nullopt;
  out.directive.threshold = *level;
  return out;
}

// Parses a whole filter value; nullopt when any piece is invalid.
std::optional<std::vector<Directive>> parse_directives(std::string_view value) {
  std::vector<Directive> list;
  std::size_t start = 0;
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
  std::stable_sort(list.begin(), list.end(), [](const Directive& a, const Directive& b) {
    return a.target.size() > b.target.size();
  });
  return list;
}

std::unique_ptr<Settings> settings_from(std::vector<Directive> directives, Format format,
                                        bool color) {
  auto s = std::make_unique<Settings>();
  s->directives = std::move(directives);
  s->format = format;
  s->color = color;
  for (const Directive& d : s->directives) {
    s->min_level = std::min(s->min_level, d.threshold);
    if (!d.target.empty()) s->by_target = true;
  }
  return s;
}

std::vector<Directive> filter_or_info(const char* value) {
  if (value != nullptr && valid_utf8(value)) {
    if (auto parsed = parse_directives(value)) return std::move(*parsed);
  }
  return make_info_settings().directives;
}

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

void append_lossy(std::string& out, std::string_view s) {
  std::size_t i = 0, run = 0;
  while (i < s.size()) {
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    std::uint32_t cp;
    std::size_t bad = 0;
    const std::size_t n = utf8::decode(s, i, cp, bad);
    if (n != 0) {
      i += n;
      continue;
    }
    out.append(s.data() + run, i - run);
    out.append(kReplacement);
    i += bad;
    run = i;
  }
  out.append(s.data() + run, s.size() - run);
}

void append_json_text(std::string& out, std::string_view text) {
  if (valid_utf8(text)) {
    append_json_string(out, text);
  } else {
    append_json_string(out, lossy_utf8(text));
  }
}

template <class Int>
void append_int(std::string& out, Int v) {
  char buf[24];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, end);
}

// The shortest digits that read back as `v`, in plain decimal while the decimal exponent lies in
// (`lowest_plain`, 16], else in exponent form ("1e-7", "1.5e16"); integral values keep ".0".
// With lowest_plain -5 this is the JSON number form, with -4 the debug form of a float.
void append_double(std::string& out, double v, int lowest_plain) {
  if (v == 0) {
    out.append(std::signbit(v) ? "-0.0" : "0.0");
    return;
  }
  char buf[32];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<std::size_t>(end - buf));
  if (sci.front() == '-') {
    out.push_back('-');
    sci.remove_prefix(1);
  }
  const auto e_pos = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e_pos))
    if (c != '.') digits.push_back(c);
  int exp10 = 0;
  std::string_view exp_text = sci.substr(e_pos + 1);
  if (!exp_text.empty() && exp_text.front() == '+') exp_text.remove_prefix(1);
  std::from_chars(exp_text.data(), exp_text.data() + exp_text.size(), exp10);
  // The value is 0.<digits> x 10^point.
  const int length = static_cast<int>(digits.size());
  const int point = exp10 + 1;
  if (point >= length && point <= 16) {
    out.append(digits);
    out.append(static_cast<std::size_t>(point - length), '0');
    out.append(".0");
  } else if (point > 0 && point <= 16) {
    out.append(digits, 0, static_cast<std::size_t>(point));
    out.push_back('.');
    out.append(digits, static_cast<std::size_t>(point));
  } else if (point > lowest_plain && point <= 0) {
    out.append("0.");
    out.append(static_cast<std::size_t>(-point), '0');
    out.append(digits);
  } else {
    out.push_back(digits[0]);
    if (length > 1) {
      out.push_back('.');
      out.append(digits, 1);
    }
    out.push_back('e');
    append_int(out, point - 1);
  }
}

void append_json_double(std::string& out, double v) {
  if (!std::isfinite(v)) {
    out.append("null");
    return;
  }
  append_double(out, v, -5);
}

void append_display_double(std::string& out, double v) {
  if (std::isnan(v)) {
    out.append("NaN");
  } else if (std::isinf(v)) {
    out.append(v < 0 ? "-inf" : "inf");
  } else {
    append_double(out, v, -4);
  }
}

constexpr std::string_view kJsonLevels[] = {"TRACE", "DEBUG", "INFO", "WARN", "ERROR"};
constexpr std::string_view kPaddedLevels[] = {"TRACE", "DEBUG", " INFO", " WARN", "ERROR"};
// Purple, blue, green, yellow, red.
constexpr std::string_view kLevelColors[] = {"35", "34", "32", "33", "31"};
constexpr std::string_view kReset = "\x1b[0m";

constexpr std::size_t kTimestampSize = 27;  // 2026-03-01T09:15:02.123456Z

// Writes the current UTC time; false when the clock cannot be read or formatted.
bool format_timestamp(char (&buf)[32]) {
  using namespace std::chrono;
  const auto us = duration_cast<microseconds>(system_clock::now().time_since_epoch()).count();
  auto secs = us / 1000000;
  auto frac = us % 1000000;
  if (frac < 0) {
    frac += 1000000;
    secs -= 1;
  }
  const std::time_t t = static_cast<std::time_t>(secs);
  std::tm tm{};
  if (gmtime_r(&t, &tm) == nullptr || tm.tm_year + 1900 < 0 || tm.tm_year + 1900 > 9999)
    return false;
  const int n = std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%06dZ",
                              tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min,
                              tm.tm_sec, static_cast<int>(frac));
  return n == static_cast<int>(kTimestampSize);
}

// Source paths are shown relative to the project root, which is where this file sits two levels
// below.
std::string_view relative_source(const char* file) {
  static const std::string_view root = [] {
    std::string_view self = __FILE__;
    constexpr std::string_view tail = "vellumtide-core/src/log.cpp";
    if (self.size() >= tail.size() && self.substr(self.size() - tail.size()) == tail)
      return self.substr(0, self.size() - tail.size());
    return std::string_view{};
  }();
  std::string_view f = file != nullptr ? file : "";
  if (!root.empty() && f.substr(0, root.size()) == root) f.remove_prefix(root.size());
  return f;
}

std::mutex g_write_lock;
std::atomic<bool> g_write_failure_reported{false};

void report_write_failure(int err) {
  if (g_write_failure_reported.exchange(true)) return;
  const std::string notice =
      "log: an event could not be written to standard output and was lost (" + os_error_text(err) +
      "); further failures are not reported\n";
  [[maybe_unused]] auto n = ::write(STDERR_FILENO, notice.data(), notice.size());
}

void write_stdout(std::string_view bytes) {
  std::lock_guard lock(g_write_lock);
  while (!bytes.empty()) {
    const ssize_t n = ::write(STDOUT_FILENO, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      report_write_failure(errno);
      return;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

}  // namespace

namespace detail {
std::atomic<std::uint8_t> g_min_level{static_cast<std::uint8_t>(Level::Info)};

bool target_enabled(Level level, std::string_view target) {
  const Settings& s = settings();
  const auto l = static_cast<std::uint8_t>(level);
  if (!s.by_target) return l >= s.min_level;
  for (const Directive& d : s.directives) {
    if (target.substr(0, d.target.size()) == d.target) return l >= d.threshold;
  }
  return false;
}
}  // namespace detail

void init() {
  static std::atomic<bool> installed{false};
  if (installed.exchange(true))
    throw std::logic_error("a process-wide logger is already installed");
  const char* format_value = std::getenv("VELLUMTIDE_LOG_FORMAT");
  const Format format = format_value != nullptr && std::string_view(format_value) == "pretty"
                            ? Format::Pretty
                            : Format::Json;
  const char* no_color = std::getenv("NO_COLOR");
  const bool color = no_color == nullptr || *no_color == '\0' || !valid_utf8(no_color);
  install(settings_from(filter_or_info(std::getenv("VELLUMTIDE_LOG")), format, color));
}

void init_with(const char* filter, Format format, bool color) {
  install(settings_from(filter_or_info(filter), format, color));
}

bool parse_filter(std::string_view value) {
  auto parsed = parse_directives(value);
  if (!parsed) return false;
  const Settings& current = settings();
  install(settings_from(std::move(*parsed), current.format, current.color));
  return true;
}

std::string timestamp_now() {
  char buf[32];
  if (!format_timestamp(buf)) return "<unknown time>";
  return std::string(buf, kTimestampSize);
}

void format_json(std::string& out, std::string_view timestamp, Level level, std::string_view target,
                 std::string_view message, std::initializer_list<Field> fields) {
  out.append("{\"timestamp\":");
  append_json_string(out, timestamp);
  out.append(",\"level\":\"");
  out.append(kJsonLevels[static_cast<int>(level)]);
  out.append("\",\"fields\":{\"message\":");
  append_json_text(out, message);
  for (const Field& f : fields) {
    out.push_back(',');
    append_json_text(out, f.name);
    out.push_back(':');
    switch (f.kind) {
      case Field::Kind::Unsigned:
        append_int(out, f.u);
        break;
      case Field::Kind::Signed:
        append_int(out, f.i);
        break;
      case Field::Kind::Double:
        append_json_double(out, f.d);
        break;
      case Field::Kind::Bool:
        out.append(f.b ? "true" : "false");
        break;
      case Field::Kind::Text:
        append_json_text(out, f.text);
        break;
    }
  }
  out.append("},\"target\":");
  append_json_text(out, target);
  out.append("}\n");
}

void format_pretty(std::string& out, std::string_view timestamp, Level level,
                   std::string_view target, std::string_view message, const char* file, int line,
                   std::initializer_list<Field> fields, bool color) {
  const auto li = static_cast<int>(level);
  const std::string_view code = kLevelColors[li];
  auto style = [&](std::string_view attrs) {
    if (!color) return;
    out.append("\x1b[");
    out.append(attrs);
    out.push_back('m');
  };
  auto level_style = [&](bool bold) {
    if (!color) return;
    out.append(bold ? "\x1b[1;" : "\x1b[");
    out.append(code);
    out.push_back('m');
  };
  auto reset = [&] {
    if (color) out.append(kReset);
  };

  out.append("  ");
  style("2");
  out.append(timestamp);
  reset();
  out.push_back(' ');
  level_style(false);
  out.append(kPaddedLevels[li]);
  reset();
  out.push_back(' ');
  level_style(true);
  append_lossy(out, target);
  reset();
  level_style(false);
  out.append(": ");
  append_lossy(out, message);
  for (const Field& f : fields) {
    out.append(", ");
    level_style(true);
    append_lossy(out, f.name);
    reset();
    level_style(false);
    out.append(": ");
    switch (f.kind) {
      case Field::Kind::Unsigned:
        append_int(out, f.u);
        break;
      case Field::Kind::Signed:
        append_int(out, f.i);
        break;
      case Field::Kind::Double:
        append_display_double(out, f.d);
        break;
      case Field::Kind::Bool:
        out.append(f.b ? "true" : "false");
        break;
      case Field::Kind::Text:
        append_lossy(out, f.text);
        break;
    }
  }
  reset();
  out.append("\n    ");
  style("2;3");
  out.append("at");
  reset();
  out.push_back(' ');
  level_style(false);
  append_lossy(out, file != nullptr ? file : "");
  reset();
  out.push_back(':');
  level_style(false);
  append_int(out, line);
  reset();
  out.append("\n\n");
}

void emit(Level level, std::string_view target, std::string_view message, const char* file,
          int line, std::initializer_list<Field> fields) {
  thread_local std::string buffer;
  buffer.clear();
  char ts_buf[32];
  const std::string_view ts = format_timestamp(ts_buf) ? std::string_view(ts_buf, kTimestampSize)
                                                       : std::string_view("<unknown time>");
  const Settings& s = settings();
  if (s.format == Format::Pretty) {
    format_pretty(buffer, ts, level, target, message, relative_source(file).data(), line, fields,
                  s.color);
  } else {
    format_json(buffer, ts, level, target, message, fields);
  }
  write_stdout(buffer);
  // One oversized event should not pin its memory on this thread for good.
  if (buffer.capacity() > (1u << 16)) std::string().swap(buffer);
}

std::string error_text(const std::exception& e) { return e.what(); }

bool valid_utf8(std::string_view bytes) {
  std::size_t i = 0;
  while (i < bytes.size()) {
    if (static_cast<unsigned char>(bytes[i]) < 0x80) {
      ++i;
      continue;
    }
    std::uint32_t cp;
    std::size_t bad = 0;
    const std::size_t n = utf8::decode(bytes, i, cp, bad);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

std::string lossy_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  append_lossy(out, bytes);
  return out;
}

}  // namespace vellumtide::core::log
