// Starting long-lived coroutines. A task runs directly on the executor it is given, whose context
// is run by one thread only (the service runs one event loop per worker thread), so no two steps
// of a task ever run at once and it needs no strand. An exception that escapes a task is reported
// on standard error and ends that task alone, while the service goes on.
#pragma once

#include <boost/asio/co_spawn.hpp>
#include <cstdio>
#include <exception>
#include <string>
#include <utility>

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

// Starts `awaitable` on `executor`, whose context is run by one thread. `task` names it in a
// failure report and must be a string literal.
template <class Executor, class Awaitable>
void spawn_task(const Executor& executor, Awaitable&& awaitable, const char* task) {
  boost::asio::co_spawn(executor, std::forward<Awaitable>(awaitable), [task](std::exception_ptr e) {
    if (e) report_task_failure(task, e);
  });
}

}  // namespace vellumtide::core
