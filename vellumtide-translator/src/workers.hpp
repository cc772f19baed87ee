// The executors of the runtime's worker threads. Every worker thread runs an event loop of its
// own, so a task, its sockets and its timers stay on one thread and a wake-up never has to find an
// idle thread among all of them. The main flow and the Unix-socket server run on the first worker,
// which all events pass through; the periodic tasks (the cursor flusher with its fsync, the dedup
// rotation, the fill sampler) and the metrics server run on the second, so that none of them holds
// up the socket writer; the per-instance tasks are spread over all workers but the first.
#pragma once

#include <cstddef>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

namespace vellumtide::translator {

// Each executor's context is run by one thread only, so tasks started on it need no strand.
class Workers {
 public:
  // One worker: everything runs on `executor` (tests, and a process bound to one processor).
  Workers(boost::asio::any_io_executor executor)  // NOLINT: implicit on purpose
      : executors_{std::move(executor)} {}
  // `executors` holds at least one executor; the first is the main one.
  explicit Workers(std::vector<boost::asio::any_io_executor> executors)
      : executors_(std::move(executors)) {}

  const boost::asio::any_io_executor& main() const { return executors_.front(); }
  // The worker of the periodic tasks and the metrics server.
  const boost::asio::any_io_executor& background() const {
    return executors_[executors_.size() > 1 ? 1 : 0];
  }
  std::size_t size() const { return executors_.size(); }

  // The worker of the `n`-th instance task: round robin over the workers other than the main
  // one, when there are others. The main worker carries the single Unix-socket writer, which all
  // events pass through, so it is left to that.
  const boost::asio::any_io_executor& for_task(std::size_t n) const {
    if (executors_.size() == 1) return executors_.front();
    return executors_[1 + n % (executors_.size() - 1)];
  }

 private:
  std::vector<boost::asio::any_io_executor> executors_;
};

}  // namespace vellumtide::translator
