/*
 * Drives one instance without end: run_instance alternates a REST catch-up with a streaming
 * connection, and gap_fill pages the public timeline forward from the stored cursor, passing each
 * status through the normalizer and sink that a live update uses. Both report failure as an
 * optional one-line message instead of throwing, so a bad page or connection is only logged and
 * the loop goes on. Backoff state lives in run_instance's frame. The cursor is read from the
 * shared store at the start of each cycle, so it holds whatever the previous stream or gap fill
 * recorded.
 */
#include "run_loop.hpp"

#include <fmt/format.h>
#include <simdjson.h>

#include <algorithm>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <exception>
#include <limits>
#include <memory>
#include <utility>
#include <vector>

#include "event_sink.hpp"
#include "metrics.hpp"
#include "streaming_url.hpp"
#include "vellumtide/core/clock.hpp"
#include "vellumtide/core/json.hpp"
#include "vellumtide/core/log.hpp"
#include "vellumtide/core/normalizer.hpp"

namespace vellumtide::translator {

namespace {

using core::log::Level;

constexpr std::string_view kTarget = kUpstreamLogTarget;
// Longest backoff wait the timer is given (about 34 years); keeps the conversion in range.
constexpr std::uint64_t kMaxSleepMs = std::uint64_t{1} << 40;

// Doubles the delay up to max. A value above half the type's range would overflow when doubled, so
// it goes straight to max. With max 30000, 1000 gives 2000, and 20000 gives min(40000, 30000) =
// 30000.
std::uint64_t next_backoff(std::uint64_t backoff, std::uint64_t max) {
  if (backoff > std::numeric_limits<std::uint64_t>::max() / 2) return max;
  return std::min(backoff * 2, max);
}

bool is_success(unsigned status) { return status >= 200 && status <= 299; }

// One status of a page, as a live "update" would be.
void feed_status(InstanceContext& ctx, EventSink& sink, simdjson::dom::element status) {
  core::StatusInput input;
  input.instance = ctx.instance.host;
  input.time_us = core::now_us();
  input.payload = status;
  input.source_software = ctx.software;
  input.kind = core::UpstreamKind::Update;
  input.retain_raw = ctx.retain_raw;
  // The raw element goes to the sink beside the normalized record. It points into the parser's
  // current document, so it must be used before the next page is parsed.
  sink.accept(core::normalize_status(input), status);
}

}  // namespace

boost::asio::awaitable<void> RunLoopOptions::sleep_ms(std::uint64_t ms) {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
  // The wait is clamped to kMaxSleepMs before the conversion, so a huge backoff cannot overflow
  // the chrono duration.
  timer.expires_after(std::chrono::milliseconds(std::min(ms, kMaxSleepMs)));
  co_await timer.async_wait(boost::asio::use_awaitable);
}

boost::asio::awaitable<std::optional<std::string>> gap_fill(InstanceContext& ctx,
                                                            std::string cursor,
                                                            HttpsClientOptions client_options) {
  const std::string& host = ctx.instance.host;
  std::shared_ptr<HttpsClient> client;
  // A client that cannot be built ends this gap fill with the exception's text. run_instance logs
  // it and connects anyway.
  try {
    client = HttpsClient::build(client_options);
  } catch (const std::exception& e) {
    co_return core::log::error_text(e);
  }

  // min_id pages forward from the cursor: each page holds the statuses right after it (newest
  // first), so consecutive pages leave no hole however long the gap.
  std::string min_id = std::move(cursor);
  std::uint32_t pages = 0;
  const std::uint32_t max_pages = ctx.instance.gap_fill_max_pages;
  // One parser serves every page, and each parse replaces the previous document. That is why
  // statuses is reassigned for each page and fed out before the next request.
  simdjson::dom::parser parser;
  std::vector<simdjson::dom::element> statuses;
  EventSink sink(ctx, kGapFillRoad);
  while (pages < max_pages) {
    const std::string url = fmt::format("https://{}/api/v1/timelines/public?min_id={}&limit=40",
                                        host, encode_query_value(min_id));
    HttpRequest request{
        .url = url,
        .header = HttpHeader{"Authorization", "Bearer " + ctx.instance.access_token, true},
        .wants_body = is_success,
    };
    HttpResult result = co_await client->get(std::move(request));
    // A transport failure is returned as a failure, unlike a non-2xx status below.
    if (!result.ok()) co_return std::move(result.error().message);

    const HttpResponse& response = result.value();
    // A non-2xx answer is counted and logged here but returned as success, so run_instance logs no
    // second warning.
    if (!is_success(response.status)) {
      metrics::INSTANCE_DROPPED_TOTAL.with({host, metrics::reason::kGapFillStatus}).inc();
      VT_LOG(Level::Warn, kTarget, "gap-fill non-2xx", {"host", host},
             {"status", status_text(response.status)});
      co_return std::nullopt;
    }

    simdjson::dom::element root;
    if (auto code = core::parse_json(parser, response.body).get(root); code != simdjson::SUCCESS)
      co_return fmt::format("timeline page from {} is not JSON: {}", url,
                            simdjson::error_message(code));
    simdjson::dom::array page;
    if (root.get_array().get(page) != simdjson::SUCCESS)
      co_return fmt::format("timeline page from {} is not a JSON array", url);
    statuses.assign(page.begin(), page.end());
    // An empty page means nothing is newer than min_id, so the gap is closed.
    if (statuses.empty()) co_return std::nullopt;

    // Newest first from the server: broadcast oldest first.
    for (auto it = statuses.rbegin(); it != statuses.rend(); ++it) feed_status(ctx, sink, *it);

    // Of a repeated "id" the later one counts, as in the normalizer that set the cursor from it.
    simdjson::dom::object first;
    // The newest status is at the front. If it is not an object, or its last "id" is not a string,
    // min_id stays as it was and the next request uses the same cursor.
    if (statuses.front().get_object().get(first) == simdjson::SUCCESS) {
      std::string_view newest;
      bool is_string = false;
      for (auto field : first)
        if (field.key == "id")
          is_string = field.value.get_string().get(newest) == simdjson::SUCCESS;
      if (is_string) min_id.assign(newest);
    }
    ++pages;
  }
  // Reaching the cap leaves any remaining gap unfetched in this cycle, and it still counts as
  // success.
  VT_LOG(Level::Info, kTarget, "gap-fill: reached page cap", {"host", host},
         {"max_pages", max_pages});
  co_return std::nullopt;
}

boost::asio::awaitable<void> run_instance(InstanceContext ctx, RunLoopOptions options) {
  const Instance& instance = ctx.instance;
  // Keeps this host's reconnect counter series held for as long as the loop runs.
  metrics::HeldSeries<metrics::Counter, 1> reconnects(metrics::INSTANCE_RECONNECTS_TOTAL,
                                                      {instance.host});
  std::uint64_t backoff_ms = instance.reconnect_min_delay_ms;
  for (;;) {
    // Catch up from the newest id recorded by the live stream or by the previous gap fill.
    if (std::optional<std::string> cursor = ctx.cursor->get(instance.host)) {
      std::optional<std::string> failure =
          co_await gap_fill(ctx, std::move(*cursor), options.gap_fill_client);
      // A failed gap fill is only logged. The stream opens regardless, and the gap fill is tried
      // again in the next cycle.
      if (failure)
        VT_LOG(Level::Warn, kTarget, "gap-fill failed; continuing to WS connect",
               {"host", instance.host}, {"error", *failure});
    }

    std::optional<std::string> error = co_await options.stream_once(ctx);
    if (!error) {
      VT_LOG(Level::Info, kTarget, "WS stream ended cleanly; reconnecting",
             {"host", instance.host});
      // A clean end resets the delay and reconnects without waiting.
      backoff_ms = instance.reconnect_min_delay_ms;
      continue;
    }
    VT_LOG(Level::Warn, kTarget, "WS connection error; backing off", {"host", instance.host},
           {"error", *error}, {"backoff_ms", backoff_ms});
    reconnects.get().inc();
    // Waits the current delay, then doubles it for next time. With min 1000 and max 30000 ms the
    // waits are 1000, 2000, 4000, 8000, 16000, 30000, 30000 and so on.
    co_await options.sleep(backoff_ms);
    backoff_ms = next_backoff(backoff_ms, instance.reconnect_max_delay_ms);
  }
}

}  // namespace vellumtide::translator
