/*
 * Exercises gap_fill and run_instance against a local HTTPS test server whose handler fakes a
 * Mastodon public timeline or returns fixed answers. Harness builds one InstanceContext around a
 * dedup filter, a cursor store file, the sender of a broadcast channel and a connected count, and
 * received() drains the matching receiver so tests see what was broadcast. Gap-fill tests check
 * the min_id sequence the server saw, the broadcast ids, the stored cursor, the upstream log
 * events and metric deltas. Run-loop tests replace the connection and the wait with a Script whose
 * stream throws StopLoop once its outcomes run out.
 */
#include "run_loop.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <simdjson.h>

#include <atomic>
#include <limits>
#include <stdexcept>

#include "broadcast.hpp"
#include "coro_test_support.hpp"
#include "https_test_server.hpp"
#include "metrics.hpp"
#include "vellumtide/core/log.hpp"

namespace vellumtide::translator {
namespace {

using namespace std::chrono_literals;
using vt_test::LogEvent;
using vt_test::Request;
using vt_test::Response;
using vt_test::Server;

// id fills the quoted id, uri, url and content, while a non-empty id_json goes in raw as the id
// value, so status_json("7", "7") yields "id":7, a number rather than a string; doubled braces are
// literal braces for fmt.
std::string status_json(const std::string& id, std::string_view id_json = {}) {
  return fmt::format(
      R"({{"id":{},"created_at":"2026-12-01T10:00:00.000Z","in_reply_to_id":null,"sensitive":false,)"
      R"("spoiler_text":"","visibility":"public","language":"en",)"
      R"("uri":"https://example.social/users/alice/statuses/{}","url":"https://example.social/@alice/{}",)"
      R"("content":"<p>hello {}</p>","reblog":null,"account":{{"id":"1","username":"alice","acct":"alice"}},)"
      R"("media_attachments":[],"mentions":[],"tags":[]}})",
      id_json.empty() ? "\"" + id + "\"" : std::string(id_json), id, id, id);
}

// The public timeline of statuses 1..total with min_id paging, newest first, like Mastodon.
Response timeline(const Request& req, long total) {
  // Ids run from min(total, min_id + limit) down to min_id + 1: with total 100, min_id 90 and
  // limit 40 that is 100..91, and min_id 100 gives an empty array.
  const long min_id = std::stol(req.query("min_id").value_or("0"));
  const long limit = std::stol(req.query("limit").value_or("20"));
  std::string body = "[";
  for (long id = std::min(total, min_id + limit); id > min_id; --id) {
    if (body.size() > 1) body += ",";
    body += status_json(std::to_string(id));
  }
  return Response::json(body + "]");
}

Instance make_instance(std::string host, std::string token) {
  Instance instance;
  instance.host = std::move(host);
  instance.access_token = std::move(token);
  return instance;
}

// One instance's context with a fresh filter, store and channel; the receiver sees every send.
struct Harness {
  // The host is also the key the tests use for cursor entries and per-host metric labels; every
  // Harness names the same cursor file under the test temp directory.
  explicit Harness(std::string host, std::string token = "tok")
      : channel(make_broadcast(1024)),
        ctx{{core::DedupFilter::New({.expected_urls_24h = 100000}),
             std::make_shared<CursorStore>(testing::TempDir() + "vt-run-loop-cursors.json"),
             channel.first, std::make_shared<metrics::ConnectedCount>(0), false},
            make_instance(std::move(host), std::move(token)),
            core::SourceSoftware::Mastodon} {}

  // The ids of the events sent so far, in order.
  std::vector<std::string> received() {
    std::vector<std::string> ids;
    simdjson::dom::parser parser;
    // try_recv is polled until it yields nothing; results whose status is not Item are skipped,
    // and each item is parsed as JSON to take its string id.
    while (auto r = channel.second.try_recv()) {
      if (r->status != RecvResult::Status::Item) continue;
      simdjson::dom::element e = parser.parse(*r->item);
      ids.emplace_back(std::string_view(e["id"]));
    }
    return ids;
  }

