// Shared helpers of the fuzz targets: a failed property prints what it saw and aborts, which
// libFuzzer reports as a crash and saves the input.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>
#include <string_view>
#include <vector>

namespace vellumtide::fuzz {

// `s` with every byte outside printable ASCII as \xHH, for messages.
inline std::string escaped(std::string_view s) {
  std::string out;
  for (const char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    if (c >= 0x20 && c < 0x7F && c != '\\') {
      out.push_back(ch);
    } else {
      char buf[5];
      std::snprintf(buf, sizeof buf, "\\x%02X", c);
      out += buf;
    }
  }
  return out;
}

// The messages of `error` and its nested causes, outermost first.
inline std::vector<std::string> error_chain(std::exception_ptr error) {
  std::vector<std::string> chain;
  while (error) {
    std::exception_ptr next;
    try {
      std::rethrow_exception(error);
    } catch (const std::exception& e) {
      chain.emplace_back(e.what());
      if (const auto* nested = dynamic_cast<const std::nested_exception*>(&e))
        next = nested->nested_ptr();
    } catch (...) {
      chain.emplace_back("<not a std::exception>");
    }
    error = next;
  }
  return chain;
}

[[noreturn]] inline void fail(const char* what, std::string_view detail = {}) {
  std::fprintf(stderr, "property failed: %s\n", what);
  if (!detail.empty()) std::fprintf(stderr, "%s\n", std::string(detail).c_str());
  std::abort();
}

}  // namespace vellumtide::fuzz

#define FUZZ_CHECK(cond, ...)                                                \
  do {                                                                       \
    if (!(cond)) ::vellumtide::fuzz::fail(#cond __VA_OPT__(, ) __VA_ARGS__); \
  } while (0)
