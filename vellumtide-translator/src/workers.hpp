// The executors of the runtime's worker threads. Every worker thread runs an event loop of its
// own, so a task, its sockets and its timers stay on one thread and a wake-up never has to find an
// idle thread among all of them. The service's own tasks (metrics, cursor, dedup, the Unix-socket
// server) run on the first worker; the per-instance tasks are spread over all workers.
#pragma once

#include <cstddef>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

namespace vellumtide::translator {

class Workers {
 public:
  // One worker: everything runs on `executor` (tests, and a process bound to one processor).
  Workers(boost::asio::any_io_executor executor)  // NOLINT: implicit on purpose
      : executors_{std::move(executor)} {}
  // `executors` holds at least one executor; the first is the main one.
  explicit Workers(std::vector<boost::asio::any_io_executor> executors)
      : executors_(std::move(executors)) {}

  const boost::asio::any_io_executor& main() const { return executors_.front(); }
  std::size_t size() const { return executors_.size(); }

  // The worker of the `n`-th long-lived task: round robin, starting after the main worker so that
  // with more than one worker the first task does not share a thread with the service's own.
  const boost::asio::any_io_executor& for_task(std::size_t n) const {
    return executors_[(n + 1) % executors_.size()];
  }

 private:
  std::vector<boost::asio::any_io_executor> executors_;
};

}  // namespace vellumtide::translator