  std::pair<Sender, Receiver> channel;
  InstanceContext ctx;
};

// Inclusive range as strings; from greater than to yields an empty list, as ids(1, 0) does for a
// zero page cap.
std::vector<std::string> ids(long from, long to) {
  std::vector<std::string> out;
  for (long i = from; i <= to; ++i) out.push_back(std::to_string(i));
  return out;
}

std::vector<std::string> min_ids(const Server& server) {
  std::vector<std::string> out;
  // A request without min_id shows as "-", so it still takes its place in the sequence.
  for (const auto& r : server.requests()) out.push_back(r.query("min_id").value_or("-"));
  return out;
}

std::vector<LogEvent> upstream_events(const std::string& text) {
  std::vector<LogEvent> out;
  // Only events under the upstream target are kept, so log lines from other targets do not disturb
  // the counts.
  for (auto& e : vt_test::parse_log(text))
    if (e.target == "vellumtide_translator::upstream") out.push_back(std::move(e));
  return out;
}

// These metrics are process-wide and shared by all tests, so callers read a value first and
// compare the difference afterwards.
std::uint64_t emitted() { return metrics::EVENTS_EMITTED_TOTAL.with().value(); }
std::uint64_t deduped() { return metrics::EVENTS_DEDUPED_TOTAL.with().value(); }
std::uint64_t dropped(std::string_view reason) {
  return metrics::EVENTS_DROPPED_TOTAL.with({reason}).value();
}

// Runs one gap fill to completion; the result is nullopt on success or the failure text.
std::optional<std::string> fill(Harness& h, std::string cursor, HttpsClientOptions options = {}) {
  return vt_test::run(gap_fill(h.ctx, std::move(cursor), options));
}

TEST(GapFill, PagesForwardFromTheCursorAndBroadcastsOldestFirst) {
  VT_REQUIRE_TEST_CA();
  Server server([](const Request& r) { return timeline(r, 100); });
  Harness h(server.host());
  h.ctx.instance.gap_fill_max_pages = 5;
  const auto emitted_before = emitted();

  vt_test::StdoutCapture capture;
  EXPECT_EQ(fill(h, "10"), std::nullopt);
  EXPECT_TRUE(upstream_events(capture.text()).empty());  // an empty page ends it silently

  // With limit 40, from 10 the page holds 50..11, from 50 it holds 90..51, from 90 it holds
  // 100..91, and from 100 it is empty, so four requests stay under the cap of 5.
  EXPECT_EQ(min_ids(server), (std::vector<std::string>{"10", "50", "90", "100"}));
  for (const auto& r : server.requests()) {
    EXPECT_EQ(r.path(), "/api/v1/timelines/public");
    EXPECT_EQ(r.query("limit"), "40");
    EXPECT_EQ(r.header("authorization"), "Bearer tok");
  }
  // Pages come newest first but are broadcast oldest first, so the 90 ids come out ascending and
  // the cursor ends at the newest.
  EXPECT_EQ(h.received(), ids(11, 100));
  EXPECT_EQ(h.ctx.cursor->get(server.host()), "100");
  EXPECT_EQ(emitted() - emitted_before, 90u);
}

TEST(GapFill, StopsAtThePageCap) {
  VT_REQUIRE_TEST_CA();
  Server server([](const Request& r) { return timeline(r, 100); });
  // One server serves every cap, so requests are counted from the number before each iteration;
  // cap n sends n requests and broadcasts ids 1 to 40n, and cap 0 sends none and leaves the cursor
  // unset.
  for (std::uint32_t cap : {0u, 1u, 2u}) {
    SCOPED_TRACE(cap);
    Harness h(server.host());
    h.ctx.instance.gap_fill_max_pages = cap;
    const std::size_t before = server.request_count();
    vt_test::StdoutCapture capture;
    EXPECT_EQ(fill(h, "0"), std::nullopt);
    auto events = upstream_events(capture.text());
    EXPECT_EQ(server.request_count() - before, cap);
    EXPECT_EQ(h.received(), ids(1, 40 * cap));
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].level, "INFO");
    EXPECT_EQ(events[0].message, "gap-fill: reached page cap");
    const std::vector<std::pair<std::string, std::string>> fields = {
        {"host", server.host()}, {"max_pages", std::to_string(cap)}};
    EXPECT_EQ(events[0].fields, fields);
    EXPECT_EQ(h.ctx.cursor->get(server.host()),
              cap == 0 ? std::nullopt : std::optional<std::string>(std::to_string(40 * cap)));
  }
}

