// The process entry: prepares the process, runs the asynchronous main flow on a multi-threaded
// runtime and turns its outcome into the exit status (0 success, 1 start-up error, 2 refused
// command line, 101 fatal internal error).
#include <errno.h>
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <cstdio>
#include <exception>
#include <future>
#include <memory>
#include <system_error>
#include <thread>
#include <vector>

#include "config.hpp"
#include "service.hpp"
#include "startup_error.hpp"
#include "vellumtide/core/log.hpp"

namespace asio = boost::asio;
namespace vlog = vellumtide::core::log;
using namespace vellumtide::translator;

namespace {

// A standard stream closed by whoever started us would otherwise be reused by the first file
// or socket we open, and log lines would land in it.
void open_closed_standard_streams() {
  for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    const int null_fd = ::open("/dev/null", O_RDWR);
    if (null_fd >= 0 && null_fd != fd) {
      ::dup2(null_fd, fd);
      ::close(null_fd);
    }
  }
}

// One worker per processor this process may run on.
unsigned worker_count() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) == 0) {
    const int n = CPU_COUNT(&set);
    if (n > 0) return static_cast<unsigned>(n);
  }
  return std::max(1u, std::thread::hardware_concurrency());
}

asio::awaitable<void> async_main(Args args, Workers workers) {
  try {
    vlog::init();
  } catch (const std::exception& e) {
    fatal_error("Unable to install global subscriber", e.what());
  }

  Config config = load_config(args.config);

  VT_LOG(vlog::Level::Info, "vellumtide_translator", "vellumtide-translator starting",
         {"instance_count", static_cast<std::uint64_t>(config.translator.instances.size())},
         {"ipc", vlog::lossy_utf8(config.translator.ipc_socket_path.native())});

  co_await run_service(std::move(config), std::move(workers));
}

// An event loop whose suspended tasks can be destroyed before the loop itself is freed.
class Loop : public asio::io_context {
 public:
  // A hint of 1: the loop is run by one thread (other threads still post to it).
  Loop() : asio::io_context(1) {}
  using asio::io_context::shutdown;
};

// The worker threads, each running an event loop of its own; the first one runs the main flow.
class Runtime {
 public:
  explicit Runtime(unsigned workers) {
    contexts_.reserve(workers);
    for (unsigned i = 0; i < workers; ++i) {
      contexts_.push_back(std::make_unique<Loop>());
      guards_.push_back(asio::make_work_guard(*contexts_.back()));
    }
  }

  // Ends the runtime: no handler runs again, and destroying the loops destroys every task still
  // suspended in them.
  ~Runtime() {
    guards_.clear();
    for (auto& context : contexts_) context->stop();
    for (std::thread& t : threads_) t.join();
    // Every loop is shut down (its suspended tasks destroyed) before any of them is freed, as a
    // task may hold a timer or socket of another loop.
    for (auto& context : contexts_) context->shutdown();
    contexts_.clear();
  }

  asio::io_context& main() { return *contexts_.front(); }

  Workers executors() const {
    std::vector<asio::any_io_executor> executors;
    for (const auto& context : contexts_) executors.push_back(context->get_executor());
    return Workers(std::move(executors));
  }

  void start() {
    try {
      threads_.reserve(contexts_.size());
      for (auto& context : contexts_) {
        threads_.emplace_back([&loop = *context] {
          set_thread_name("vellumtide-worker");
          loop.run();
        });
      }
    } catch (const std::system_error& e) {
      fatal_error("Failed building the Runtime", e.what());
    }
  }

 private:
  std::vector<std::unique_ptr<Loop>> contexts_;
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> guards_;
  std::vector<std::thread> threads_;
};

// Runs async_main to completion on the runtime, ends the runtime and gives the exit status.
int run(Args args) {
  std::exception_ptr failure;
  {
    Runtime runtime(worker_count());
    std::promise<std::exception_ptr> done;
    asio::co_spawn(runtime.main(), async_main(std::move(args), runtime.executors()),
                   [&done](std::exception_ptr e) { done.set_value(e); });
    runtime.start();
    failure = done.get_future().get();
  }
  if (!failure) return 0;
  const std::string report = error_report(error_chain(failure));
  std::fwrite(report.data(), 1, report.size(), stderr);
  return 1;
}

[[noreturn]] void on_terminate() {
  std::string cause;
  if (auto e = std::current_exception()) {
    const auto chain = error_chain(e);
    if (!chain.empty()) cause = chain.front();
  }
  fatal_error("terminate called", cause);
}

}  // namespace

int main(int argc, char** argv) {
  open_closed_standard_streams();
  // A write to a peer that has gone must fail with EPIPE, not end the process.
  ::signal(SIGPIPE, SIG_IGN);
  std::set_terminate(on_terminate);

  Args args = parse_args(argc, argv);
  return run(std::move(args));
}
