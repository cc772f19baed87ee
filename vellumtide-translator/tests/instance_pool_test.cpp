/*
 * Tests for spawn_instances. Walk runs the pool on a fresh io_context with a connection hook that
 * records each task's host, software and gauge value, then hangs so the tasks stay alive. The
 * context is pumped until the walk returns and enough tasks have connected, then destroyed with
 * those tasks still suspended. Captured stdout is parsed and filtered to nodeinfo and
 * instance_pool events. The tests cover an empty list, hints that skip the NodeInfo probe, and
 * probes running in configuration order with each gauge set before its task starts.
 */
#include "instance_pool.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "coro_test_support.hpp"
#include "https_test_server.hpp"

namespace vellumtide::translator {
namespace {

using namespace std::chrono_literals;
using core::SourceSoftware;
using vt_test::Request;
using vt_test::Response;
using vt_test::Server;

// Fields other than host and software_hint keep their defaults.
Instance instance(std::string host, std::optional<std::string> hint = std::nullopt) {
  Instance i;
  i.host = std::move(host);
  i.software_hint = std::move(hint);
  return i;
}

// What one started task saw when its run loop made its first connection.
struct Started {
  std::string host;
  SourceSoftware software;
  std::int64_t gauge;  // its own software series at that moment
};

// Reads one series, keyed by host and the software's metric label. The tests expect 1 once the
// pool has set it.
std::int64_t gauge(const std::string& host, SourceSoftware software) {
  return metrics::INSTANCE_SOFTWARE.with({host, software.metric_label()}).value();
}

// Runs the walk on a fresh context with connections that record and then hang, until the walk
// has returned and `tasks` tasks have connected; then abandons the tasks with the context.
struct Walk {
  // One entry per task, in the order the tasks reached their first connection.
  std::vector<Started> started;
  bool returned = false;
  std::vector<vt_test::LogEvent> events;  // nodeinfo and instance_pool events, in order

  void run(std::vector<Instance> instances, std::size_t tasks) {
    RunLoopOptions options;
    // Stands in for the real connection. It records what the task saw, then waits on a one-hour
    // timer, so no task finishes and loops again within the test.
    options.stream_once =
        [this](InstanceContext& ctx) -> boost::asio::awaitable<std::optional<std::string>> {
      started.push_back({ctx.instance.host, ctx.software, gauge(ctx.instance.host, ctx.software)});
      boost::asio::steady_timer never(co_await boost::asio::this_coro::executor, 1h);
      co_await never.async_wait(boost::asio::use_awaitable);
      co_return std::nullopt;
    };
    auto [sender, receiver] = make_broadcast(16);
    // Kept alive across the whole run, so every line logged while spawning and probing lands in
    // capture.text().
    vt_test::StdoutCapture capture;
    {
      // Scoped so that destroying the context destroys the hanging tasks before the log is parsed.
      boost::asio::io_context ioc;
      auto walk = [](Walk* self, boost::asio::any_io_executor ex, std::vector<Instance> list,
                     Sender s, RunLoopOptions o) -> boost::asio::awaitable<void> {
        // Named first: g++ 12 mishandles braced temporaries inside a co_await expression.
        core::DedupCfg cfg;
        cfg.expected_urls_24h = 1000;
        InstanceShared shared{
            .dedup = core::DedupFilter::New(cfg),
            .cursor = std::make_shared<CursorStore>(testing::TempDir() + "vt-pool.json"),
            .sender = std::move(s),
            .connected = std::make_shared<metrics::ConnectedCount>(0),
        };
        Workers workers(ex);
        co_await spawn_instances(std::move(workers), std::move(list), std::move(shared),
                                 std::move(o));
        // Set only once spawn_instances has handed out every instance.
        self->returned = true;
      };
      boost::asio::co_spawn(ioc,
                            walk(this, ioc.get_executor(), std::move(instances), sender, options),
                            boost::asio::detached);
      // run_one_for returns after one handler or after 5 ms with none. An idle pool therefore
      // gives up after about 4000 × 5 ms = 20 s instead of hanging.
      for (int i = 0; i < 4000 && !(returned && started.size() >= tasks); ++i) ioc.run_one_for(5ms);
    }
    for (auto& e : vt_test::parse_log(capture.text()))
      if (e.target == "vellumtide_translator::nodeinfo" ||
          e.target == "vellumtide_translator::instance_pool")
        events.push_back(std::move(e));
  }
};

TEST(InstancePool, AnEmptyListReturnsAtOnce) {
  Walk walk;
  walk.run({}, 0);
  EXPECT_TRUE(walk.returned);
  EXPECT_TRUE(walk.started.empty());
  EXPECT_TRUE(walk.events.empty());
}

TEST(InstancePool, AHintReplacesTheProbe) {
  // Nothing listens on these hosts: a probe would log a warning.
  const std::string host = "127.0.0.1:" + std::to_string(vt_test::closed_port());
  // Hint names are matched regardless of case. Forks map to Misskey, and an empty or unrecognised
  // name maps to Unknown.
  const std::pair<std::string, SourceSoftware> cases[] = {
      {"Mastodon", SourceSoftware::Mastodon}, {"sharkey", SourceSoftware::Misskey},
      {"FIREFISH", SourceSoftware::Misskey},  {"gotosocial", SourceSoftware::GoToSocial},
      {"", SourceSoftware::Unknown},          {"friendica", SourceSoftware::Unknown},
  };
  std::vector<Instance> list;
  // The hint is embedded in the host so that each started task can be matched back to its case.
  for (const auto& [hint, software] : cases)
    list.push_back(instance("hint-" + hint + "." + host, hint));
  Walk walk;
  walk.run(list, list.size());
  ASSERT_TRUE(walk.returned);
  ASSERT_EQ(walk.started.size(), std::size(cases));
  // One spawning event per instance and no nodeinfo events: with a hint, nothing probes the closed
  // port.
  ASSERT_EQ(walk.events.size(), std::size(cases));
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].first);
    const std::string h = "hint-" + cases[i].first + "." + host;
    EXPECT_EQ(gauge(h, cases[i].second), 1);
    const auto& e = walk.events[i];
    EXPECT_EQ(e.level, "INFO");
    EXPECT_EQ(e.message, "spawning instance task");
    const std::vector<std::pair<std::string, std::string>> fields = {
        {"host", h}, {"software", std::string(cases[i].second.log_text())}};
    EXPECT_EQ(e.fields, fields);
  }
  for (const auto& s : walk.started) {
    EXPECT_EQ(s.gauge, 1);  // set before the task started
    // Takes the text between "hint-" and the first dot. For "hint-sharkey.127.0.0.1:p", find('.')
    // is 12, giving substr(5, 7) = "sharkey". For an empty hint, find('.') is 5, giving "".
    EXPECT_EQ(s.software,
              SourceSoftware::from_nodeinfo_name(s.host.substr(5, s.host.find('.') - 5)));
  }
}