TEST(GapFill, ANonSuccessAnswerIsCountedAndEndsTheFill) {
  VT_REQUIRE_TEST_CA();
  const std::pair<unsigned, const char*> cases[] = {
      {401, "401 Unauthorized"},
      {429, "429 Too Many Requests"},
      {503, "503 Service Unavailable"},
      {302, "302 Found"},  // a redirect without a location is final
  };
  // Each code, a redirect without a location included, ends the fill after one request with no
  // failure text, one WARN carrying the reason phrase, one count under gap_fill_status, and no
  // cursor stored.
  for (const auto& [code, text] : cases) {
    SCOPED_TRACE(code);
    Server server([code = code](const Request&) {
      return Response::json(R"({"error":"The access token is invalid"})", code);
    });
    Harness h(server.host());
    auto& counter = metrics::INSTANCE_DROPPED_TOTAL.with({server.host(), "gap_fill_status"});
    const auto counter_before = counter.value();
    vt_test::StdoutCapture capture;
    EXPECT_EQ(fill(h, "10"), std::nullopt);
    auto events = upstream_events(capture.text());
    EXPECT_EQ(counter.value() - counter_before, 1u);
    EXPECT_EQ(server.request_count(), 1u);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].level, "WARN");
    EXPECT_EQ(events[0].message, "gap-fill non-2xx");
    const std::vector<std::pair<std::string, std::string>> fields = {{"host", server.host()},
                                                                     {"status", text}};
    EXPECT_EQ(events[0].fields, fields);
    EXPECT_EQ(h.ctx.cursor->get(server.host()), std::nullopt);
  }
}

TEST(GapFill, FailsOnABodyThatIsNotAnArrayKeepingEarlierPages) {
  VT_REQUIRE_TEST_CA();
  const std::pair<std::string, std::string> cases[] = {
      {R"({"error":"This method requires an authenticated user"})", "is not a JSON array"},
      {"<html>Bad gateway</html>", "is not JSON: "},
      {"[1,2] 3", "is not JSON: "},
  };
  // The page from min_id 0 is a real timeline of 1..40, and the page asked from min_id 40 is the
  // bad body: an object fails as not an array, while HTML or trailing text after the array fails
  // as not JSON. The failure names that URL, and the first page's broadcasts and its cursor 40
  // remain.
  for (const auto& [second_page, error] : cases) {
    SCOPED_TRACE(second_page);
    Server server([body = second_page](const Request& r) {
      if (r.query("min_id") == "0") return timeline(r, 100);
      return Response::json(body);
    });
    Harness h(server.host());
    auto failure = fill(h, "0");
    ASSERT_TRUE(failure.has_value());
    EXPECT_TRUE(failure->starts_with("timeline page from " +
                                     server.url("/api/v1/timelines/public?min_id=40&limit=40") +
                                     " " + error))
        << *failure;
    EXPECT_EQ(h.received(), ids(1, 40));
    EXPECT_EQ(h.ctx.cursor->get(server.host()), "40");
  }
}

