// Structured log events: a level, a target (the emitting module's path, part of the output
// contract), a fixed message and ordered fields. Events go to standard output, one write each, as
// JSON lines or in the pretty multi-line form; `init` picks filter and format from the environment.
//
// Emit through VT_LOG, which decides `enabled` before any field is formatted:
//   VT_LOG(Level::Warn, "vellumtide_translator::upstream", "WS connection error; backing off",
//          {"host", host}, {"error", err}, {"backoff_ms", backoff_ms});
// Text fields are borrowed for the call only. Safe from any thread; settings never change after
// `init` (until then every event at INFO and less verbose levels is written as JSON).
#pragma once

#include <atomic>
#include <cstdint>
#include <exception>
#include <initializer_list>
#include <string>
#include <string_view>
#include <type_traits>

namespace vellumtide::core::log {

// Ordered from the most to the least verbose.
enum class Level : std::uint8_t { Trace = 0, Debug = 1, Info = 2, Warn = 3, Error = 4 };

// One named field value. Integers and floats are written as JSON numbers, booleans as literals,
// everything else as text.
struct Field {
  enum class Kind : std::uint8_t { Unsigned, Signed, Double, Bool, Text };

  template <class T, std::enable_if_t<std::is_integral_v<T> && !std::is_same_v<T, bool>, int> = 0>
  Field(std::string_view n, T v) : name(n) {
    if constexpr (std::is_signed_v<T>) {
      kind = Kind::Signed;
      i = v;
    } else {
      kind = Kind::Unsigned;
      u = v;
    }
  }
  Field(std::string_view n, double v) : name(n), kind(Kind::Double), d(v) {}
  Field(std::string_view n, bool v) : name(n), kind(Kind::Bool), b(v) {}
  Field(std::string_view n, std::string_view v) : name(n), kind(Kind::Text), text(v) {}
  Field(std::string_view n, const char* v) : name(n), kind(Kind::Text), text(v) {}
  Field(std::string_view n, const std::string& v) : name(n), kind(Kind::Text), text(v) {}

  std::string_view name;
  Kind kind;
  union {
    std::uint64_t u;
    std::int64_t i;
    double d;
    bool b;
  };
  std::string_view text;
};

enum class Format : std::uint8_t { Json, Pretty };

// Reads VELLUMTIDE_LOG (filter directives), VELLUMTIDE_LOG_FORMAT ("pretty" or JSON) and NO_COLOR,
// and installs the settings process-wide. Call once, before any other thread logs.
void init();

// Installs settings directly (tests). `filter` uses the VELLUMTIDE_LOG syntax; nullptr = unset.
void init_with(const char* filter, Format format, bool color);

// Parses a filter value into the settings; returns false when any directive is invalid.
// Exposed for tests; `init` falls back to "info" on false.
[[nodiscard]] bool parse_filter(std::string_view value);

namespace detail {
// The most verbose level any directive enables; Error+1 when nothing is enabled.
extern std::atomic<std::uint8_t> g_min_level;
bool target_enabled(Level level, std::string_view target);
}  // namespace detail

// True when an event of `level` from `target` would be written.
inline bool enabled(Level level, std::string_view target) {
  if (static_cast<std::uint8_t>(level) < detail::g_min_level.load(std::memory_order_relaxed))
    return false;
  return detail::target_enabled(level, target);
}

// Formats and writes one event (the caller has checked `enabled`).
void emit(Level level, std::string_view target, std::string_view message, const char* file,
          int line, std::initializer_list<Field> fields);

// Formats one event as a JSON line (with its final line feed) or a pretty block; used by `emit`
// and by tests. `timestamp` is the text written in the timestamp position.
void format_json(std::string& out, std::string_view timestamp, Level level, std::string_view target,
                 std::string_view message, std::initializer_list<Field> fields);
void format_pretty(std::string& out, std::string_view timestamp, Level level,
                   std::string_view target, std::string_view message, const char* file, int line,
                   std::initializer_list<Field> fields, bool color);

// The wall clock now as 2026-03-01T09:15:02.123456Z.
std::string timestamp_now();

// Text of an exception for an `error` field: its outermost message only.
std::string error_text(const std::exception& e);

// `bytes` read as UTF-8 with every ill-formed sequence replaced by U+FFFD: the display form of
// paths and other byte strings. Log output applies it to every text it writes.
std::string lossy_utf8(std::string_view bytes);

}  // namespace vellumtide::core::log

#define VT_LOG(level, target, message, ...)                                                     \
  do {                                                                                          \
    if (::vellumtide::core::log::enabled(level, target))                                        \
      ::vellumtide::core::log::emit(level, target, message, __FILE__, __LINE__, {__VA_ARGS__}); \
  } while (0)
