#include "vellumtide/core/log.hpp"

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <ctime>

#include "vellumtide/core/model.hpp"

// Provisional: JSON lines at INFO for every target. The filter directives and the pretty form
// replace this.
namespace vellumtide::core::log {

namespace detail {
std::atomic<std::uint8_t> g_min_level{static_cast<std::uint8_t>(Level::Info)};
bool target_enabled(Level, std::string_view) { return true; }
}  // namespace detail

void init() {}
void init_with(const char*, Format, bool) {}
bool parse_filter(std::string_view) { return true; }

namespace {
constexpr std::string_view kLevelNames[] = {"TRACE", "DEBUG", "INFO", "WARN", "ERROR"};
}

std::string timestamp_now() {
  using namespace std::chrono;
  const auto now = system_clock::now();
  const auto us = duration_cast<microseconds>(now.time_since_epoch()).count();
  std::time_t secs = static_cast<std::time_t>(us / 1000000);
  std::tm tm{};
  gmtime_r(&secs, &tm);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%06dZ", tm.tm_year + 1900,
                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
                static_cast<int>(us % 1000000));
  return buf;
}

void format_json(std::string& out, std::string_view timestamp, Level level,
                 std::string_view target, std::string_view message,
                 std::initializer_list<Field> fields) {
  out.append("{\"timestamp\":");
  append_json_string(out, timestamp);
  out.append(",\"level\":\"");
  out.append(kLevelNames[static_cast<int>(level)]);
  out.append("\",\"fields\":{\"message\":");
  append_json_string(out, message);
  for (const Field& f : fields) {
    out.push_back(',');
    append_json_string(out, f.name);
    out.push_back(':');
    switch (f.kind) {
      case Field::Kind::Unsigned: out.append(std::to_string(f.u)); break;
      case Field::Kind::Signed: out.append(std::to_string(f.i)); break;
      case Field::Kind::Double: out.append(std::to_string(f.d)); break;
      case Field::Kind::Bool: out.append(f.b ? "true" : "false"); break;
      case Field::Kind::Text: append_json_string(out, f.text); break;
    }
  }
  out.append("},\"target\":");
  append_json_string(out, target);
  out.append("}\n");
}

void format_pretty(std::string& out, std::string_view timestamp, Level level,
                   std::string_view target, std::string_view message, const char*, int,
                   std::initializer_list<Field> fields, bool) {
  format_json(out, timestamp, level, target, message, fields);
}

void emit(Level level, std::string_view target, std::string_view message, const char*, int,
          std::initializer_list<Field> fields) {
  std::string line;
  format_json(line, timestamp_now(), level, target, message, fields);
  [[maybe_unused]] auto n = ::write(STDOUT_FILENO, line.data(), line.size());
}

std::string error_text(const std::exception& e) { return e.what(); }

}  // namespace vellumtide::core::log
