/*
 * Holds the process-wide metric families, their series created on first use and the encoder that
 * writes every used family as Prometheus text. Each family keeps its series in a map keyed by
 * label-value vectors under its own mutex, and its first `with` call adds it to a global registry,
 * so encode_text only ever sees families that have had a series. encode_text copies the registry
 * under the registry lock, sorts by name, then asks each family for its series under that family's
 * lock, never holding both locks at once. A sampler task copies the dedup filter's fill into a
 * gauge on a fixed 15-second schedule.
 */
#include "metrics.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <boost/asio/this_coro.hpp>
#include <chrono>
#include <cmath>
#include <limits>
#include <utility>

#include "vellumtide/core/schedule.hpp"
#include "vellumtide/core/task.hpp"

namespace vellumtide::translator::metrics {

namespace {

// Every family that has at least one series, in registration order.
struct Registry {
  std::mutex lock;
  std::vector<const FamilyBase*> families;
};

// A function-local static is built on first call, so a global family in any translation unit can
// register without depending on the order in which globals are constructed.
Registry& registry() {
  static Registry r;
  return r;
}

// Label values as given to `with`, compared with the stored keys without building a key first.
template <std::size_t N>
struct LabelValues {
  // A reference to the caller's array, so a LabelValues may only live for the single find call
  // inside `with`.
  const std::array<std::string_view, N>& values;
};

// Found by argument-dependent lookup from std::less<> inside the series map.
template <std::size_t N>
bool operator<(const std::vector<std::string>& key, const LabelValues<N>& v) {
  // Must order exactly as the map's own vector<string> comparison does, or find would disagree
  // with the stored order; e.g. key {"a","b"} is less than values {"a","c"}.
  return std::lexicographical_compare(key.begin(), key.end(), v.values.begin(), v.values.end(),
                                      [](std::string_view a, std::string_view b) { return a < b; });
}
template <std::size_t N>
bool operator<(const LabelValues<N>& v, const std::vector<std::string>& key) {
  return std::lexicographical_compare(v.values.begin(), v.values.end(), key.begin(), key.end(),
                                      [](std::string_view a, std::string_view b) { return a < b; });
}

}  // namespace

// call_once makes concurrent first `with` calls on one family push it only once.
void FamilyBase::register_once() {
  std::call_once(registered_, [this] {
    Registry& r = registry();
    std::lock_guard<std::mutex> guard(r.lock);
    r.families.push_back(this);
  });
}

template <class Series, std::size_t N>
Series& Family<Series, N>::with(const std::array<std::string_view, N>& values) {
  // The lookup runs under the family lock; only a miss builds an owning key by copying the views.
  Series* series;
  {
    std::lock_guard<std::mutex> guard(lock_);
    auto it = series_.find(LabelValues<N>{values});
    if (it == series_.end()) {
      std::vector<std::string> key(values.begin(), values.end());
      // The series sits behind a unique_ptr, so its address survives later insertions and
      // references handed out (kept by HeldSeries) stay valid for the life of the family.
      it = series_.emplace(std::move(key), std::make_unique<Series>()).first;
    }
    series = it->second.get();
  }
  // Called after lock_ is released, so the family lock is never held inside the registry lock.
  register_once();
  return *series;
}

template <class Series, std::size_t N>
void Family<Series, N>::for_each_series(
    const std::function<void(const std::vector<std::string>&, std::int64_t)>& fn) const {
  std::lock_guard<std::mutex> guard(lock_);
  // A counter's uint64 is carried as int64 here and reinterpreted by encode_text, so 2^63 arrives
  // as INT64_MIN and is printed as 9223372036854775808.
  for (const auto& [values, series] : series_)
    fn(values, static_cast<std::int64_t>(series->value()));
}

// The member templates are defined only in this file, so these six combinations are the only ones
// other files can link against.
template class Family<Gauge, 0>;
template class Family<Gauge, 1>;
template class Family<Gauge, 2>;
template class Family<Counter, 0>;
template class Family<Counter, 1>;
template class Family<Counter, 2>;

Family<Gauge, 1> INSTANCE_CONNECTED("vellumtide_translator_instance_connected",
                                    "1 if upstream WS for instance is currently connected",
                                    {"instance"});
Family<Gauge, 2> INSTANCE_SOFTWARE(
    "vellumtide_translator_instance_software",
    "Detected source software per instance (info-style; value always 1)", {"instance", "software"});
Family<Counter, 1> EVENTS_RECEIVED_TOTAL("vellumtide_translator_events_received_total",
                                         "Streaming envelopes received per instance", {"instance"});
Family<Counter, 0> EVENTS_EMITTED_TOTAL("vellumtide_translator_events_emitted_total",
                                        "Events emitted to UDS broadcast (post-dedup)", {});
Family<Counter, 0> EVENTS_DEDUPED_TOTAL("vellumtide_translator_events_deduped_total",
                                        "Events suppressed by cross-instance dedup", {});
Family<Counter, 1> EVENTS_DROPPED_TOTAL("vellumtide_translator_events_dropped_total",
                                        "Events dropped before / instead of broadcast", {"reason"});
Family<Counter, 2> INSTANCE_DROPPED_TOTAL("vellumtide_translator_instance_dropped_total",
                                          "Per-instance drops (rate limits, parse errors, etc)",
                                          {"instance", "reason"});
Family<Counter, 2> PARSE_ERRORS_TOTAL("vellumtide_translator_parse_errors_total",
                                      "Streaming envelope parse / normalize errors",
                                      {"instance", "reason"});
Family<Counter, 1> INSTANCE_RECONNECTS_TOTAL("vellumtide_translator_instance_reconnects_total",
                                             "Per-instance WS reconnect attempts", {"instance"});
Family<Gauge, 1> INSTANCE_LAG_SECONDS("vellumtide_translator_instance_lag_seconds",
                                      "now - status.created_at, last observation", {"instance"});
Family<Gauge, 0> DEDUP_BLOOM_FILL_PERMILLE("vellumtide_translator_dedup_bloom_fill_permille",
                                           "Current dedup bloom fill, in permille (0-1000)", {});

namespace {

// Backslash and newline are always escaped; a double quote only when `quote` is set, as for label
// values, while help text keeps it, so a"b becomes a\"b in a label but stays a"b in HELP.
void append_escaped(std::string& out, std::string_view text, bool quote) {
  for (char c : text) {
    switch (c) {
      case '\\':
        out.append("\\\\");
        break;
      case '\n':
        out.append("\\n");
        break;
      case '"':
        if (quote) {
          out.append("\\\"");
          break;
        }
        [[fallthrough]];
      default:
        out.push_back(c);
    }
  }
}

}  // namespace

std::string encode_text() {
  std::vector<const FamilyBase*> families;
  {
    Registry& r = registry();
    std::lock_guard<std::mutex> guard(r.lock);
    // The list is copied so the registry lock is not held while families are formatted.
    families = r.families;
  }
  // Sorting by name makes the output order independent of which metric happened to be used first.
  std::sort(families.begin(), families.end(),
            [](const FamilyBase* a, const FamilyBase* b) { return a->name() < b->name(); });

  std::string out;
  std::string lines;
  for (const FamilyBase* f : families) {
    lines.clear();
    f->for_each_series([&](const std::vector<std::string>& values, std::int64_t raw) {
      lines.append(f->name());
      if (!values.empty()) {
        lines.push_back('{');
        for (std::size_t i = 0; i < values.size(); ++i) {
          if (i != 0) lines.push_back(',');
          lines.append(f->label_name(i));
          lines.append("=\"");
          append_escaped(lines, values[i], true);
          lines.push_back('"');
        }
        lines.push_back('}');
      }
      // Values travel as 64-bit floats in this format; a counter's bits come back unsigned.
      const double v = f->kind() == Kind::Counter
                           ? static_cast<double>(static_cast<std::uint64_t>(raw))
                           : static_cast<double>(raw);
      // Prints the whole number without a fraction, e.g. a gauge of -5 gives " -5"; counters above
      // 2^53 lose low digits in the double.
      fmt::format_to(std::back_inserter(lines), " {:.0f}\n", v);
    });
    // A family writes its HELP and TYPE lines only when it produced at least one series line.
    if (lines.empty()) continue;
    out.append("# HELP ");
    out.append(f->name());
    out.push_back(' ');
    append_escaped(out, f->help(), false);
    out.append("\n# TYPE ");
    out.append(f->name());
    out.append(f->kind() == Kind::Counter ? " counter\n" : " gauge\n");
    out.append(lines);
  }
  return out;
}

// Multiplies by 1000 and truncates toward zero: 0.1234 gives 123, -0.0015 gives -1, +infinity
// saturates to the int64 maximum.
std::int64_t fill_permille(double ratio) {
  if (std::isnan(ratio)) return 0;
  const double x = ratio * 1000.0;
  // The bounds are ±2^63, exact as doubles; converting a double outside int64 range is undefined
  // behaviour, so those cases return the limits first.
  if (x >= 9223372036854775808.0) return std::numeric_limits<std::int64_t>::max();
  if (x <= -9223372036854775808.0) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(x);
}

namespace {

// The task owns a shared_ptr to the filter, keeping it alive for as long as the loop runs.
boost::asio::awaitable<void> bloom_fill_sampler_task(std::shared_ptr<core::DedupFilter> filter) {
  constexpr auto kPeriod = std::chrono::seconds(15);
  core::FixedSchedule ticks(co_await boost::asio::this_coro::executor, kPeriod);
  // The unlabelled series is looked up once, so each tick is a single atomic store.
  Gauge& gauge = DEDUP_BLOOM_FILL_PERMILLE.with();
  for (;;) {
    co_await ticks.next();
    gauge.set(fill_permille(filter->fill_ratio()));
  }
}

}  // namespace

void bloom_fill_sampler(const boost::asio::any_io_executor& executor,
                        std::shared_ptr<core::DedupFilter> filter) {
  core::spawn_task(executor, bloom_fill_sampler_task(std::move(filter)), "bloom fill sampler");
}

}  // namespace vellumtide::translator::metrics
