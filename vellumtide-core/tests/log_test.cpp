/*
 * Tests the logging module. Filter directives are checked through init_with, parse_filter and
 * enabled. The JSON and pretty line formatters are checked for escaping, floats and colour, along
 * with lossy UTF-8 repair, timestamps and error_text on nested exceptions. CapturedOutput
 * redirects stdout to check that concurrent events stay whole lines and that a failed write is
 * reported once. Tests that change the filter call init_with(nullptr, ...) at the end, so later
 * tests see the behaviour for an unset variable.
 */
#include "vellumtide/core/log.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "vellumtide/core/utf8.hpp"

namespace {

using vellumtide::core::log::Field;
using vellumtide::core::log::Format;
using vellumtide::core::log::Level;
namespace log = vellumtide::core::log;

// Points standard output (and optionally standard error) at pipes for the life of the object and
// collects what is written. Assertions must wait until `finish`, since gtest reports on stdout.
class CapturedOutput {
 public:
  // The real descriptors are duplicated first so that finish can put them back. Each pipe's write
  // end is dup2'd onto the standard descriptor and then closed, which leaves that descriptor as
  // the pipe's only writer.
  explicit CapturedOutput(bool close_stdout_reader = false) {
    saved_out_ = ::dup(STDOUT_FILENO);
    saved_err_ = ::dup(STDERR_FILENO);
    int out[2], err[2];
    EXPECT_EQ(::pipe(out), 0);
    EXPECT_EQ(::pipe(err), 0);
    ::dup2(out[1], STDOUT_FILENO);
    ::dup2(err[1], STDERR_FILENO);
    ::close(out[1]);
    ::close(err[1]);
    // Closing the only read end makes later writes to stdout fail with a broken pipe. The -1 makes
    // drain return at once for that stream, while stderr is still collected.
    if (close_stdout_reader) {
      ::close(out[0]);
      out[0] = -1;
    }
    // One reader thread per pipe keeps draining, so writers never stall on a full pipe. out_ and
    // err_ are written by these threads and may only be read after finish has joined them.
    readers_.emplace_back([this, fd = out[0]] { drain(fd, out_); });
    readers_.emplace_back([this, fd = err[0]] { drain(fd, err_); });
  }

  // Safe to call twice: saved_out_ becomes -1 once the descriptors are restored, so the
  // destructor's call after an explicit finish does nothing.
  void finish() {
    if (saved_out_ < 0) return;
    ::dup2(saved_out_, STDOUT_FILENO);
    ::dup2(saved_err_, STDERR_FILENO);
    ::close(saved_out_);
    ::close(saved_err_);
    saved_out_ = saved_err_ = -1;
    // The join must come after the dup2 calls. Replacing stdout and stderr drops the last write
    // end of each pipe, so read returns 0 and each drain loop ends; joining earlier would wait
    // forever.
    for (auto& t : readers_) t.join();
  }
  ~CapturedOutput() { finish(); }

  const std::string& out() const { return out_; }
  const std::string& err() const { return err_; }

 private:
  // Reads until end-of-file or a read error, then closes its own read end.
  static void drain(int fd, std::string& into) {
    if (fd < 0) return;
    char buf[8192];
    ssize_t n;
    while ((n = ::read(fd, buf, sizeof buf)) > 0) into.append(buf, static_cast<std::size_t>(n));
    ::close(fd);
  }