TEST(GapFill, AFirstStatusWithoutStringIdRepeatsThePage) {
  VT_REQUIRE_TEST_CA();
  // Newest first: a status with a numeric id (refused by the normalizer), then two good ones.
  Server server([](const Request&) {
    return Response::json("[" + status_json("7", "7") + "," + status_json("6") + "," +
                          status_json("5") + "]");
  });
  Harness h(server.host());
  h.ctx.instance.gap_fill_max_pages = 3;
  auto& refused = metrics::PARSE_ERRORS_TOTAL.with({server.host(), "gap_normalize"});
  auto& failed = metrics::PARSE_ERRORS_TOTAL.with({server.host(), "normalize"});
  const auto deduped_before = deduped(), emitted_before = emitted();
  const auto refused_before = refused.value(), failed_before = failed.value();

  // Every request returns 7, 6, 5 with 7 unusable, so the next min_id stays 4 although 5 and 6
  // went out and the cursor moved to 6; the cap of 3 thus asks from 4 three times. The two repeats
  // of 5 and 6 make four dedups, and each page counts one refusal under gap_normalize, none under
  // normalize.
  EXPECT_EQ(fill(h, "4"), std::nullopt);
  EXPECT_EQ(min_ids(server), (std::vector<std::string>{"4", "4", "4"}));
  EXPECT_EQ(h.received(), (std::vector<std::string>{"5", "6"}));
  EXPECT_EQ(emitted() - emitted_before, 2u);
  EXPECT_EQ(deduped() - deduped_before, 4u);
  EXPECT_EQ(refused.value() - refused_before, 3u);
  EXPECT_EQ(failed.value() - failed_before, 0u);
  EXPECT_EQ(h.ctx.cursor->get(server.host()), "6");  // the last status that normalized
}

TEST(GapFill, AFirstStatusWithTwoIdsPagesOnFromTheLastOne) {
  VT_REQUIRE_TEST_CA();
  // The normalizer takes a repeated key's later value; the next page must start from it as well.
  Server server([](const Request& r) {
    if (r.query("min_id") != "1") return Response::json("[]");
    // The first element is "id":"3" followed by status_json("8") without its opening brace, so one
    // object holds id 3 and then id 8; any min_id other than 1 gets an empty page.
    return Response::json("[{\"id\":\"3\"," + status_json("8").substr(1) + "," + status_json("2") +
                          "]");
  });
  Harness h(server.host());
  h.ctx.instance.gap_fill_max_pages = 5;

  EXPECT_EQ(fill(h, "1"), std::nullopt);
  EXPECT_EQ(min_ids(server), (std::vector<std::string>{"1", "8"}));
  EXPECT_EQ(h.received(), (std::vector<std::string>{"2", "8"}));
  EXPECT_EQ(h.ctx.cursor->get(server.host()), "8");
}

// One status holding an integer beyond the 64-bit ranges refused the whole page, on every cycle;
// it is a double like any number that is not a 64-bit integer.
TEST(GapFill, AnIntegerBeyondSixtyFourBitsDoesNotRefuseThePage) {
  VT_REQUIRE_TEST_CA();
  Server server([](const Request& r) {
    if (r.query("min_id") != "10") return Response::json("[]");
    std::string big = status_json("12");
    // Inserted right after the opening brace, so the oversized number comes first in the newest
    // status.
    big.insert(1, R"("poll":{"votes_count":18446744073709551616},)");
    return Response::json("[" + big + "," + status_json("11") + "]");
  });
  Harness h(server.host());
  EXPECT_EQ(fill(h, "10"), std::nullopt);
  EXPECT_EQ(h.received(), ids(11, 12));
  EXPECT_EQ(h.ctx.cursor->get(server.host()), "12");
}

TEST(GapFill, ARefusedStatusIsLoggedAtDebugLikeTheLiveRoad) {
  VT_REQUIRE_TEST_CA();
  Server server([](const Request&) { return Response::json("[" + status_json("9", "9") + "]"); });
  Harness h(server.host());
  h.ctx.instance.gap_fill_max_pages = 1;
  // Debug level is needed for the refusal event to be written; the level is reset before the
  // assertions, so an early ASSERT return cannot leave debug logging on for later tests.
  core::log::init_with("debug", core::log::Format::Json, false);
  vt_test::StdoutCapture capture;
  EXPECT_EQ(fill(h, "8"), std::nullopt);
  auto events = upstream_events(capture.text());
  core::log::init_with(nullptr, core::log::Format::Json, false);
  ASSERT_EQ(events.size(), 2u);  // and the page cap
  EXPECT_EQ(events[0].level, "DEBUG");
  EXPECT_EQ(events[0].message, "normalize failed");
  const std::vector<std::pair<std::string, std::string>> fields = {
      {"host", server.host()}, {"error", "normalize: status missing id"}};
  EXPECT_EQ(events[0].fields, fields);
}

