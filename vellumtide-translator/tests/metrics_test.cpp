/*
 * Tests the metrics registry's text output and the metrics and health HTTP server built on it.
 * Encoding tests register families of their own at namespace scope and set values through `with()`
 * series. They then keep only the lines of `encode_text()` that carry their own names, because the
 * registry also holds every family of the program and outlives each test. Server tests start
 * `start_metrics_server` on a loopback port with an io_context of their own, and drive it from
 * Python clients run through popen or from raw sockets. They check routing, headers, keep-alive,
 * the connection cap, the head timeout and the retry after EMFILE, and the shared `ConnectedCount`
 * decides each /health answer.
 */
#include "metrics.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <optional>
#include <sstream>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "support/capture_stdout.hpp"

namespace vellumtide::translator::metrics {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
namespace asio = boost::asio;
using asio::ip::tcp;

using vt_test::StdoutCapture;

// Runs a shell command; returns its standard output and sets `status` to its exit status.
std::string run_command(const std::string& command, int* status) {
  std::string out;
  // popen runs the command through /bin/sh. If popen itself fails, the caller gets an empty output
  // and a status of -1.
  FILE* p = ::popen(command.c_str(), "r");
  if (p == nullptr) {
    *status = -1;
    return out;
  }
  char buf[4096];
  // Reads raw bytes until fread returns 0, at end of output or on error, so the text is kept
  // exactly as the child wrote it.
  for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
  // pclose waits for the child to end. A child that ended by a signal has no exit status and is
  // reported as -1, so it can never pass as exit 0.
  const int rc = ::pclose(p);
  *status = WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
  return out;
}

// A file name of this process's own under /tmp.
std::string scratch_path(const char* what) {
  // The pid keeps parallel test processes off each other's files. Two calls with the same `what`
  // in one process give the same path, so each user unlinks its file when done.
  return "/tmp/vt-metrics-test-" + std::to_string(::getpid()) + "-" + what;
}

// std::getline drops each '\n' but still returns a last line that has no newline. An empty text
// gives no lines.
std::vector<std::string> split_lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Families of the tests' own, kept for the life of the process like the real ones.
Family<Counter, 2> test_counter("vellumtide_test_encode_total", "Help with \\ and\nnew line",
                                {"host", "reason"});
// Has no labels, so its one series is reached with an empty `with()`.
Family<Gauge, 0> test_gauge("vellumtide_test_encode_level", "A plain \"gauge\"", {});
// Never given a series: UnusedFamilyIsAbsent shows that such a family prints nothing, not even its
// HELP and TYPE lines.
Family<Gauge, 1> test_unused("vellumtide_test_encode_unused", "Never used", {"x"});
// Only the HeldSeries test uses it, with one label value per run so that runs do not share a
// series.
Family<Counter, 1> test_held("vellumtide_test_held_total", "Held series", {"run"});

// Adds to `counter` what it lacks of `total`. The registry lives as long as the process, so a
// repeated run of a test finds its counters where the last run left them.
void raise_to(Counter& counter, std::uint64_t total) {
  // A failed ASSERT in a void helper returns only from the helper, so the test goes on. The check
  // keeps the subtraction below from wrapping when `total` is less than the current value.
  ASSERT_LE(counter.value(), total);
  // Example: a counter left at 2 by an earlier run, with a total of 3, gets inc(1); on a first run
  // it gets inc(3).
  counter.inc(total - counter.value());
}

// Series are created in the order z, a with a reason that needs escaping, a, m. The expected text
// is sorted by family name, then by label values, so it shows that output order does not follow
// creation order.
TEST(Metrics, EncodesFamiliesInNameOrderWithSeriesInLabelOrder) {
  raise_to(test_counter.with({"z.example", "b"}), 3);
  raise_to(test_counter.with({"a.example", "q\"\\\nx"}), 1);
  raise_to(test_counter.with({"a.example", "b"}), 2);
  raise_to(test_counter.with({"m.example", "big"}), std::numeric_limits<std::uint64_t>::max());
  // A gauge takes negative values and prints them with their sign.
  test_gauge.with().set(-5);

  std::string ours;
  // Keeps only this test's families, since the registry also holds every family of the program.
  for (const std::string& line : split_lines(encode_text()))
    if (line.find("vellumtide_test_") != std::string::npos) ours += line + "\n";
  // HELP text escapes only backslash and newline, while label values also escape the double quote,
  // as the Prometheus text format requires.
  EXPECT_EQ(ours,
            "# HELP vellumtide_test_encode_level A plain \"gauge\"\n"
            "# TYPE vellumtide_test_encode_level gauge\n"
            "vellumtide_test_encode_level -5\n"
            "# HELP vellumtide_test_encode_total Help with \\\\ and\\nnew line\n"
            "# TYPE vellumtide_test_encode_total counter\n"
            "vellumtide_test_encode_total{host=\"a.example\",reason=\"b\"} 2\n"
            "vellumtide_test_encode_total{host=\"a.example\",reason=\"q\\\"\\\\\\nx\"} 1\n"
            "vellumtide_test_encode_total{host=\"m.example\",reason=\"big\"} "
            "18446744073709551616\n"
            "vellumtide_test_encode_total{host=\"z.example\",reason=\"b\"} 3\n");
}

TEST(Metrics, FamiliesAppearInAscendingNameOrder) {
  // Gives the test gauge a series, so that at least one family of these tests prints.
  test_gauge.with().set(1);
  EXPECT_EQ(EVENTS_EMITTED_TOTAL.with().value(), EVENTS_EMITTED_TOTAL.with().value());
  std::vector<std::string> names;
  for (const std::string& line : split_lines(encode_text()))
    if (line.rfind("# TYPE ", 0) == 0) names.push_back(line.substr(7, line.find(' ', 7) - 7));
  ASSERT_GE(names.size(), 2u);
  EXPECT_TRUE(std::is_sorted(names.begin(), names.end()));
  // On a sorted list, adjacent_find finds any name that occurs twice.
  EXPECT_EQ(std::adjacent_find(names.begin(), names.end()), names.end());  // each once
}

TEST(Metrics, UnusedFamilyIsAbsent) {
  EXPECT_THAT(encode_text(), Not(HasSubstr("vellumtide_test_encode_unused")));
}

// The same labels must give back the very same Counter object. Eight threads of 10000 inc() each
// must lose no update, so the counter grows by exactly 80000.
TEST(Metrics, SeriesAreCreatedOnceAndUpdatedFromManyThreads) {
  Counter& a = EVENTS_RECEIVED_TOTAL.with({"threads.example"});
  EXPECT_EQ(&a, &EVENTS_RECEIVED_TOTAL.with({"threads.example"}));
  // Earlier tests or runs may already have counted on this series, so only the growth is checked.
  const std::uint64_t before = a.value();
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([] {
      for (int i = 0; i < 10000; ++i) EVENTS_RECEIVED_TOTAL.with({"threads.example"}).inc();
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(a.value() - before, 80000u);
}

TEST(Metrics, HeldSeriesIsCreatedAtItsFirstUpdateAndThenHeld) {
  static int run = 0;  // a repeated run gets a series of its own
  const std::string label = std::to_string(run++);
  HeldSeries<Counter, 1> held(test_held, {label});
  const std::string line = "vellumtide_test_held_total{run=\"" + label + "\"}";
  // Before the first get(), the held series has no line in the output.
  EXPECT_THAT(encode_text(), Not(HasSubstr(line)));
  // The first updates race from many threads; every one lands in the one series.
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&held] {
      for (int i = 0; i < 1000; ++i) held.get().inc();
    });
  for (auto& t : threads) t.join();
  // The series the holder created is the same object the family returns for its label.
  EXPECT_EQ(&held.get(), &test_held.with({label}));
  EXPECT_EQ(held.get().value(), 8000u);
  // The trailing " 8000\n" keeps a value such as 80000 from matching.
  EXPECT_THAT(encode_text(), HasSubstr(line + " 8000\n"));
}

// The cases expect the ratio times 1000, truncated toward zero: 0.0125 gives 12.5 and then 12,
// 0.9999 gives 999, and -0.0005 gives -0.5 and then 0. NaN gives 0, and infinities or out-of-range
// values stop at the int64 limits.
TEST(Metrics, FillPermilleTruncatesAndSaturates) {
  constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
  constexpr auto kMin = std::numeric_limits<std::int64_t>::min();
  const std::pair<double, std::int64_t> cases[] = {
      {0.0125, 12},      {0.9999, 999}, {1.0, 1000},       {0.0, 0},
      {-0.0005, 0},      {-1.5, -1500}, {std::nan(""), 0}, {INFINITY, kMax},
      {-INFINITY, kMin}, {1e30, kMax},  {-1e30, kMin},
  };
  for (const auto& [ratio, permille] : cases) {
    SCOPED_TRACE(ratio);
    EXPECT_EQ(fill_permille(ratio), permille);
  }
}

// One URL goes into a filter sized for one expected URL. The expected value of 1000 stands for a
// ratio of 1.0 on fill_permille's scale.
TEST(Metrics, FillSamplerSetsTheGaugeAtOnce) {
  core::DedupCfg cfg;
  cfg.expected_urls_24h = 1;
  auto filter = core::DedupFilter::New(cfg);
  filter->check_and_insert("https://a.example/@u/1");
  // Preset to -1, so a reading of 1000 can only come from the sampler.
  DEDUP_BLOOM_FILL_PERMILLE.with().set(-1);
  asio::io_context io;
  bloom_fill_sampler(io.get_executor(), filter);
  // run_for bounds the loop, so the test ends even if the sampler schedules further samples. The
  // check right after it shows the first sample is taken within this window.
  io.run_for(std::chrono::milliseconds(100));
  EXPECT_EQ(DEDUP_BLOOM_FILL_PERMILLE.with().value(), 1000);
}

// A port on the loopback address that was free a moment ago.
unsigned short free_port() {
  asio::io_context io;
  // Port 0 makes the kernel choose a port. The acceptor closes on return, so another process could
  // take the port before the caller binds it.
  tcp::acceptor a(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  return a.local_endpoint().port();
}

// A running metrics server on loopback, on a loop of its own thread as in the service.
class MetricsServer : public ::testing::Test {
 protected:
  // Stdout is captured around the start call only, so `log_` holds the startup log and nothing
  // else. The start call runs before the loop thread, so a bind error is thrown from SetUp itself.
  void SetUp() override {
    port_ = free_port();
    StdoutCapture capture;
    start_metrics_server(io_.get_executor(),
                         tcp::endpoint(asio::ip::make_address("127.0.0.1"), port_), connected_);
    log_ = capture.text();
    thread_ = std::thread([this] { io_.run(); });
  }
  // Resetting the guard lets run() return. stop() also ends it while connections or accepts are
  // still pending, and the join must come before `io_` is destroyed.
  void TearDown() override {
    work_.reset();
    io_.stop();
    thread_.join();
  }

  // Sends the requests over one HTTP/1.1 connection with Python's http.client and returns one
  // line per response: method, path, status, Content-Type, Allow, Content-Length, body (repr),
  // and the client port (equal on every line when the connection was kept alive).
  std::vector<std::string> exchange(const std::vector<std::pair<std::string, std::string>>& reqs) {
    // Each request becomes a Python tuple. POST sends an empty body, so http.client adds
    // Content-Length 0.
    std::string script =
        "import http.client, sys\n"
        "c = http.client.HTTPConnection('127.0.0.1', int(sys.argv[1]), timeout=5)\n"
        "for m, p in [";
    // Method and path are pasted inside single-quoted Python literals, so they must not contain a
    // single quote.
    for (const auto& [m, p] : reqs) script += "('" + m + "','" + p + "'),";
    script +=
        "]:\n"
        "    c.request(m, p, body='' if m == 'POST' else None)\n"
        "    r = c.getresponse()\n"
        "    b = r.read()\n"
        "    print(m, p, r.status, r.getheader('Content-Type'), r.getheader('Allow'),\n"
        "          r.getheader('Content-Length'), repr(b.decode()), c.sock.getsockname()[1])\n";
    const std::string file = scratch_path("client.py");
    std::ofstream(file) << script;
    int status = 0;
    const std::string out =
        run_command("/usr/bin/python3 " + file + " " + std::to_string(port_) + " 2>&1", &status);
    ::unlink(file.c_str());
    // EXPECT rather than ASSERT, because this function returns a value.
    EXPECT_EQ(status, 0) << out;
    return split_lines(out);
  }

  // Drops the trailing client port of an exchange line.
  static std::string without_port(const std::string& line) {
    // Keeps the text before the last space. "GET / 404 None None 0 '' 51234" becomes "GET / 404
    // None None 0 ''".
    return line.substr(0, line.rfind(' '));
  }

  asio::io_context io_;
  // Keeps io_.run() from returning when the loop has no handler pending. TearDown resets it.
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_{
      asio::make_work_guard(io_)};
  std::thread thread_;
  // Shared with the server; tests write through it to change what /health answers.
  std::shared_ptr<ConnectedCount> connected_ = std::make_shared<ConnectedCount>(0);
  unsigned short port_ = 0;
  std::string log_;
};

TEST_F(MetricsServer, LogsTheConfiguredAddress) {
  const auto lines = split_lines(log_);
  // Startup must log exactly one line, a JSON object whose fields are checked one by one.
  ASSERT_EQ(lines.size(), 1u) << log_;
  EXPECT_THAT(lines[0], HasSubstr("\"message\":\"translator metrics + health server listening\""));
  EXPECT_THAT(lines[0], HasSubstr("\"bind\":\"127.0.0.1:" + std::to_string(port_) + "\""));
  EXPECT_THAT(lines[0], HasSubstr("\"target\":\"vellumtide_translator::metrics\""));
  EXPECT_THAT(lines[0], HasSubstr("\"level\":\"INFO\""));
}

// Eight requests on one connection check routing and keep-alive together.
TEST_F(MetricsServer, RoutesOnOneKeptAliveConnection) {
  const auto lines = exchange({{"GET", "/health"},
                               {"HEAD", "/health"},
                               {"POST", "/metrics"},
                               {"DELETE", "/health"},
                               {"GET", "/metrics/"},
                               {"GET", "/"},
                               {"HEAD", "/nope"},
                               {"GET", "/health?verbose=1"}});
  ASSERT_EQ(lines.size(), 8u);
  const char* ct = "text/plain; charset=utf-8";
  // HEAD gets the GET status, type and Content-Length of 23 but no body. A 405 carries Allow:
  // GET,HEAD and no Content-Type. The root and a trailing slash are not found, and a query string
  // does not change the route.
  const std::string expected[] = {
      std::string("GET /health 503 ") + ct + " None 23 'no instances connected\\n'",
      std::string("HEAD /health 503 ") + ct + " None 23 ''",
      "POST /metrics 405 None GET,HEAD 0 ''",
      "DELETE /health 405 None GET,HEAD 0 ''",
      "GET /metrics/ 404 None None 0 ''",
      "GET / 404 None None 0 ''",
      "HEAD /nope 404 None None 0 ''",
      std::string("GET /health?verbose=1 503 ") + ct + " None 23 'no instances connected\\n'",
  };
  for (std::size_t i = 0; i < lines.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(without_port(lines[i]), expected[i]);
    // Every request went over the first connection.
    EXPECT_EQ(lines[i].substr(lines[i].rfind(' ')), lines[0].substr(lines[0].rfind(' ')));
  }
}

TEST_F(MetricsServer, HealthFollowsTheConnectedCount) {
  const char* ct = "text/plain; charset=utf-8";
  *connected_ = 2;
  auto lines = exchange({{"GET", "/health"}, {"HEAD", "/health"}});
  ASSERT_EQ(lines.size(), 2u);
  // The body "ok\n" is 3 bytes, and HEAD reports the same length with an empty body.
  EXPECT_EQ(without_port(lines[0]), std::string("GET /health 200 ") + ct + " None 3 'ok\\n'");
  EXPECT_EQ(without_port(lines[1]), std::string("HEAD /health 200 ") + ct + " None 3 ''");
  *connected_ = 0;
  lines = exchange({{"GET", "/health"}});
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(without_port(lines[0]),
            std::string("GET /health 503 ") + ct + " None 23 'no instances connected\\n'");
}

// An HTTP/1.0 request with no Host header. recv returns empty bytes only when the server closes,
// so a server that kept the connection open would make the client time out after 5 s.
TEST_F(MetricsServer, Http10RequestIsAnsweredAndClosed) {
  int status = 0;
  const std::string out = run_command(
      "/usr/bin/python3 -c \"import socket,sys\n"
      "s = socket.create_connection(('127.0.0.1', int(sys.argv[1])), timeout=5)\n"
      "s.sendall(b'GET /health HTTP/1.0\\r\\n\\r\\n')\n"
      "d = b''\n"
      "while True:\n"
      "    b = s.recv(4096)\n"
      "    if not b: break\n"
      "    d += b\n"
      "sys.stdout.write(d.decode())\" " +
          std::to_string(port_),
      &status);
  ASSERT_EQ(status, 0) << out;
  // The status line answers in HTTP/1.0, the client's own version.
  EXPECT_THAT(out, ::testing::StartsWith("HTTP/1.0 503 Service Unavailable\r\n"));
  EXPECT_THAT(out, ::testing::EndsWith("\r\n\r\nno instances connected\n"));
}

// Gives each of the 11 families a series, so all of them print and promtool checks every one.
TEST_F(MetricsServer, MetricsBodyWithEveryMetricInUsePassesPromtool) {
  INSTANCE_CONNECTED.with({"a.example"}).set(1);
  INSTANCE_SOFTWARE.with({"a.example", "mastodon"}).set(1);
  EVENTS_RECEIVED_TOTAL.with({"a.example"}).inc();
  EVENTS_EMITTED_TOTAL.with().inc(3);
  EVENTS_DEDUPED_TOTAL.with().inc();
  EVENTS_DROPPED_TOTAL.with({"uds_subscriber_lagged"}).inc(7);
  INSTANCE_DROPPED_TOTAL.with({"a.example", "non_utf8_binary"}).inc();
  // An instance label holding a quote, a backslash and a newline tests escaping end to end.
  Counter& weird = PARSE_ERRORS_TOTAL.with({"we\"ird\\host\n", "envelope_json"});
  // The registry persists across tests and runs, so the expected value is computed from the value
  // read here.
  const std::uint64_t weird_before = weird.value();
  weird.inc();
  INSTANCE_RECONNECTS_TOTAL.with({"a.example"}).inc();
  INSTANCE_LAG_SECONDS.with({"a.example"}).set(4);
  DEDUP_BLOOM_FILL_PERMILLE.with().set(12);

  int status = 0;
  const std::string body = run_command(
      "/usr/bin/python3 -c \"import urllib.request,sys\n"
      "sys.stdout.write(urllib.request.urlopen('http://127.0.0.1:%s/metrics' % sys.argv[1],"
      " timeout=5).read().decode())\" " +
          std::to_string(port_),
      &status);
  ASSERT_EQ(status, 0) << body;

  const struct {
    const char* name;
    const char* kind;
    const char* help;
  } families[] = {
      {"vellumtide_translator_dedup_bloom_fill_permille", "gauge",
       "Current dedup bloom fill, in permille (0-1000)"},
      {"vellumtide_translator_events_deduped_total", "counter",
       "Events suppressed by cross-instance dedup"},
      {"vellumtide_translator_events_dropped_total", "counter",
       "Events dropped before / instead of broadcast"},
      {"vellumtide_translator_events_emitted_total", "counter",
       "Events emitted to UDS broadcast (post-dedup)"},
      {"vellumtide_translator_events_received_total", "counter",
       "Streaming envelopes received per instance"},
      {"vellumtide_translator_instance_connected", "gauge",
       "1 if upstream WS for instance is currently connected"},
      {"vellumtide_translator_instance_dropped_total", "counter",
       "Per-instance drops (rate limits, parse errors, etc)"},
      {"vellumtide_translator_instance_lag_seconds", "gauge",
       "now - status.created_at, last observation"},
      {"vellumtide_translator_instance_reconnects_total", "counter",
       "Per-instance WS reconnect attempts"},
      {"vellumtide_translator_instance_software", "gauge",
       "Detected source software per instance (info-style; value always 1)"},
      {"vellumtide_translator_parse_errors_total", "counter",
       "Streaming envelope parse / normalize errors"},
  };
  // Offset of the previous family header. The table is in ascending name order, so each header
  // must come at or after it.
  std::size_t last = 0;
  for (const auto& f : families) {
    SCOPED_TRACE(f.name);
    const std::string head =
        std::string("# HELP ") + f.name + " " + f.help + "\n# TYPE " + f.name + " " + f.kind + "\n";
    const std::size_t at = body.find(head);
    ASSERT_NE(at, std::string::npos) << body;
    // at + 1 > last means at >= last, which also lets the first header sit at offset 0.
    EXPECT_GT(at + 1, last);  // in name order
    last = at;
  }
  EXPECT_THAT(body, HasSubstr("vellumtide_translator_instance_software{instance=\"a.example\","
                              "software=\"mastodon\"} 1\n"));
  EXPECT_THAT(body, HasSubstr("vellumtide_translator_parse_errors_total{instance=\"we\\\"ird\\\\"
                              "host\\n\",reason=\"envelope_json\"} " +
                              std::to_string(weird_before + 1) + "\n"));
  EXPECT_THAT(body, HasSubstr("vellumtide_translator_dedup_bloom_fill_permille 12\n"));

  const std::string file = scratch_path("body.txt");
  std::ofstream(file) << body;
  // promtool reads the saved body on stdin. `status` is reused and now holds promtool's exit
  // status.
  const std::string verdict = run_command("promtool check metrics < " + file + " 2>&1", &status);
  ::unlink(file.c_str());
  EXPECT_EQ(status, 0) << "promtool rejected /metrics:\n" << verdict << "\n" << body;
}

TEST(MetricsBind, PortInUseFailsWithTheSystemTextAndLogsNothing) {
  asio::io_context io;
  // The acceptor holds the port open, so the server's bind has to fail.
  tcp::acceptor taken(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  const tcp::endpoint bind = taken.local_endpoint();
  StdoutCapture capture;
  try {
    start_metrics_server(io.get_executor(), bind, std::make_shared<ConnectedCount>(0));
    ADD_FAILURE() << "bound a port in use";
  } catch (const std::system_error& e) {
    // The message carries the system's text and errno, and the code keeps EADDRINUSE for callers
    // that test it.
    EXPECT_STREQ(e.what(), "Address already in use (os error 98)");
    EXPECT_EQ(e.code().value(), EADDRINUSE);
  }
  // Nothing is logged, because the listening line comes only after a successful bind.
  EXPECT_EQ(capture.text(), "");
}

TEST(MetricsBind, AcceptOutOfDescriptorsIsRetried) {
  // A child serves with its descriptor limit at the brim, so the first accepts fail with EMFILE;
  // after 700 ms it lifts the limit, and the waiting request must then be served.
  const unsigned short port = free_port();
  // `ready` tells the parent that the child is listening with its limit lowered; `logs` carries
  // the child's stdout back to the parent.
  int ready[2], logs[2];
  ASSERT_EQ(::pipe(ready), 0);
  ASSERT_EQ(::pipe(logs), 0);
  const pid_t pid = ::fork();
  if (pid == 0) {
    try {
      ::dup2(logs[1], STDOUT_FILENO);
      asio::io_context io;
      start_metrics_server(io.get_executor(),
                           tcp::endpoint(asio::ip::make_address("127.0.0.1"), port),
                           std::make_shared<ConnectedCount>(1));
      // Made before the limit drops: UBSan's first check of a type may itself need a descriptor.
      asio::steady_timer lift(io, std::chrono::milliseconds(700));
      // dup returns the lowest free descriptor. Setting the soft limit to that number leaves no
      // descriptor to open: with 0 to 5 in use, dup gives 6, and a limit of 6 allows only 0 to 5.
      const int lowest_free = ::dup(0);
      ::close(lowest_free);
      rlimit old{};
      ::getrlimit(RLIMIT_NOFILE, &old);
      // Only the soft limit drops; the hard limit is kept, so the timer can raise it back.
      const rlimit brim{static_cast<rlim_t>(lowest_free), old.rlim_max};
      ::setrlimit(RLIMIT_NOFILE, &brim);
      lift.async_wait([&](const boost::system::error_code&) { ::setrlimit(RLIMIT_NOFILE, &old); });
      // Writing to a pipe that is already open needs no new descriptor, so it works under the
      // lowered limit.
      [[maybe_unused]] auto n = ::write(ready[1], "r", 1);
      // Bounds the child's life, so it ends even if the parent never kills it.
      io.run_for(std::chrono::seconds(5));
    } catch (...) {
      ::_exit(1);
    }
    ::_exit(0);
  }
  ::close(ready[1]);
  ::close(logs[1]);
  char c;
  // The parent connects only after the limit is down, so the first accept meets EMFILE.
  ASSERT_EQ(::read(ready[0], &c, 1), 1);
  int status = 0;
  const std::string out = run_command(
      "/usr/bin/python3 -c \"import http.client,sys\n"
      "c = http.client.HTTPConnection('127.0.0.1', int(sys.argv[1]), timeout=5)\n"
      "c.request('GET', '/health')\n"
      "r = c.getresponse()\n"
      "print(r.status, repr(r.read().decode()))\" " +
          std::to_string(port) + " 2>&1",
      &status);
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  std::string log;
  char buf[4096];
  // The parent closed its write end and the child is dead, so read returns 0 once the log is
  // drained.
  for (ssize_t n; (n = ::read(logs[0], buf, sizeof buf)) > 0;) log.append(buf, n);
  ::close(logs[0]);
  ::close(ready[0]);
  EXPECT_EQ(out, "200 'ok\\n'\n");
  // The server loop kept running through the failed accepts instead of ending.
  EXPECT_THAT(log, Not(HasSubstr("metrics server exited")));
}

// A raw client connection to the loopback port, so a test can hold one open without a request.
class RawConnection {
 public:
  // connect blocks until the kernel completes the handshake. Completion does not mean the server
  // has accepted the connection yet.
  explicit RawConnection(unsigned short port) : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  }
  RawConnection(const RawConnection&) = delete;
  RawConnection& operator=(const RawConnection&) = delete;
  ~RawConnection() { close(); }
  // Can be called more than once; the destructor calls it again.
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  bool connected() const { return connected_; }
  void write(std::string_view text) {
    // MSG_NOSIGNAL makes a send to a closed peer return an error instead of raising SIGPIPE.
    ASSERT_EQ(::send(fd_, text.data(), text.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(text.size()));
  }
  // True when the server closes the connection within `limit` (end of stream, or a reset).
  bool closed_within(std::chrono::milliseconds limit) {
    // poll waits up to `limit` for readability, which an end of stream or a reset also causes.
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(limit.count())) != 1) return false;
    char c;
    // recv returns 0 at end of stream and -1 on a reset, and either counts as closed. A byte of
    // data gives 1 and counts as open.
    return ::recv(fd_, &c, 1, MSG_DONTWAIT) <= 0;
  }
  // The status line of the response to one GET, or "" when none came within 5 s.
  std::string get(std::string_view path) {
    // Reads until the blank line that ends the response head. Any body is left unread, and the
    // first line of the head is returned.
    write("GET " + std::string(path) + " HTTP/1.1\r\nHost: x\r\n\r\n");
    std::string got;
    char buf[4096];
    while (got.find("\r\n\r\n") == std::string::npos) {
      pollfd p{fd_, POLLIN, 0};
      // Each wait for more data has its own 5 s limit.
      if (::poll(&p, 1, 5000) != 1) return "";
      const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) return "";
      got.append(buf, static_cast<std::size_t>(n));
    }
    return got.substr(0, got.find("\r\n"));
  }

