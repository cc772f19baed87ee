/*
 * Turns an exception and its nested causes into the start-up report, and ends the process on a
 * fatal internal error. error_chain rethrows each level of an exception_ptr to collect its message
 * and reach the next cause, and error_report lays those messages out. fatal_error builds one
 * report from the calling thread's name and the caller's source location, writes it to standard
 * error and exits without unwinding.
 */
#include "startup_error.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

namespace vellumtide::translator {

namespace {

// thread_local, so each thread keeps its own name; a thread that never calls set_thread_name
// reports "main".
thread_local std::string t_thread_name = "main";

// Source paths in reports are relative to the project root, two levels above this file.
std::string_view relative_source(std::string_view file) {
  std::string_view self = __FILE__;
  constexpr std::string_view tail = "vellumtide-translator/src/startup_error.cpp";
  if (self.size() >= tail.size() && self.substr(self.size() - tail.size()) == tail) {
    // The root is whatever precedes the project-relative tail in this file's own path, so
    // "/x/vellumtide-translator/src/a.cpp" becomes "vellumtide-translator/src/a.cpp".
    const std::string_view root = self.substr(0, self.size() - tail.size());
    // A path outside that root, or a build whose __FILE__ has no prefix, is returned unchanged.
    if (!root.empty() && file.substr(0, root.size()) == root) file.remove_prefix(root.size());
  }
  return file;
}

// Appends `message`, its later lines indented by `indent` spaces.
void append_indented(std::string& out, std::string_view message, std::size_t indent) {
  std::size_t start = 0;
  for (;;) {
    const auto nl = message.find('\n', start);
    // With no further line feed, substr with npos takes the rest. Example: "a\nb" with indent 4
    // gives "a\n    b".
    out.append(message.substr(start, nl == std::string_view::npos ? nl : nl - start));
    if (nl == std::string_view::npos) return;
    out.push_back('\n');
    out.append(indent, ' ');
    start = nl + 1;
  }
}

}  // namespace

std::vector<std::string> error_chain(std::exception_ptr error) {
  std::vector<std::string> chain;
  while (error) {
    std::exception_ptr next;
    try {
      std::rethrow_exception(error);
    } catch (const std::exception& e) {
      chain.emplace_back(e.what());
      // Only exceptions thrown with std::throw_with_nested carry a next cause; any other exception
      // ends the chain here.
      if (const auto* nested = dynamic_cast<const std::nested_exception*>(&e))
        next = nested->nested_ptr();
    } catch (const std::nested_exception& nested) {
      chain.emplace_back("unknown error");
      next = nested.nested_ptr();
    } catch (...) {
      chain.emplace_back("unknown error");
    }
    error = next;
  }
  return chain;
}

std::string error_report(const std::vector<std::string>& chain) {
  std::string out = "Error: ";
  if (!chain.empty()) out += chain.front();
  if (chain.size() > 1) {
    out += "\n\nCaused by:";
    // Numbering starts with two causes, that is, three messages.
    const bool numbered = chain.size() > 2;
    for (std::size_t i = 1; i < chain.size(); ++i) {
      out += '\n';
      if (numbered) {
        // The index is right-aligned in five columns and followed by ": ", seven columns in all,
        // e.g. "    0: ", so continuation lines are indented by 7.
        out += fmt::format("{:>5}: ", i - 1);
        append_indented(out, chain[i], 7);
      } else {
        out += "    ";
        append_indented(out, chain[i], 4);
      }
    }
  }
  out += '\n';
  return out;
}

void set_thread_name(std::string name) { t_thread_name = std::move(name); }

void fatal_error(std::string_view message, std::string_view cause, std::source_location where) {
  std::string report =
      fmt::format("thread '{}' panicked at {}:{}:{}:\n{}", t_thread_name,
                  relative_source(where.file_name()), where.line(), where.column(), message);
  if (!cause.empty()) report += fmt::format(": {}", cause);
  report += '\n';
  // Flushes what stdout still buffers so it appears before the report, since _Exit skips stdio's
  // own flushing.
  std::fflush(stdout);
  // One direct write to the descriptor, bypassing stdio buffering; its result is ignored because
  // the process ends next.
  [[maybe_unused]] auto n = ::write(STDERR_FILENO, report.data(), report.size());
  // Other threads may still be running: leave without running static destructors under them.
  std::_Exit(101);
}

}  // namespace vellumtide::translator