TEST(GapFill, ATokenEndingInALineFeedFailsBeforeSending) {
  VT_REQUIRE_TEST_CA();
  Server server([](const Request& r) { return timeline(r, 3); });
  Harness bad(server.host(), "secret-token\n");
  // A token ending in a line feed is refused while the Authorization header is built, before
  // anything reaches the server.
  EXPECT_EQ(fill(bad, "0"), "invalid value for header Authorization");
  EXPECT_EQ(server.request_count(), 0u);

  Harness empty(server.host(), "");
  // An empty token is still sent, as "Bearer " with nothing after it.
  EXPECT_EQ(fill(empty, "0"), std::nullopt);
  ASSERT_GE(server.request_count(), 1u);
  EXPECT_EQ(server.requests()[0].header("authorization"), "Bearer ");
}

TEST(GapFill, EventsNobodyTakesCountAsDropped) {
  VT_REQUIRE_TEST_CA();
  Server server([](const Request& r) { return timeline(r, 3); });
  Harness h(server.host());
  { Receiver gone = std::move(h.channel.second); }
  const auto emitted_before = emitted(), dropped_before = dropped("no_subscriber");
  EXPECT_EQ(fill(h, "0"), std::nullopt);
  EXPECT_EQ(emitted() - emitted_before, 0u);
  EXPECT_EQ(dropped("no_subscriber") - dropped_before, 3u);
  EXPECT_EQ(h.ctx.cursor->get(server.host()), "3");
}

TEST(GapFill, TransportFailuresFailTheFill) {
  VT_REQUIRE_TEST_CA();
  Server slow([](const Request&) {
    Response r = Response::json("[]");
    r.delay = 20s;
    return r;
  });
  Harness h(slow.host());
  // The server holds its answer for 20s, far past the 200ms timeout, so the failure carries the
  // request URL and a timeout reason.
  auto failure = fill(h, "1", {.timeout = 200ms});
  ASSERT_TRUE(failure.has_value());
  EXPECT_TRUE(failure->starts_with(
      "request to " + slow.url("/api/v1/timelines/public?min_id=1&limit=40") + " failed: "))
      << *failure;
  EXPECT_NE(failure->find("timed out"), std::string::npos) << *failure;

  // A closed local port fails the connection itself; the message still starts with the https URL
  // built from the host.
  Harness unreachable("127.0.0.1:" + std::to_string(vt_test::closed_port()));
  failure = fill(unreachable, "1");
  ASSERT_TRUE(failure.has_value());
  EXPECT_TRUE(failure->starts_with("request to https://" + unreachable.ctx.instance.host))
      << *failure;
}

TEST(GapFill, EncodesTheCursorAsAQueryValue) {
  VT_REQUIRE_TEST_CA();
  Server server([](const Request&) { return Response::json("[]"); });
  Harness h(server.host());
  // Space and ampersand become %20 and %26, so the cursor stays one value and cannot add query
  // parameters.
  EXPECT_EQ(fill(h, "a b&c"), std::nullopt);
  ASSERT_EQ(server.request_count(), 1u);
  EXPECT_EQ(server.requests()[0].target, "/api/v1/timelines/public?min_id=a%20b%26c&limit=40");
}

// ---- the run loop, with the connection and the wait replaced ---------------------------------

struct StopLoop : std::runtime_error {
  // Thrown by the scripted stream once its outcomes are used up; it is how these tests leave
  // run_instance, and run_script expects it.
  StopLoop() : std::runtime_error("stop") {}
};

// Plays back connection outcomes (nullopt = clean end), then stops the loop; records the waits.
struct Script {
  std::vector<std::optional<std::string>> outcomes;
  std::function<void(InstanceContext&, std::size_t)> on_connect = [](InstanceContext&,
                                                                     std::size_t) {};
  std::size_t connects = 0;
  std::vector<std::uint64_t> waits{};

