/*
 * Carries one normalized status from either road to the broadcast channel. accept counts a
 * normalize failure and stops. Otherwise it moves the instance cursor for anything but a delete
 * and, on the live road, sets the lag gauge from the payload's created_at. It then drops URLs that
 * the dedup filter reports as already seen, encodes the event, and sends it as a shared const
 * item. Cursor and lag are updated before the dedup check, so a duplicate still advances them.
 */
#include "event_sink.hpp"

#include <chrono>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <utility>

#include "instance_context.hpp"
#include "rfc3339.hpp"
#include "vellumtide/core/log.hpp"

namespace vellumtide::translator {

namespace {

constexpr std::string_view kTarget = kUpstreamLogTarget;

// The last member named `key` (a repeated key gives its later value), or nullopt.
std::optional<simdjson::dom::element> member(simdjson::dom::object object, std::string_view key) {
  std::optional<simdjson::dom::element> found;
  // No early exit: each match overwrites the last, so the final occurrence wins.
  for (auto field : object)
    if (field.key == key) found = field.value;
  return found;
}

}  // namespace

EventSink::EventSink(InstanceContext& ctx, EventRoad road)
    : ctx_(ctx),
      road_(road),
      normalize_(metrics::PARSE_ERRORS_TOTAL, {ctx.instance.host, road.normalize_reason}),
      lag_(metrics::INSTANCE_LAG_SECONDS, {ctx.instance.host}) {}

void EventSink::accept(const core::Result<core::NormalizedEvent, core::CoreError>& normalized,
                       simdjson::dom::element payload) {
  const std::string& host = ctx_.instance.host;
  if (!normalized.ok()) {
    normalize_.get().inc();
    VT_LOG(core::log::Level::Debug, kTarget, "normalize failed", {"host", host},
           {"error", normalized.error().to_string()});
    return;
  }
  const core::NormalizedEvent& ev = normalized.value();

  if (ev.kind != core::EventKind::Delete) ctx_.cursor->set(host, ev.id);
  if (road_.reports_lag) report_lag(payload);

  if (ctx_.dedup->check_and_insert(ev.url)) {
    deduped_.get().inc();
    return;
  }

  auto encoded = core::encode_event_json(ev);
  if (!encoded.ok()) {
    serialize_error_.get().inc();
    return;
  }
  // Each send gets one shared, immutable encoded event.
  auto item = std::make_shared<const core::EncodedEvent>(std::move(encoded).value());
  // Only a send that a receiver took counts as emitted.
  if (ctx_.sender.send(std::move(item)).ok()) {
    emitted_.get().inc();
  } else {
    no_subscriber_.get().inc();
  }
}

void EventSink::report_lag(simdjson::dom::element payload) {
  simdjson::dom::object status;
  if (payload.get_object().get(status)) return;
  std::string_view created_at;
  auto created = member(status, "created_at");
  // A missing, non-string or unparsable created_at leaves the gauge at its previous value.
  if (!created || created->get_string().get(created_at)) return;
  auto t = parse_rfc3339(created_at);
  if (!t) return;
  auto now_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                    std::chrono::system_clock::now().time_since_epoch())
                    .count();
  // Uses 128-bit arithmetic so that seconds times 1e9 cannot overflow for any 64-bit seconds
  // value.
  __int128 diff =
      static_cast<__int128>(now_ns) - (static_cast<__int128>(t->seconds) * 1000000000 + t->nanos);
  __int128 secs = diff / 1000000000;  // truncates toward zero
  // A timestamp in the future clamps to 0, and truncation makes a status 2.9 s old report a lag of
  // 2.
  std::int64_t lag = secs <= 0 ? 0
                     : secs > std::numeric_limits<std::int64_t>::max()
                         ? std::numeric_limits<std::int64_t>::max()
                         : static_cast<std::int64_t>(secs);
  lag_.get().set(lag);
}

}  // namespace vellumtide::translator