  int saved_out_ = -1, saved_err_ = -1;
  std::string out_, err_;
  std::vector<std::thread> readers_;
};

// One query of log::enabled paired with the answer it should give under the current filter.
struct Probe {
  Level level;
  const char* target;
  bool enabled;
};

// Each case installs a filter value as if read from the environment, then probes enabled. Unset
// means info and above for every target. An empty or all-comma value, or off, disables even
// errors. One invalid piece rejects the whole value, which falls back to the unset behaviour
// rather than keeping the previous case's filter.
TEST(Log, FilterDirectives) {
  // A level name followed by a byte that is not valid UTF-8; the value is expected to be rejected
  // as a whole.
  const std::string kBadUtf8 = "debug\xff";
  struct Case {
    const char* value;  // nullptr: variable unset
    std::vector<Probe> probes;
  };
  const Case cases[] = {
      {nullptr,
       {{Level::Info, "vellumtide_translator", true},
        {Level::Error, "anything", true},
        {Level::Debug, "vellumtide_translator::upstream", false}}},
      {"", {{Level::Error, "vellumtide_translator", false}, {Level::Info, "x", false}}},
      {",,", {{Level::Error, "vellumtide_translator", false}}},
      {"off", {{Level::Error, "vellumtide_translator", false}}},
      // One bad piece discards the whole value.
      {"debug,vellumtide_translator=loud",
       {{Level::Debug, "vellumtide_translator", false},
        {Level::Info, "vellumtide_translator", true}}},
      {"debug, warn", {{Level::Debug, "x", false}, {Level::Info, "x", true}}},
      {"=debug", {{Level::Debug, "x", false}, {Level::Info, "x", true}}},
      {"a.b=debug", {{Level::Debug, "a.b", false}, {Level::Info, "a.b", true}}},
      {"x=debug=trace", {{Level::Debug, "x", false}, {Level::Info, "x", true}}},
      {"[unclosed=debug", {{Level::Debug, "x", false}, {Level::Info, "x", true}}},
      {kBadUtf8.c_str(), {{Level::Debug, "x", false}, {Level::Info, "x", true}}},
      {"warn,vellumtide_translator::upstream=debug",
       {{Level::Debug, "vellumtide_translator::upstream", true},
        {Level::Info, "vellumtide_translator::upstream", true},
        {Level::Trace, "vellumtide_translator::upstream", false},
        {Level::Info, "vellumtide_translator", false},
        {Level::Warn, "vellumtide_translator", true},
        {Level::Info, "vellumtide_core::dedup", false}}},
      // Longest matching target wins, in either order of writing.
      {"vellumtide_translator::cursor=trace,vellumtide_translator=off",
       {{Level::Trace, "vellumtide_translator::cursor", true},
        {Level::Error, "vellumtide_translator", false},
        {Level::Error, "vellumtide_translator::upstream", false},
        {Level::Error, "vellumtide_core::dedup", false}}},
      // Targets match by text prefix.
      {"vellumtide=debug",
       {{Level::Debug, "vellumtide_core::dedup", true}, {Level::Debug, "other", false}}},
      // A target without a level enables everything for it.
      {"vellumtide_core",
       {{Level::Trace, "vellumtide_core::dedup", true}, {Level::Error, "x", false}}},
      {"vellumtide_core=", {{Level::Trace, "vellumtide_core", true}}},
      // Level names in any case, and the numeric forms.
      {"WaRn", {{Level::Info, "x", false}, {Level::Warn, "x", true}}},
      {"4", {{Level::Debug, "x", true}, {Level::Trace, "x", false}}},
      {"0", {{Level::Error, "x", false}}},
      // The later directive for the same target replaces the earlier one.
      {"debug,info", {{Level::Debug, "x", false}, {Level::Info, "x", true}}},
      {"x=debug,x=error", {{Level::Warn, "x", false}, {Level::Error, "x", true}}},
      // Span filters are accepted but match no event outside a span.
      {"[conn{host=a}]=trace,warn", {{Level::Info, "x", false}, {Level::Warn, "x", true}}},
      {"vellumtide_core[rotate]=trace", {{Level::Error, "vellumtide_core", false}}},
      {"target-with-dash:x=error", {{Level::Error, "target-with-dash:x", true}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value == nullptr ? "(unset)" : c.value);
    // Each case reinstalls the filter, so one case's directives never carry over into the next
    // case's probes.
    log::init_with(c.value, Format::Json, false);
    for (const Probe& p : c.probes) {
      SCOPED_TRACE(std::string(p.target) + " level " + std::to_string(static_cast<int>(p.level)));
      EXPECT_EQ(log::enabled(p.level, p.target), p.enabled);
    }
  }
  // Restores the unset-variable filter so that later tests are not affected by the last case here.
  log::init_with(nullptr, Format::Json, false);
}

// A rejected value leaves the current filter in place, so debug stays off. An accepted value
// replaces the filter entirely, so y loses even errors once only x has a directive.
TEST(Log, ParseFilterReportsInvalidValues) {
  log::init_with(nullptr, Format::Json, false);
  EXPECT_FALSE(log::parse_filter("info,nope=loud"));
  EXPECT_FALSE(log::enabled(Level::Debug, "x"));  // unchanged
  EXPECT_TRUE(log::parse_filter("x=debug"));
  EXPECT_TRUE(log::enabled(Level::Debug, "x"));
  EXPECT_FALSE(log::enabled(Level::Error, "y"));
  log::init_with(nullptr, Format::Json, false);
}

TEST(Log, JsonLine) {
  std::string out;
  const std::string bad =
      "a\xff"
      "b";
  log::format_json(out, "2026-03-01T09:15:02.123456Z", Level::Warn,
                   "vellumtide_translator::upstream", "WS connection error; backing off",
                   {{"host", "mastodon.social"},
                    {"status", 503},
                    {"delta", std::int64_t{-7}},
                    {"big", std::uint64_t{18446744073709551615u}},
                    {"ratio", 0.25},
                    {"ok", false},
                    {"error", std::string("quote \" backslash \\ nl \n tab \t \x01 \x7f é")},
                    {"raw", std::string_view(bad)}});
  EXPECT_EQ(out,
            "{\"timestamp\":\"2026-03-01T09:15:02.123456Z\",\"level\":\"WARN\",\"fields\":{"
            "\"message\":\"WS connection error; backing off\",\"host\":\"mastodon.social\","
            "\"status\":503,\"delta\":-7,\"big\":18446744073709551615,\"ratio\":0.25,\"ok\":false,"
            "\"error\":\"quote \\\" backslash \\\\ nl \\n tab \\t \\u0001 \x7f é\","
            "\"raw\":\"a\xEF\xBF\xBD"
            "b\"},"
            "\"target\":\"vellumtide_translator::upstream\"}\n");

  // Level values 0 to 4 map in order to these names, which fixes the enum's numeric order from
  // Trace to Error.
  const char* const levels[] = {"TRACE", "DEBUG", "INFO", "WARN", "ERROR"};
  for (int l = 0; l < 5; ++l) {
    out.clear();
    log::format_json(out, "t", static_cast<Level>(l), "x", "m", {});
    EXPECT_EQ(out, std::string("{\"timestamp\":\"t\",\"level\":\"") + levels[l] +
                       "\",\"fields\":{\"message\":\"m\"},\"target\":\"x\"}\n");
  }
}

// JSON keeps a fraction or an exponent, so a whole number still reads back as a double (1.0, not
// 1). NaN and the infinities become null because JSON has no literal for them, while pretty output
// prints NaN and inf. Both forms switch to an exponent from 1e16 upward. The only other place they
// differ is 1e-5, which JSON writes as 0.00001 and pretty as 1e-5.
TEST(Log, FloatFields) {
  struct Case {
    double value;
    const char* json;
    const char* pretty;
  };
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  const Case cases[] = {
      {0.0, "0.0", "0.0"},
      {-0.0, "-0.0", "-0.0"},
      {1.0, "1.0", "1.0"},
      {0.5, "0.5", "0.5"},
      {0.1, "0.1", "0.1"},
      {2.0 / 3.0, "0.6666666666666666", "0.6666666666666666"},
      {-2.5, "-2.5", "-2.5"},
      {123456.789, "123456.789", "123456.789"},
      {1e15, "1000000000000000.0", "1000000000000000.0"},
      {1e16, "1e16", "1e16"},
      {1.5e300, "1.5e300", "1.5e300"},
      {1e-4, "0.0001", "0.0001"},
      {1e-5, "0.00001", "1e-5"},
      {1.25e-7, "1.25e-7", "1.25e-7"},
      {5e-324, "5e-324", "5e-324"},
      {nan, "null", "NaN"},
      {inf, "null", "inf"},
      {-inf, "null", "-inf"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    std::string json, pretty;
    log::format_json(json, "t", Level::Info, "x", "m", {{"v", c.value}});
    EXPECT_EQ(json, std::string("{\"timestamp\":\"t\",\"level\":\"INFO\",\"fields\":{\"message\":"
                                "\"m\",\"v\":") +
                        c.json + "},\"target\":\"x\"}\n");
    log::format_pretty(pretty, "t", Level::Info, "x", "m", "f.cpp", 1, {{"v", c.value}}, false);
    // Pretty layout: two spaces, the timestamp, the padded level, then target, message and
    // comma-separated fields on one line, followed by an indented source location and a blank
    // line.
    EXPECT_EQ(pretty, std::string("  t  INFO x: m, v: ") + c.pretty + "\n    at f.cpp:1\n\n");
  }
}

// Field values print unquoted as name: value. The level column is five characters wide, so INFO
// and WARN get a leading space.
TEST(Log, PrettyBlock) {
  std::string out;
  log::format_pretty(out, "2026-03-01T09:15:02.123456Z", Level::Info, "vellumtide_translator",
                     "vellumtide-translator starting", "vellumtide-translator/src/main.cpp", 66,
                     {{"instance_count", 2u}, {"ipc", "/run/vt.sock"}, {"retain", true}}, false);
  EXPECT_EQ(out,
            "  2026-03-01T09:15:02.123456Z  INFO vellumtide_translator: vellumtide-translator "
            "starting, instance_count: 2, ipc: /run/vt.sock, retain: true\n"
            "    at vellumtide-translator/src/main.cpp:66\n\n");

  const char* const padded[] = {"TRACE", "DEBUG", " INFO", " WARN", "ERROR"};
  for (int l = 0; l < 5; ++l) {
    out.clear();
    log::format_pretty(out, "t", static_cast<Level>(l), "x", "m", "f", 3, {}, false);
    EXPECT_EQ(out, std::string("  t ") + padded[l] + " x: m\n    at f:3\n\n");
  }
}

// Colour only wraps the padded level in escape sequences, with different codes for warn and error.
// Stripping every escape from a coloured line must give back the plain line exactly.
TEST(Log, PrettyColourDependsOnLevel) {
  // Matches colour escapes of the form ESC [ digits-and-semicolons m.
  static const std::regex kEscape("\x1b\\[[0-9;]*m");
  std::string plain, warn, error;
  const std::initializer_list<Field> fields = {{"host", "a.example"}};
  log::format_pretty(plain, "t", Level::Warn, "x", "m", "f", 1, fields, false);
  log::format_pretty(warn, "t", Level::Warn, "x", "m", "f", 1, fields, true);
  log::format_pretty(error, "t", Level::Error, "x", "m", "f", 1, fields, true);
  EXPECT_EQ(plain.find('\x1b'), std::string::npos);
  EXPECT_NE(warn.find("\x1b[33m WARN\x1b[0m"), std::string::npos) << warn;
  EXPECT_NE(error.find("\x1b[31mERROR\x1b[0m"), std::string::npos) << error;
  // The error line differs from the warn line only in its level text, so swapping the padded WARN
  // for ERROR in the plain text must equal the stripped error line.
  EXPECT_EQ(std::regex_replace(warn, kEscape, ""), plain);
  EXPECT_EQ(std::regex_replace(error, kEscape, ""),
            std::regex_replace(plain, std::regex(" WARN"), "ERROR"));
}

TEST(Log, TimestampShape) {
  // Only the shape is checked, since the value changes per call: six fractional digits, meaning
  // microseconds, and a trailing Z.
  static const std::regex kShape(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z)");
  EXPECT_TRUE(std::regex_match(log::timestamp_now(), kShape)) << log::timestamp_now();
}

// In these cases, each maximal invalid prefix of a sequence becomes one replacement, and each byte
// that cannot continue or start a sequence becomes its own. A truncated sequence therefore yields
// one replacement, while the surrogate yields three. NUL is valid and kept. In every case here,
// utf8::valid is true exactly when the text comes back unchanged.
TEST(Log, LossyUtf8) {
  struct Case {
    std::string in, out;
    bool valid;
  };
  // The bytes lossy_utf8 writes in place of invalid input.
  const std::string r = "\xEF\xBF\xBD";
  const Case cases[] = {
      {"plain ascii", "plain ascii", true},
      {"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", true},
      {"a\xFF"
       "b",
       "a" + r + "b", false},
      {"\xE2\x82", r, false},  // truncated sequence: one replacement
      {"\xE2\x82x", r + "x", false},
      {"\xED\xA0\x80", r + r + r, false},          // surrogate
      {"\xC0\xAF", r + r, false},                  // overlong
      {"\xF4\x90\x80\x80", r + r + r + r, false},  // above U+10FFFF
      {"\xF0\x9F\x98", r, false},
      {std::string("nul\0ok", 6), std::string("nul\0ok", 6), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.out);
    EXPECT_EQ(log::lossy_utf8(c.in), c.out);
    EXPECT_EQ(vellumtide::core::utf8::valid(c.in), c.valid);
  }
}

// The outer exception wraps an inner one through throw_with_nested, and error_text must give only
// the outer message.
TEST(Log, ErrorTextIsTheOutermostMessage) {
  try {
    try {
      throw std::runtime_error("inner");
    } catch (...) {
      std::throw_with_nested(std::runtime_error("writing cursor tempfile"));
    }
  } catch (const std::exception& e) {
    EXPECT_EQ(log::error_text(e), "writing cursor tempfile");
  }
}

// Six threads each log 150 info events carrying a 10000-byte payload while stdout feeds a pipe.
// Every captured line must be one whole event, and there must be exactly 900 lines. The debug
// events, below the default info level, must never appear.
TEST(Log, ConcurrentEventsNeverInterleave) {
  log::init_with(nullptr, Format::Json, false);
  // Larger than the pipe's atomic write size, so only the writer's lock keeps lines whole.
  const std::string payload(10000, 'p');
  constexpr int kThreads = 6, kEvents = 150;
  // Capture starts after init_with and before any thread runs, so every event goes into the pipe.
  CapturedOutput captured;
  {
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < kEvents; ++i)
          VT_LOG(Level::Info, "vellumtide_translator", "event", {"thread", t}, {"i", i},
                 {"payload", payload});
        VT_LOG(Level::Debug, "vellumtide_translator", "filtered out", {"thread", t});
      });
    }
    for (auto& th : threads) th.join();
  }
  // Restores stdout and joins the readers before the output is read, since gtest itself writes to
  // stdout.
  captured.finish();
  const std::string tail =
      ",\"payload\":\"" + payload + "\"},\"target\":\"vellumtide_translator\"}";
  // The thread and i values vary, so the head is matched by pattern, while the long fixed tail is
  // compared exactly.
  static const std::regex kHead(
      R"(\{"timestamp":"[^"]+","level":"INFO","fields":\{"message":"event","thread":\d,"i":\d+)");
  std::size_t lines = 0, start = 0;
  const std::string& out = captured.out();
  while (start < out.size()) {
    const auto nl = out.find('\n', start);
    // Every line, the last one included, must end in a newline; a partial final line fails here.
    ASSERT_NE(nl, std::string::npos);
    const std::string_view line(out.data() + start, nl - start);
    // A line no longer than the tail would make the substr checks below meaningless, so the test
    // stops.
    ASSERT_GT(line.size(), tail.size()) << line.substr(0, 200);
    EXPECT_EQ(line.substr(line.size() - tail.size()), tail) << line.substr(0, 200);
    EXPECT_TRUE(std::regex_match(std::string(line.substr(0, line.size() - tail.size())), kHead))
        << line.substr(0, 200);
    start = nl + 1;
    ++lines;
  }
  EXPECT_EQ(lines, static_cast<std::size_t>(kThreads * kEvents));
}

TEST(Log, FailedWriteIsReportedOnceAndLoggingGoesOn) {
  // The report is made once per process, so the events are logged in a child process of their
  // own, which sends back what reached its standard error.
  int result[2];
  ASSERT_EQ(::pipe(result), 0);
  // Flushing every stdio buffer before fork keeps buffered output from being written twice, once
  // by each process.
  std::fflush(nullptr);
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::close(result[0]);
    ::signal(SIGPIPE, SIG_IGN);
    log::init_with(nullptr, Format::Json, false);
    // With the stdout reader closed, all three events fail to write, while stderr is still
    // captured and sent back to the parent.
    CapturedOutput captured(/*close_stdout_reader=*/true);
    for (int i = 0; i < 3; ++i) VT_LOG(Level::Warn, "vellumtide_translator", "lost", {"i", i});
    captured.finish();
    const std::string& err = captured.err();
    const bool sent =
        ::write(result[1], err.data(), err.size()) == static_cast<ssize_t>(err.size());
    ::_exit(sent ? 0 : 1);
  }
  ::close(result[1]);
  std::string err;
  char buf[4096];
  // Reads until the child's write end closes, which happens at the latest when the child exits.
  for (ssize_t n; (n = ::read(result[0], buf, sizeof buf)) > 0;)
    err.append(buf, static_cast<std::size_t>(n));
  ::close(result[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child status " << status;
  // Three failed events must produce exactly one report, which includes the operating system's
  // error text for the broken pipe.
  EXPECT_EQ(err,
            "log: an event could not be written to standard output and was lost (Broken pipe "
            "(os error 32)); further failures are not reported\n");
}

}  // namespace
