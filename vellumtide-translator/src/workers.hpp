// The executors of the runtime's worker threads. Every worker thread runs an event loop of its
// own, so a task, its sockets and its timers stay on one thread and a wake-up never has to find an
// idle thread among all of them. The main flow and the Unix-socket server run on the first worker,
// which all events pass through; the periodic tasks (the cursor flusher with its fsync, the dedup
// rotation, the fill sampler) and the metrics server run on the second, so that none of them holds
// up the socket writer; the per-instance tasks are spread over all workers but the first.
//
// No socket or timer is touched from a thread other than its own loop's. Every crossing is a post
// to the executor of the loop that owns what is touched; these are all of them:
// - the main flow starts the instance tasks on their workers, and the metrics server and the
//   periodic tasks on the background worker (co_spawn onto that executor);
// - a broadcast send, from an instance's worker, wakes a waiting receiver by posting the cancel of
//   that receiver's timer to the receiver's loop; the post holds the timer, so it outlives every
//   wake-up in flight (broadcast.cpp). A receiver that waits on a new loop lets its old timer go
//   on the old one the same way. The channel's ring itself is shared under its mutex;
// - the accept loop cancels a replaced client writer by posting the emit of the writer's
//   cancellation signal to the writer's strand, where its waits live (ipc_server.cpp);
// - the final cursor flush runs on the background worker, and the main flow resumes on its own
//   loop when it ends (service.cpp);
// - an HTTPS request runs on the blocking pool and its completion is posted to the awaiting
//   coroutine's loop; a cancellation only sets an atomic flag that the transfer polls
//   (blocking_transfer.cpp).
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <cstddef>
#include <utility>
#include <vector>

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
