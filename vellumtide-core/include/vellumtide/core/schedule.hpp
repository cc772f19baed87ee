// The fixed schedule of a periodic task (dedup rotation, cursor flushing, metric sampling): the
// first tick is due at once and each later one a period after the one before, never a period
// after "now", so ticks missed while the task was held up fire back to back.
#pragma once

#include <algorithm>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <cstdint>

namespace vellumtide::core {

// Seconds as a timer period, capped at a century, where steady_clock arithmetic would overflow
// (as good as forever here).
inline std::chrono::steady_clock::duration period_of_secs(std::uint64_t secs) {
  constexpr std::uint64_t kCap = 100ull * 365 * 24 * 3600;
  return std::chrono::seconds(static_cast<std::int64_t>(std::min(secs, kCap)));
}

// Owned by one task's coroutine and used from it alone. The schedule starts at construction.
class FixedSchedule {
 public:
  template <class Executor>
  FixedSchedule(const Executor& executor, std::chrono::steady_clock::duration period)
      : timer_(executor), period_(period), deadline_(std::chrono::steady_clock::now()) {}

  // Waits for the next tick; the first one is due at once.
  boost::asio::awaitable<void> next() {
    if (started_) deadline_ += period_;
    started_ = true;
    timer_.expires_at(deadline_);
    return timer_.async_wait(boost::asio::use_awaitable);
  }

 private:
  boost::asio::steady_timer timer_;
  std::chrono::steady_clock::duration period_;
  std::chrono::steady_clock::time_point deadline_;
  bool started_ = false;
};

}  // namespace vellumtide::core