 private:
  int fd_;
  bool connected_ = false;
};

// A metrics server with the given limits on loopback, run by one thread.
class LimitedServer {
 public:
  explicit LimitedServer(HttpLimits limits) : port_(free_port()) {
    // Captured only to keep the startup log off the test output.
    StdoutCapture quiet;
    start_metrics_server(io_.get_executor(),
                         tcp::endpoint(asio::ip::make_address("127.0.0.1"), port_),
                         std::make_shared<ConnectedCount>(0), limits);
    thread_ = std::thread([this] { io_.run(); });
  }
  ~LimitedServer() {
    work_.reset();
    io_.stop();
    thread_.join();
  }
  unsigned short port() const { return port_; }

 private:
  asio::io_context io_;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_{
      asio::make_work_guard(io_)};
  unsigned short port_;
  std::thread thread_;
};

TEST(MetricsLimits, ConnectionsBeyondTheCapAreClosedAtOnce) {
  // Two places and a minute-long head timeout, so `a` and `b` stay open through the whole test.
  LimitedServer server(HttpLimits{.max_connections = 2, .head_timeout = std::chrono::minutes(1)});
  RawConnection a(server.port()), b(server.port());
  ASSERT_TRUE(a.connected() && b.connected());
  RawConnection over(server.port());
  ASSERT_TRUE(over.connected());
  // The third connection is closed without a response, while `a` is still served.
  EXPECT_TRUE(over.closed_within(std::chrono::seconds(2)));
  EXPECT_EQ(a.get("/health"), "HTTP/1.1 503 Service Unavailable");

  // A place given back is taken by the next connection.
  b.close();
  bool served = false;
  // The server may not yet have seen `b` close. Up to 100 tries 20 ms apart give it about 2 s.
  for (int i = 0; i < 100 && !served; ++i) {
    RawConnection next(server.port());
    served = next.get("/health") == "HTTP/1.1 503 Service Unavailable";
    if (!served) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_TRUE(served);
}

TEST(MetricsLimits, ConnectionWithoutARequestHeadIsClosedAfterTheHeadTimeout) {
  LimitedServer server(
      HttpLimits{.max_connections = 128, .head_timeout = std::chrono::milliseconds(200)});
  RawConnection silent(server.port()), partial(server.port()), served(server.port());
  partial.write("GET /health HTTP/1.1\r\nHost: x\r\n");
  EXPECT_EQ(served.get("/health"), "HTTP/1.1 503 Service Unavailable");
  // A kept-alive connection waits for its next request head under the same limit.
  for (RawConnection* c : {&silent, &partial, &served})
    EXPECT_TRUE(c->closed_within(std::chrono::seconds(3)));
}

TEST(MetricsBind, PortZeroIsLoggedAsConfigured) {
  struct Case {
    const char* address;
    const char* logged;
  };
  // Port 0 must be logged as given, not as the port the kernel chose.
  for (const Case& c : {Case{"127.0.0.1", "127.0.0.1:0"}, Case{"::1", "[::1]:0"}}) {
    SCOPED_TRACE(c.address);
    asio::io_context io;
    StdoutCapture capture;
    std::string error;
    try {
      start_metrics_server(io.get_executor(), tcp::endpoint(asio::ip::make_address(c.address), 0),
                           std::make_shared<ConnectedCount>(0));
    } catch (const std::system_error& e) {
      error = e.what();
    }
    const std::string log = capture.text();
    // A failed bind on ::1 means the host has no IPv6 loopback; only then is the case skipped,
    // with a note on stdout.
    if (!error.empty() && std::string(c.address) == "::1") {
      std::printf("no IPv6 loopback here (%s); IPv6 case skipped\n", error.c_str());
      continue;
    }
    EXPECT_EQ(error, "");
    EXPECT_THAT(log, HasSubstr(std::string("\"bind\":\"") + c.logged + "\""));
  }
}

}  // namespace
}  // namespace vellumtide::translator::metrics