TEST(InstancePool, ProbesOneInstanceAtATimeInConfigurationOrder) {
  VT_REQUIRE_TEST_CA();
  // Each fake instance answers the discovery document with its NodeInfo document inline.
  auto nodeinfo_server = [](std::string software, std::function<void()> on_discovery) {
    return [software, on_discovery](const Request& req) {
      if (req.path() == "/.well-known/nodeinfo") {
        on_discovery();
        // The href points back at the requesting host, so the follow-up request for /ni reaches
        // the branch below on the same server.
        return Response::json(
            R"({"links":[{"rel":"http://nodeinfo.diaspora.software/ns/schema/2.0","href":"https://)" +
            req.header("host").value_or("") + R"(/ni"}]})");
      }
      return Response::json(R"({"software":{"name":")" + software + R"(","version":"1.0"}})");
    };
  };
  std::vector<std::string> order;
  std::mutex lock;
  std::string a_host;
  // -1 shows whether b's discovery ever ran.
  std::int64_t a_gauge_when_b_probed = -1;
  Server a(nodeinfo_server("pleroma", [&] {
    std::lock_guard<std::mutex> l(lock);
    order.push_back("a");
  }));
  a_host = a.host();
  Server b(nodeinfo_server("mastodon", [&] {
    std::lock_guard<std::mutex> l(lock);
    order.push_back("b");
    // Read inside b's discovery, so a value of 1 proves a's gauge was set before b's probe began.
    a_gauge_when_b_probed = gauge(a_host, SourceSoftware::Pleroma);
  }));
  const std::string dead = "127.0.0.1:" + std::to_string(vt_test::closed_port());

  Walk walk;
  // Only a, dead and b are probed. The hinted entries skip the probe, including a's second entry
  // with the pixelfed hint, so a's server sees one discovery request.
  walk.run({instance(a.host()), instance(dead), instance("hinted.example", "akkoma"),
            instance(b.host()), instance(a.host(), "pixelfed")},
           5);
  ASSERT_TRUE(walk.returned);
  EXPECT_EQ(order, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(a_gauge_when_b_probed, 1);

  // A failed probe starts the instance with Unknown.
  EXPECT_EQ(gauge(dead, SourceSoftware::Unknown), 1);
  std::vector<std::pair<std::string, SourceSoftware>> started;
  for (const auto& s : walk.started) {
    started.emplace_back(s.host, s.software);
    EXPECT_EQ(s.gauge, 1);
  }
  // Tasks start concurrently, so only the set of started tasks is compared, not their order.
  std::sort(started.begin(), started.end());
  std::vector<std::pair<std::string, SourceSoftware>> want = {
      {a.host(), SourceSoftware::Pleroma},
      {a.host(), SourceSoftware::Pixelfed},
      {dead, SourceSoftware::Unknown},
      {"hinted.example", SourceSoftware::Akkoma},
      {b.host(), SourceSoftware::Mastodon}};
  std::sort(want.begin(), want.end());
  EXPECT_EQ(started, want);
  // The same host twice: one series per host and label.
  EXPECT_EQ(gauge(a.host(), SourceSoftware::Pleroma), 1);
  EXPECT_EQ(gauge(a.host(), SourceSoftware::Pixelfed), 1);

  // The probes' own events come in configuration order.
  std::vector<std::string> probes;
  for (const auto& e : walk.events)
    if (e.target == "vellumtide_translator::nodeinfo")
      probes.push_back(e.level + " " + *e.field("host"));
  // Three probes, one per unhinted instance. The probe of the closed port is the only WARN.
  EXPECT_EQ(probes,
            (std::vector<std::string>{"INFO " + a.host(), "WARN " + dead, "INFO " + b.host()}));
}

}  // namespace
}  // namespace vellumtide::translator
