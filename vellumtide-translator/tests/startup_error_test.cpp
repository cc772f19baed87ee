/*
 * Tests start-up error reporting. error_chain flattens a nested std::exception_ptr into its
 * messages, outermost first. error_report lays that chain out as an "Error:" line followed by a
 * "Caused by:" block. fatal_error prints a panic-style line and exits with code 101. The helper
 * chain_of builds the nested exceptions the chain test reads back.
 */
#include "startup_error.hpp"

#include <gtest/gtest.h>

#include <stdexcept>

namespace {

using vellumtide::translator::error_chain;
using vellumtide::translator::error_report;

// An exception with `messages` nested outermost first, as start-up steps build them.
std::exception_ptr chain_of(std::vector<std::string> messages) {
  std::exception_ptr current;
  // The messages are walked backwards, innermost first, so each new runtime_error can nest the one
  // thrown before it.
  for (auto it = messages.rbegin(); it != messages.rend(); ++it) {
    try {
      // The innermost message has nothing to nest, so it is thrown plain.
      if (!current) throw std::runtime_error(*it);
      try {
        // Rethrowing the previous exception makes it the current one, which throw_with_nested
        // captures as the cause.
        std::rethrow_exception(current);
      } catch (...) {
        std::throw_with_nested(std::runtime_error(*it));
      }
    } catch (...) {
      current = std::current_exception();
    }
  }
  return current;
}

TEST(StartupError, ChainWalksNestedCauses) {
  const std::vector<std::string> messages = {"loading config from /x", "reading /x",
                                             "No such file or directory (os error 2)"};
  EXPECT_EQ(error_chain(chain_of(messages)), messages);
  // A thrown value that is not a std::exception gives the single text "unknown error".
  EXPECT_EQ(error_chain(std::make_exception_ptr(42)), std::vector<std::string>{"unknown error"});
}

TEST(StartupError, ReportLayout) {
  struct Case {
    std::vector<std::string> chain;
    std::string report;
  };
  // A single cause is indented four spaces and has no number. Two or more causes are numbered from
  // 0, with the numbers right-aligned so that 10 lines up under 9. Later lines of a multi-line
  // cause are indented to where its text starts.
  const Case cases[] = {
      {{"Address already in use (os error 98)"}, "Error: Address already in use (os error 98)\n"},
      {{"outer", "only cause"}, "Error: outer\n\nCaused by:\n    only cause\n"},
      {{"loading config from /etc/v.toml", "reading /etc/v.toml",
        "No such file or directory (os error 2)"},
       "Error: loading config from /etc/v.toml\n\nCaused by:\n    0: reading /etc/v.toml\n"
       "    1: No such file or directory (os error 2)\n"},
      // Later lines of a multi-line cause line up under its text.
      {{"loading config from c.toml", "parsing TOML",
        "TOML parse error at line 2, column 5\n  |\n2 | b = = 2\n  |     ^\nbad value"},
       "Error: loading config from c.toml\n\nCaused by:\n    0: parsing TOML\n"
       "    1: TOML parse error at line 2, column 5\n         |\n       2 | b = = 2\n"
       "         |     ^\n       bad value\n"},
      {{"outer", "first line\nsecond line"},
       "Error: outer\n\nCaused by:\n    first line\n    second line\n"},
      {{"a", "b", "c", "d", "e", "f", "g", "h", "i", "j", "k", "l"},
       "Error: a\n\nCaused by:\n    0: b\n    1: c\n    2: d\n    3: e\n    4: f\n    5: g\n"
       "    6: h\n    7: i\n    8: j\n    9: k\n   10: l\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.report);
    EXPECT_EQ(error_report(c.chain), c.report);
  }
}

TEST(StartupErrorDeathTest, FatalErrorNamesThreadAndLocationAndExits101) {
  // EXPECT_EXIT runs the call in a child process. The pattern requires the thread name, this
  // file's path with its line and column, and the message and cause joined by ": ".
  EXPECT_EXIT(vellumtide::translator::fatal_error("Failed building the Runtime",
                                                  "Resource temporarily unavailable"),
              testing::ExitedWithCode(101),
              "thread 'main' panicked at vellumtide-translator/tests/startup_error_test.cpp:[0-9]+:"
              "[0-9]+:\nFailed building the Runtime: Resource temporarily unavailable\n");
}

}  // namespace
