// The life of one configured instance: each cycle looks up the instance's cursor, catches up over
// the REST public timeline when there is one (the gap fill), then holds one streaming connection
// until it ends; a clean end starts the next cycle at once, an error after a delay that doubles
// from `reconnect_min_delay_ms` up to `reconnect_max_delay_ms` (reset by a clean end).
//
// Runs on the instance's own task; the gap fill and the connection of one instance never overlap.
// Shares only the cursor store, the dedup filter, the broadcast channel and the metrics.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "https_client.hpp"
#include "instance_context.hpp"
#include "upstream_stream.hpp"

namespace vellumtide::translator {

// The seams of the run loop; the defaults are the production ones.
struct RunLoopOptions {
  // One streaming connection: nullopt for a clean end, else the one-line error.
  std::function<boost::asio::awaitable<std::optional<std::string>>(InstanceContext&)> stream_once =
      [](InstanceContext& ctx) { return translator::stream_once(ctx); };
  // The backoff wait, in milliseconds (a timer of the task's executor).
  std::function<boost::asio::awaitable<void>(std::uint64_t)> sleep = sleep_ms;
  // The client of each gap fill: the probe's settings with 20 seconds per request.
  HttpsClientOptions gap_fill_client = {.timeout = std::chrono::seconds(20)};

  static boost::asio::awaitable<void> sleep_ms(std::uint64_t ms);
};

// Never returns; ends only when its task is cancelled or abandoned. Owns `ctx`.
boost::asio::awaitable<void> run_instance(InstanceContext ctx, RunLoopOptions options = {});

// Feeds the timeline statuses after `cursor` (up to `gap_fill_max_pages` pages of 40, each
// broadcast oldest first) through normalizer, cursor, dedup filter and broadcast channel.
// Returns nullopt on success (a non-2xx answer included), else the failure's one-line message.
boost::asio::awaitable<std::optional<std::string>> gap_fill(
    InstanceContext& ctx, std::string cursor,
    HttpsClientOptions client_options = {.timeout = std::chrono::seconds(20)});

}  // namespace vellumtide::translator
