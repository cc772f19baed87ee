#include "service.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <cstdint>
#include <memory>
#include <new>
#include <stdexcept>
#include <utility>

#include "broadcast.hpp"
#include "cursor.hpp"
#include "instance_pool.hpp"
#include "ipc_server.hpp"
#include "metrics.hpp"
#include "startup_error.hpp"
#include "vellumtide/core/dedup.hpp"
#include "vellumtide/core/io_error.hpp"
#include "vellumtide/core/log.hpp"

namespace vellumtide::translator {

namespace asio = boost::asio;
using core::log::Level;

namespace {

constexpr const char* kTarget = "vellumtide_translator";

// Descriptors the service holds beside its instances: standard streams, the loops' own, the
// listeners, a client or two, the cursor file, metrics peers at ordinary rates.
constexpr std::uint64_t kReservedDescriptors = 64;
// Per instance: its WebSocket connection, and at times a REST request or a read of the roots.
constexpr std::uint64_t kDescriptorsPerInstance = 2;

// The self-pipe the signal handler writes to; the handler stays installed for good, so a signal
// that arrives during the final flush is absorbed.
int g_signal_pipe[2] = {-1, -1};

// Makes the self-pipe once for the process, early, so that a later shortage of descriptors
// cannot take it away; 0, or the errno of the failed pipe2.
int signal_pipe_error() {
  static const int error = ::pipe2(g_signal_pipe, O_CLOEXEC | O_NONBLOCK) == 0 ? 0 : errno;
  return error;
}

extern "C" void on_shutdown_signal(int) {
  const int saved = errno;
  const char byte = 1;
  [[maybe_unused]] auto n = ::write(g_signal_pipe[1], &byte, 1);
  errno = saved;
}

// Every slot is allocated when the channel is made: a buffer too large for that is refused by
// name, as a setting below its limit is, rather than by the allocator's bare message.
std::pair<Sender, Receiver> make_channel(std::uint64_t buffer) {
  try {
    return make_broadcast(buffer);
  } catch (const std::bad_alloc&) {
  } catch (const std::length_error&) {
  }
  throw std::invalid_argument(fmt::format(
      "broadcast_buffer must be small enough for its channel to be allocated (got {})", buffer));
}

bool install_handler(int signal_number) {
  struct sigaction action {};
  action.sa_handler = on_shutdown_signal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  return ::sigaction(signal_number, &action, nullptr) == 0;
}

asio::awaitable<void> flush_cursor(std::shared_ptr<CursorStore> cursor) {
  cursor->flush();
  co_return;
}

}  // namespace

std::uint64_t raise_descriptor_limit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return 0;
  if (limit.rlim_cur < limit.rlim_max) {
    rlimit raised = limit;
    raised.rlim_cur = limit.rlim_max;
    if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) limit = raised;
  }
  return limit.rlim_cur == RLIM_INFINITY ? UINT64_MAX : static_cast<std::uint64_t>(limit.rlim_cur);
}

bool descriptors_fit(std::uint64_t limit, std::size_t instances) {
  const std::uint64_t n = instances;
  if (n > (UINT64_MAX - kReservedDescriptors) / kDescriptorsPerInstance) return false;
  return limit >= kReservedDescriptors + n * kDescriptorsPerInstance;
}

asio::awaitable<void> shutdown_signal() {
  auto executor = co_await asio::this_coro::executor;
  if (const int err = signal_pipe_error())
    fatal_error("install SIGTERM handler", core::os_error_text(err));
  // A SIGINT handler that cannot be installed starts the shutdown at once.
  const bool sigint_installed = install_handler(SIGINT);
  if (!install_handler(SIGTERM)) fatal_error("install SIGTERM handler", core::os_error_text(errno));
  if (!sigint_installed) co_return;

  // The read end is borrowed, not duplicated (a dup could fail for want of descriptors), and
  // handed back on every way out: it must stay open for the signals still to come.
  asio::posix::stream_descriptor pipe(executor, g_signal_pipe[0]);
  struct GiveBack {
    asio::posix::stream_descriptor& pipe;
    ~GiveBack() { pipe.release(); }
  } give_back{pipe};
  char byte;
  co_await pipe.async_read_some(asio::buffer(&byte, 1), asio::as_tuple(asio::use_awaitable));
}

asio::awaitable<void> run_service(Config config, Workers workers) {
  auto executor = co_await asio::this_coro::executor;
  Translator& t = config.translator;

  const asio::any_io_executor background = workers.background();
  // The shutdown wait's pipe is made before the instances can use up the descriptors; a failure
  // is reported when the wait begins.
  signal_pipe_error();

  // Said once, before anything opens a descriptor: past this every connection attempt may fail
  // with "Too many open files".
  const std::uint64_t limit = raise_descriptor_limit();
  if (!descriptors_fit(limit, t.instances.size()))
    VT_LOG(Level::Warn, kTarget, "descriptor limit too low for every instance", {"limit", limit},
           {"instances", static_cast<std::uint64_t>(t.instances.size())});

  auto connected = std::make_shared<metrics::ConnectedCount>(0);
  metrics::start_metrics_server(background, t.metrics.bind, connected);

  auto dedup = core::DedupFilter::New(t.dedup);
  core::DedupFilter::spawn_rotation(dedup, background);
  metrics::bloom_fill_sampler(background, dedup);

  auto cursor = CursorStore::load(t.cursor_path);
  cursor_flusher(background, cursor, t.cursor_flush_secs);

  // The first receiver goes at once: events are only kept for a client that is connected.
  auto channel = make_channel(t.broadcast_buffer);
  Sender sender = std::move(channel.first);
  { Receiver released = std::move(channel.second); }

  bind_uds(executor, t.ipc_socket_path, sender);

  // Named, not braced temporaries: g++ 12 destroys temporaries of a co_await expression twice.
  InstanceShared shared{dedup, cursor, sender, connected, t.retain_raw};
  RunLoopOptions run_loop;
  co_await spawn_instances(std::move(workers), std::move(t.instances), std::move(shared),
                           std::move(run_loop));

  co_await shutdown_signal();

  VT_LOG(Level::Info, kTarget, "shutdown signal received; flushing cursor");
  // The file work (write, fsync, rename) runs on the background worker, as the periodic flushes
  // do; this flow waits for it without holding up the writer's loop.
  try {
    asio::awaitable<void> flush = flush_cursor(cursor);
    co_await asio::co_spawn(background, std::move(flush), asio::use_awaitable);
  } catch (const std::exception& e) {
    VT_LOG(Level::Warn, kTarget, "final cursor flush failed", {"error", e.what()});
  }
}

}  // namespace vellumtide::translator