  // Both lambdas capture this, so the Script must outlive the run using these options. on_connect
  // runs before the bounds check and so also sees the stopping call; sleep returns at once and
  // only records the delay.
  RunLoopOptions options() {
    RunLoopOptions o;
    o.stream_once =
        [this](InstanceContext& ctx) -> boost::asio::awaitable<std::optional<std::string>> {
      const std::size_t n = connects++;
      on_connect(ctx, n);
      if (n >= outcomes.size()) throw StopLoop();
      co_return outcomes[n];
    };
    o.sleep = [this](std::uint64_t ms) -> boost::asio::awaitable<void> {
      waits.push_back(ms);
      co_return;
    };
    return o;
  }
};

void run_script(Harness& h, Script& script) {
  EXPECT_THROW(vt_test::run(run_instance(h.ctx, script.options())), StopLoop);
}

TEST(RunLoop, BackoffDoublesUpToTheCeilingAndACleanEndResetsIt) {
  const std::optional<std::string> E = "IO error: Connection refused (os error 111)";
  const std::optional<std::string> C = std::nullopt;
  constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
  struct Case {
    std::uint64_t min, max;
    std::vector<std::optional<std::string>> outcomes;
    std::vector<std::uint64_t> waits{};
  };
  // An error waits min, then each further error doubles the wait up to max: 500 reaches 16000,
  // then 32000 is clamped to 30000. A clean end waits nothing and resets the next wait to min.
  // With min 5000 above max 1000, the first wait is min and later ones the max; min 0 stays 0;
  // 2^63 doubled would leave the 64-bit range and is held at its maximum.
  const Case cases[] = {
      {500,
       30000,
       {E, E, E, E, E, E, E, E, E},
       {500, 1000, 2000, 4000, 8000, 16000, 30000, 30000, 30000}},
      {500, 30000, {E, E, E, C, E, E, C, C, E}, {500, 1000, 2000, 500, 1000, 500}},
      {5000, 1000, {E, E, E}, {5000, 1000, 1000}},
      {0, 30000, {E, E, E}, {0, 0, 0}},
      {std::uint64_t{1} << 63, kMax, {E, E, E}, {std::uint64_t{1} << 63, kMax, kMax}},
      {500, 30000, {C, C}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.waits));
    // A host per case keeps each case's reconnect counter and cursor entry apart.
    Harness h("backoff-" + std::to_string(c.min) + "-" + std::to_string(c.max) + "-" +
              std::to_string(c.outcomes.size()));
    h.ctx.instance.reconnect_min_delay_ms = c.min;
    h.ctx.instance.reconnect_max_delay_ms = c.max;
    auto& reconnects = metrics::INSTANCE_RECONNECTS_TOTAL.with({h.ctx.instance.host});
    const auto reconnects_before = reconnects.value();
    Script script{c.outcomes};
    vt_test::StdoutCapture capture;
    run_script(h, script);
    auto events = upstream_events(capture.text());

    EXPECT_EQ(script.waits, c.waits);
    EXPECT_EQ(reconnects.value() - reconnects_before, c.waits.size());
    // Every outcome logs one upstream event: an error a WARN with host, error and backoff_ms, a
    // clean end an INFO with host alone.
    ASSERT_EQ(events.size(), c.outcomes.size());
    std::size_t wait = 0;
    for (std::size_t i = 0; i < events.size(); ++i) {
      const auto& e = events[i];
      EXPECT_EQ(e.field("host"), h.ctx.instance.host);
      if (c.outcomes[i]) {
        EXPECT_EQ(e.level, "WARN");
        EXPECT_EQ(e.message, "WS connection error; backing off");
        EXPECT_EQ(e.field("error"), *E);
        EXPECT_EQ(e.field("backoff_ms"), std::to_string(c.waits[wait++]));
        EXPECT_EQ(e.fields.size(), 3u);
      } else {
        EXPECT_EQ(e.level, "INFO");
        EXPECT_EQ(e.message, "WS stream ended cleanly; reconnecting");
        EXPECT_EQ(e.fields.size(), 1u);
      }
    }
  }
}

