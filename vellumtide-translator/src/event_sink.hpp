// The common end of both roads an event takes into the service, the live stream and the gap fill:
// given one status's normalize result and the payload it came from, moves the cursor, reports the
// lag, filters duplicates, encodes and sends on the broadcast channel, and counts each outcome.
// What differs between the roads is data (`EventRoad`), so the steps exist once.
#pragma once

#include <simdjson.h>

#include <string_view>

#include "metrics.hpp"
#include "vellumtide/core/model.hpp"

namespace vellumtide::translator {

struct InstanceContext;

// How one road differs from the other.
struct EventRoad {
  // The parse_errors_total reason of a status that does not normalize.
  std::string_view normalize_reason;
  // Whether vellumtide_translator_instance_lag_seconds follows the payload's `created_at`.
  bool reports_lag = false;
};

inline constexpr EventRoad kLiveRoad{.normalize_reason = metrics::reason::kNormalize,
                                     .reports_lag = true};
inline constexpr EventRoad kGapFillRoad{.normalize_reason = metrics::reason::kGapNormalize,
                                        .reports_lag = false};

// Borrows `ctx` for its life and is used by one task at a time. Metric series are held
// (metrics::HeldSeries), so an event costs no lookup after the first of its kind.
class EventSink {
 public:
  EventSink(InstanceContext& ctx, EventRoad road);
  EventSink(const EventSink&) = delete;
  EventSink& operator=(const EventSink&) = delete;

  // Never fails: every outcome is a counter, at most one DEBUG event and at most one send. A
  // delete never moves the cursor. `payload` is borrowed for the call.
  void accept(const core::Result<core::NormalizedEvent, core::CoreError>& normalized,
              simdjson::dom::element payload);

 private:
  void report_lag(simdjson::dom::element payload);

  InstanceContext& ctx_;
  EventRoad road_;
  metrics::HeldSeries<metrics::Counter, 2> normalize_;
  metrics::HeldSeries<metrics::Counter, 0> deduped_{metrics::EVENTS_DEDUPED_TOTAL};
  metrics::HeldSeries<metrics::Counter, 1> serialize_error_{metrics::EVENTS_DROPPED_TOTAL,
                                                            {metrics::reason::kSerializeError}};
  metrics::HeldSeries<metrics::Counter, 0> emitted_{metrics::EVENTS_EMITTED_TOTAL};
  metrics::HeldSeries<metrics::Counter, 1> no_subscriber_{metrics::EVENTS_DROPPED_TOTAL,
                                                          {metrics::reason::kNoSubscriber}};
  metrics::HeldSeries<metrics::Gauge, 1> lag_;
};

}  // namespace vellumtide::translator
