// The eleven process-wide metrics, their Prometheus text form, and the HTTP server for /metrics
// and /health. Every metric is a family of series selected by label values (none for the
// unlabelled ones). A series is created, and its family registered, on first use: a metric never
// used is absent from /metrics. `with` takes a lock and may allocate; on hot paths a HeldSeries
// holds the returned reference (stable for the life of the process), so each update is then one
// atomic op.
#pragma once

#include <array>
#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "vellumtide/core/dedup.hpp"

namespace vellumtide::translator::metrics {

class Counter {
 public:
  void inc(std::uint64_t n = 1) { value_.fetch_add(n, std::memory_order_relaxed); }
  std::uint64_t value() const { return value_.load(std::memory_order_relaxed); }

 private:
  std::atomic<std::uint64_t> value_{0};
};

class Gauge {
 public:
  void set(std::int64_t v) { value_.store(v, std::memory_order_relaxed); }
  std::int64_t value() const { return value_.load(std::memory_order_relaxed); }

 private:
  std::atomic<std::int64_t> value_{0};
};

enum class Kind { Counter, Gauge };

// Common part of every family, read by the encoder.
class FamilyBase {
 public:
  FamilyBase(std::string_view name, std::string_view help, Kind kind)
      : name_(name), help_(help), kind_(kind) {}
  std::string_view name() const { return name_; }
  std::string_view help() const { return help_; }
  Kind kind() const { return kind_; }
  virtual std::size_t label_count() const = 0;
  virtual std::string_view label_name(std::size_t i) const = 0;
  // Calls `fn(label values, value)` for every series in label-value order, under the family lock.
  virtual void for_each_series(
      const std::function<void(const std::vector<std::string>&, std::int64_t)>& fn) const = 0;

 protected:
  ~FamilyBase() = default;
  void register_once();  // adds the family to the registry at its first series

 private:
  std::string_view name_, help_;
  Kind kind_;
  std::once_flag registered_;
};

template <class Series, std::size_t N>
class Family final : public FamilyBase {
 public:
  constexpr static Kind kKind = std::is_same_v<Series, Counter> ? Kind::Counter : Kind::Gauge;
  Family(std::string_view name, std::string_view help, std::array<std::string_view, N> labels)
      : FamilyBase(name, help, kKind), labels_(labels) {}

  // The series for these label values (in label-name order), created on first use.
  Series& with(const std::array<std::string_view, N>& values = {});

  std::size_t label_count() const override { return N; }
  std::string_view label_name(std::size_t i) const override { return labels_[i]; }
  void for_each_series(
      const std::function<void(const std::vector<std::string>&, std::int64_t)>& fn) const override;

 private:
  std::array<std::string_view, N> labels_;
  mutable std::mutex lock_;
  std::map<std::vector<std::string>, std::unique_ptr<Series>, std::less<>> series_;
};

// The values of the `reason` label, by the family that carries them.
namespace reason {
// PARSE_ERRORS_TOTAL
inline constexpr std::string_view kEnvelopeJson = "envelope_json";
inline constexpr std::string_view kNoPayload = "no_payload";
inline constexpr std::string_view kPayloadInnerJson = "payload_inner_json";
inline constexpr std::string_view kNormalize = "normalize";
inline constexpr std::string_view kGapNormalize = "gap_normalize";
// INSTANCE_DROPPED_TOTAL
inline constexpr std::string_view kNonUtf8Binary = "non_utf8_binary";
inline constexpr std::string_view kGapFillStatus = "gap_fill_status";
// EVENTS_DROPPED_TOTAL
inline constexpr std::string_view kSerializeError = "serialize_error";
inline constexpr std::string_view kNoSubscriber = "no_subscriber";
inline constexpr std::string_view kUdsSubscriberLagged = "uds_subscriber_lagged";
inline constexpr std::string_view kFrameTooLarge = "frame_too_large";
}  // namespace reason

// One series of `family`, looked up at its first update and held from then on, so that every
// later update is one atomic operation and a series never updated stays absent from /metrics.
// The label values are borrowed: they must outlive the holder. get() is safe from any thread, so
// a holder may be a process-wide constant as well as a member of one task's object.
template <class Series, std::size_t N>
class HeldSeries {
 public:
  constexpr HeldSeries(Family<Series, N>& family, std::array<std::string_view, N> values = {})
      : family_(&family), values_(values) {}
  HeldSeries(const HeldSeries&) = delete;
  HeldSeries& operator=(const HeldSeries&) = delete;

  Series& get() {
    Series* series = series_.load(std::memory_order_acquire);
    if (series == nullptr) {
      // First updates that race each look the series up; `with` gives all of them the same one.
      series = &family_->with(values_);
      series_.store(series, std::memory_order_release);
    }
    return *series;
  }

 private:
  Family<Series, N>* family_;
  std::array<std::string_view, N> values_;
  std::atomic<Series*> series_{nullptr};
};

extern Family<Gauge, 1> INSTANCE_CONNECTED;       // instance
extern Family<Gauge, 2> INSTANCE_SOFTWARE;        // instance, software
extern Family<Counter, 1> EVENTS_RECEIVED_TOTAL;  // instance
extern Family<Counter, 0> EVENTS_EMITTED_TOTAL;
extern Family<Counter, 0> EVENTS_DEDUPED_TOTAL;
extern Family<Counter, 1> EVENTS_DROPPED_TOTAL;       // reason
extern Family<Counter, 2> INSTANCE_DROPPED_TOTAL;     // instance, reason
extern Family<Counter, 2> PARSE_ERRORS_TOTAL;         // instance, reason
extern Family<Counter, 1> INSTANCE_RECONNECTS_TOTAL;  // instance
extern Family<Gauge, 1> INSTANCE_LAG_SECONDS;         // instance
extern Family<Gauge, 0> DEDUP_BLOOM_FILL_PERMILLE;

// Every registered family in the Prometheus text format 0.0.4 (families by name, series by label
// values, integer values).
std::string encode_text();

// Number of live upstream WebSocket connections; /health reads it.
using ConnectedCount = std::atomic<std::uint64_t>;

// What the HTTP server lets one peer hold, so that idle connections cannot use up descriptors.
struct HttpLimits {
  // Connections served at once; one accepted beyond this is closed at once.
  std::size_t max_connections = 128;
  // Time a connection has to send a complete request head, counted afresh for each request; the
  // connection is closed when it runs out.
  std::chrono::milliseconds head_timeout = std::chrono::seconds(10);
};

// Binds the listener (SO_REUSEADDR, backlog 128) and starts the server task on `executor`, whose
// context must be run by one thread (a connection's read and its head timer wait side by side).
// Throws std::system_error with the operating system's error when the bind fails (nothing logged).
void start_metrics_server(const boost::asio::any_io_executor& executor,
                          const boost::asio::ip::tcp::endpoint& bind,
                          std::shared_ptr<ConnectedCount> connected_instances,
                          HttpLimits limits = {});

// Converts a fill ratio to permille: truncation toward zero, saturating, NaN gives 0.
std::int64_t fill_permille(double ratio);

// Starts the task that sets DEDUP_BLOOM_FILL_PERMILLE at once and then every 15 seconds.
void bloom_fill_sampler(const boost::asio::any_io_executor& executor,
                        std::shared_ptr<core::DedupFilter> filter);

}  // namespace vellumtide::translator::metrics
