/*
 * Process-wide logger: keeps the active filter, format and colour choice, formats each event as a
 * JSON line or a pretty block into a per-thread buffer, and writes it to standard output under one
 * lock. init reads the environment once. init_with and parse_filter install new settings, which
 * are published through an atomic pointer along with the cached minimum level in
 * detail::g_min_level. Until the first install, readers see the defaults: the info filter, JSON
 * and no colour.
 */
#include "vellumtide/core/log.hpp"

#include <errno.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <vector>

#include "log_filter.hpp"
#include "log_format.hpp"
#include "vellumtide/core/io_error.hpp"
#include "vellumtide/core/utf8.hpp"

namespace vellumtide::core::log {

namespace {

struct Settings {
  Filter filter = Filter::info();
  Format format = Format::Json;
  bool color = false;
};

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
  // The acquire load pairs with the release store in install, so a reader that sees the pointer
  // also sees the finished settings.
  if (const Settings* s = g_settings.load(std::memory_order_acquire)) return *s;
  // This default object is never freed, so it stays valid during exit as well.
  static const Settings* const fallback = new Settings();
  return *fallback;
}

void install(Filter filter, Format format, bool color) {
  auto s = std::make_unique<Settings>(Settings{std::move(filter), format, color});
  const Settings* current = s.get();
  {
    std::lock_guard lock(g_installed_lock);
    installed_settings().push_back(std::move(s));
  }
  // The cached level and the settings pointer are two separate stores, so for a moment a reader
  // can see one without the other.
  detail::g_min_level.store(current->filter.min_level(), std::memory_order_relaxed);
  g_settings.store(current, std::memory_order_release);
}

constexpr std::size_t kTimestampSize = 27;  // 2026-03-01T09:15:02.123456Z

// Writes the current UTC time; false when the clock cannot be read or formatted.
bool format_timestamp(char (&buf)[32]) {
  using namespace std::chrono;
  // Times before the epoch need a non-negative fraction: -1500000 us gives secs -1 and frac
  // -500000, corrected to secs -2 and frac 500000.
  const auto us = duration_cast<microseconds>(system_clock::now().time_since_epoch()).count();
  auto secs = us / 1000000;
  auto frac = us % 1000000;
  if (frac < 0) {
    frac += 1000000;
    secs -= 1;
  }
  const std::time_t t = static_cast<std::time_t>(secs);
  std::tm tm{};
  // Years outside 0..9999 would widen the %04d field and break the fixed 27-character length.
  if (gmtime_r(&t, &tm) == nullptr || tm.tm_year + 1900 < 0 || tm.tm_year + 1900 > 9999)
    return false;
  const int n = std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%06dZ",
                              tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min,
                              tm.tm_sec, static_cast<int>(frac));
  // Any other length counts as failure, so callers can copy exactly kTimestampSize bytes.
  return n == static_cast<int>(kTimestampSize);
}

// Source paths are shown relative to the project root, which is where this file sits two levels
// below.
std::string_view relative_source(const char* file) {
  // The root is computed once from this file's own compiled path. If that path does not end in the
  // expected tail, root stays empty and every path is shown unchanged.
  static const std::string_view root = [] {
    std::string_view self = __FILE__;
    constexpr std::string_view tail = "vellumtide-core/src/log.cpp";
    if (self.size() >= tail.size() && self.substr(self.size() - tail.size()) == tail)
      return self.substr(0, self.size() - tail.size());
    return std::string_view{};
  }();
  std::string_view f = file != nullptr ? file : "";
  // Stripping a prefix leaves a suffix of the same C string, so the result still ends at that
  // string's NUL.
  if (!root.empty() && f.substr(0, root.size()) == root) f.remove_prefix(root.size());
  return f;
}

std::mutex g_write_lock;
std::atomic<bool> g_write_failure_reported{false};

void report_write_failure(int err) {
  // exchange lets only the first failure in the process print a notice.
  if (g_write_failure_reported.exchange(true)) return;
  const std::string notice =
      "log: an event could not be written to standard output and was lost (" + os_error_text(err) +
      "); further failures are not reported\n";
  // The notice goes straight to descriptor 2, and its own result is ignored because there is
  // nowhere left to report to.
  [[maybe_unused]] auto n = ::write(STDERR_FILENO, notice.data(), notice.size());
}

void write_stdout(std::string_view bytes) {
  // Holding the lock across the partial writes keeps one event's bytes from interleaving with
  // another's.
  std::lock_guard lock(g_write_lock);
  // write may accept only part of the bytes, so the loop continues from where it stopped. EINTR
  // retries; any other error drops the rest of this event.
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
  return settings().filter.passes(level, target);
}
}  // namespace detail

void init() {
  static std::atomic<bool> installed{false};
  // exchange lets exactly one caller through, so any later call throws logic_error, including one
  // from another thread.
  if (installed.exchange(true))
    throw std::logic_error("a process-wide logger is already installed");
  const char* format_value = std::getenv("VELLUMTIDE_LOG_FORMAT");
  const Format format = format_value != nullptr && std::string_view(format_value) == "pretty"
                            ? Format::Pretty
                            : Format::Json;
  const char* no_color = std::getenv("NO_COLOR");
  // Colour stays on unless NO_COLOR is set to a non-empty, valid UTF-8 value.
  const bool color = no_color == nullptr || *no_color == '\0' || !utf8::valid(no_color);
  install(Filter::from_env(std::getenv("VELLUMTIDE_LOG")), format, color);
}

void init_with(const char* filter, Format format, bool color) {
  install(Filter::from_env(filter), format, color);
}

// Returns false and keeps the current settings when the value does not parse. Otherwise only the
// filter is replaced; format and colour carry over.
bool parse_filter(std::string_view value) {
  auto parsed = Filter::parse(value);
  if (!parsed) return false;
  const Settings& current = settings();
  install(std::move(*parsed), current.format, current.color);
  return true;
}

std::string timestamp_now() {
  char buf[32];
  if (!format_timestamp(buf)) return "<unknown time>";
  return std::string(buf, kTimestampSize);
}

void emit(Level level, std::string_view target, std::string_view message, const char* file,
          int line, std::initializer_list<Field> fields) {
  // The buffer is reused per thread so that most events allocate nothing; it is cleared first
  // because it still holds the previous event.
  thread_local std::string buffer;
  buffer.clear();
  char ts_buf[32];
  const std::string_view ts = format_timestamp(ts_buf) ? std::string_view(ts_buf, kTimestampSize)
                                                       : std::string_view("<unknown time>");
  const Settings& s = settings();
  if (s.format == Format::Pretty) {
    // .data() is passed as a C string; this relies on relative_source returning a suffix of a
    // NUL-terminated string.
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

std::string lossy_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  append_lossy(out, bytes);
  return out;
}

}  // namespace vellumtide::core::log