TEST(RunLoop, LooksUpTheCursorAfreshEveryCycle) {
  VT_REQUIRE_TEST_CA();
  Server server([](const Request& r) { return timeline(r, 8); });
  Harness h(server.host());
  Script script{{std::nullopt, std::string("IO error: reset")}};
  std::vector<std::size_t> requests_at_connect;
  // The count is taken before the cursor write, and the throwing third call records too; the
  // second cycle pages 8..6 and then an empty page, and the third asks once from 8, giving 0, 2,
  // 3.
  script.on_connect = [&](InstanceContext& ctx, std::size_t n) {
    requests_at_connect.push_back(server.request_count());
    if (n == 0) ctx.cursor->set(ctx.instance.host, "5");  // as the live stream would
  };
  run_script(h, script);
  // First cycle: no cursor, no request. Then from 5, and from 8 (an empty page).
  EXPECT_EQ(requests_at_connect, (std::vector<std::size_t>{0, 2, 3}));
  EXPECT_EQ(min_ids(server), (std::vector<std::string>{"5", "8", "8"}));
  EXPECT_EQ(h.received(), ids(6, 8));
}

TEST(RunLoop, AnUnreachableInstanceWarnsTwiceEachCycleAndCountsOnce) {
  Harness h("127.0.0.1:" + std::to_string(vt_test::closed_port()));
  // With a cursor set, each cycle starts with a gap fill against the closed port; it fails, is
  // logged, and the scripted connection is still called.
  h.ctx.cursor->set(h.ctx.instance.host, "42");
  auto& reconnects = metrics::INSTANCE_RECONNECTS_TOTAL.with({h.ctx.instance.host});
  const auto reconnects_before = reconnects.value();
  Script script{{std::string("IO error: Connection refused (os error 111)"),
                 std::string("IO error: Connection refused (os error 111)")}};
  vt_test::StdoutCapture capture;
  run_script(h, script);
  auto events = upstream_events(capture.text());
  std::vector<std::string> messages;
  for (const auto& e : events) messages.push_back(e.message);
  EXPECT_EQ(messages,
            (std::vector<std::string>{
                "gap-fill failed; continuing to WS connect", "WS connection error; backing off",
                "gap-fill failed; continuing to WS connect", "WS connection error; backing off",
                "gap-fill failed; continuing to WS connect"}));
  // Failed fills count no reconnect; only the two scripted errors do, and the third cycle's fill
  // fails just before the stopping call.
  EXPECT_EQ(reconnects.value() - reconnects_before, 2u);
  const auto& failed = events[0];
  EXPECT_EQ(failed.level, "WARN");
  // The failure event carries host and error, the error naming the full timeline URL built from
  // cursor 42.
  EXPECT_EQ(failed.fields.size(), 2u);
  EXPECT_TRUE(
      failed.field("error")->starts_with("request to https://" + h.ctx.instance.host +
                                         "/api/v1/timelines/public?min_id=42&limit=40 failed: "))
      << *failed.field("error");
}

TEST(RunLoop, AZeroPageCapLogsTheCapEveryCycleWithoutRequests) {
  Harness h("127.0.0.1:" + std::to_string(vt_test::closed_port()));
  h.ctx.cursor->set(h.ctx.instance.host, "42");
  // A zero cap logs the cap without contacting the closed port; two clean ends plus the stopping
  // call make three cycles, hence three cap events.
  h.ctx.instance.gap_fill_max_pages = 0;
  Script script{{std::nullopt, std::nullopt}};
  vt_test::StdoutCapture capture;
  run_script(h, script);
  std::size_t caps = 0;
  for (const auto& e : upstream_events(capture.text()))
    if (e.message == "gap-fill: reached page cap") {
      ++caps;
      EXPECT_EQ(e.field("max_pages"), "0");
    }
  EXPECT_EQ(caps, 3u);
}

}  // namespace
}  // namespace vellumtide::translator
