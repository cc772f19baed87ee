// Running coroutines to completion in a test, and reading what the log wrote to standard output.
#pragma once

#include <simdjson.h>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "support/capture_stdout.hpp"

namespace vt_test {

inline void run(boost::asio::awaitable<void> aw) {
  boost::asio::io_context ioc;
  std::exception_ptr error;
  boost::asio::co_spawn(ioc, std::move(aw), [&](std::exception_ptr e) { error = e; });
  ioc.run();
  if (error) std::rethrow_exception(error);
}

// Runs `aw` on a fresh io_context until it and all work it started end; rethrows what escaped.
template <class T>
T run(boost::asio::awaitable<T> aw) {
  std::optional<T> result;
  run([](boost::asio::awaitable<T> a, std::optional<T>& out) -> boost::asio::awaitable<void> {
    out.emplace(co_await std::move(a));
  }(std::move(aw), result));
  return std::move(*result);
}

// One JSON log line, read back.
struct LogEvent {
  std::string level, target, message;
  std::vector<std::pair<std::string, std::string>> fields;  // strings unquoted, others as JSON

  std::optional<std::string> field(std::string_view name) const {
    for (const auto& [n, v] : fields)
      if (n == name) return v;
    return std::nullopt;
  }
};

// The JSON log lines of `text` (other lines skipped), optionally only those with `message`.
inline std::vector<LogEvent> parse_log(std::string_view text, std::string_view message = {}) {
  std::vector<LogEvent> events;
  simdjson::dom::parser parser;
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t end = text.find('\n', pos);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(pos, end - pos);
    pos = end + 1;
    simdjson::dom::element root;
    if (parser.parse(line.data(), line.size()).get(root) != simdjson::SUCCESS) continue;
    simdjson::dom::object fields;
    if (root["fields"].get(fields) != simdjson::SUCCESS) continue;
    LogEvent ev;
    ev.level = std::string(root["level"].get_string().value_unsafe());
    ev.target = std::string(root["target"].get_string().value_unsafe());
    for (auto [key, value] : fields) {
      std::string v = value.is_string() ? std::string(value.get_string().value_unsafe())
                                        : simdjson::minify(value);
      if (key == "message")
        ev.message = v;
      else
        ev.fields.emplace_back(std::string(key), std::move(v));
    }
    if (message.empty() || ev.message == message) events.push_back(std::move(ev));
  }
  return events;
}

}  // namespace vt_test
