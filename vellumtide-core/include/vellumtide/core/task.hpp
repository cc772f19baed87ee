// Starting long-lived coroutines. Every task runs on its own strand; an exception that escapes a
// task is reported on standard error and ends that task alone, while the service goes on.
#pragma once

#include <cstdio>
#include <exception>
#include <string>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>

namespace vellumtide::core {

// Writes the fatal-error report of a failed task: the task's name and the exception's message.
inline void report_task_failure(const char* task, std::exception_ptr e) {
  std::string what = "unknown exception";
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    what = ex.what();
  } catch (...) {
  }
  std::string line = std::string("task '") + task + "' panicked: " + what + "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
}

// Starts `awaitable` directly on `executor`, whose context is run by one thread only, so the task
// needs no strand of its own; its I/O objects then hold the plain executor, which is cheaper to
// copy at every operation than a strand. `task` names it in a failure report and must be a string
// literal.
template <class Executor, class Awaitable>
void spawn_task_on_loop(const Executor& executor, Awaitable&& awaitable, const char* task) {
  boost::asio::co_spawn(executor, std::forward<Awaitable>(awaitable), [task](std::exception_ptr e) {
    if (e) report_task_failure(task, e);
  });
}

// Starts `awaitable` on a new strand of `executor`. `task` as above.
template <class Executor, class Awaitable>
void spawn_task(const Executor& executor, Awaitable&& awaitable, const char* task) {
  spawn_task_on_loop(boost::asio::make_strand(executor), std::forward<Awaitable>(awaitable), task);
}

}  // namespace vellumtide::core
