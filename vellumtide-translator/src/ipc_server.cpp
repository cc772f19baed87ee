#include "ipc_server.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstring>
#include <fstream>
#include <memory>
#include <optional>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "metrics.hpp"
#include "vellumtide/core/io_error.hpp"
#include "vellumtide/core/ipc.hpp"
#include "vellumtide/core/log.hpp"
#include "vellumtide/core/task.hpp"

namespace vellumtide::translator {

namespace asio = boost::asio;
using boost::system::error_code;
using core::log::Level;
using Protocol = asio::local::stream_protocol;

namespace {

constexpr std::string_view kTarget = "vellumtide_translator::ipc_server";
constexpr auto kAcceptPause = std::chrono::milliseconds(500);
constexpr std::uint64_t kYieldEvery = 64;
// How long the writer lets events gather after a batch that was not full. An event that follows
// a quiet spell goes out at once; those right behind it wait at most this long, so that one
// wake-up, one send and one wake-up of the client carry many of them instead of one each.
constexpr auto kLinger = std::chrono::milliseconds(1);

[[noreturn]] void throw_os_error(int err) {
  throw UdsBindError(std::error_code(err, std::system_category()), core::os_error_text(err));
}

[[noreturn]] void throw_address_rule(const char* message) {
  throw UdsBindError(std::make_error_code(std::errc::invalid_argument), message);
}

// The socket address for `path`, applying the address rules before any socket exists.
std::pair<sockaddr_un, socklen_t> socket_address(const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  constexpr std::size_t kPathRoom = sizeof(addr.sun_path);  // 108, the terminator included
  const socklen_t base = offsetof(sockaddr_un, sun_path);
  if (path.empty()) return {addr, static_cast<socklen_t>(sizeof(sa_family_t))};  // autobind
  if (path[0] == '\0') {
    if (path.size() - 1 >= kPathRoom)
      throw_address_rule("abstract socket name must be shorter than SUN_LEN");
    std::memcpy(addr.sun_path, path.data(), path.size());
    return {addr, static_cast<socklen_t>(base + path.size())};
  }
  if (path.find('\0') != std::string::npos)
    throw_address_rule("paths must not contain interior null bytes");
  if (path.size() >= kPathRoom) throw_address_rule("path must be shorter than SUN_LEN");
  std::memcpy(addr.sun_path, path.data(), path.size());
  return {addr, static_cast<socklen_t>(base + path.size() + 1)};
}

// The largest backlog the system accepts; the kernel caps any larger value at this one.
int largest_backlog() {
  std::ifstream in("/proc/sys/net/core/somaxconn");
  long value = 0;
  if (in >> value && value > SOMAXCONN && value <= INT32_MAX) return static_cast<int>(value);
  return SOMAXCONN;
}

// Creates the parent directories and removes a socket that an earlier run left at `path`, both
// best effort. A path holding NUL is never touched: the system would see a shorter path.
void prepare_path(const std::filesystem::path& path) {
  const std::string& native = path.native();
  if (native.empty() || native.find('\0') != std::string::npos) return;
  if (path.has_parent_path()) {
    std::error_code ignored;
    std::filesystem::create_directories(path.parent_path(), ignored);
  }
  // Only a socket is removed; a file the service did not make stays and fails the bind.
  struct stat st {};
  if (::stat(native.c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) ::unlink(native.c_str());
}

// The write side as write_frames sees it. Every send carries MSG_NOSIGNAL, so a client that has
// gone away shows as EPIPE, never as SIGPIPE. Each write is first tried at once; only when the
// socket is full does it wait through the runtime, where the wait can be cancelled. A client that
// keeps up thus costs one system call per batch and no trip through the scheduler. The socket
// must be in Asio's own non-blocking mode (socket::non_blocking): with only the descriptor's flag
// set, a synchronous send that meets a full socket waits in poll() and holds the whole loop.
class NoSignalStream {
 public:
  using executor_type = Protocol::socket::executor_type;
  explicit NoSignalStream(Protocol::socket& socket) : socket_(socket) {}
  executor_type get_executor() { return socket_.get_executor(); }

  template <class ConstBufferSequence>
  asio::awaitable<std::tuple<error_code, std::size_t>> async_write_some(
      const ConstBufferSequence& buffers, asio::as_tuple_t<asio::use_awaitable_t<>>) {
    error_code ec;
    const std::size_t n = socket_.send(buffers, MSG_NOSIGNAL, ec);
    if (ec != asio::error::would_block && ec != asio::error::try_again) co_return std::tuple{ec, n};
    co_return co_await socket_.async_send(buffers, MSG_NOSIGNAL,
                                          asio::as_tuple(asio::use_awaitable));
  }

 private:
  Protocol::socket& socket_;
};

// Shuts the write direction down and closes the socket on every way out of a writer, including
// cancellation and the destruction of a suspended writer when the runtime ends.
struct ClientCloser {
  Protocol::socket& socket;
  void close() {
    error_code ignored;
    socket.shutdown(Protocol::socket::shutdown_send, ignored);
    socket.close(ignored);
  }
  ~ClientCloser() { close(); }
};

// What one batch of the writer gathers: the frames and the items they point into.
struct Batch {
  core::FrameBatch frames;
  std::vector<BroadcastItem> items;
  bool closed = false;  // the channel closed after the items collected

  // Limits of one batch. 32 frames are 64 buffers, the most that one gathered send of Asio hands
  // to the kernel (it cuts a longer sequence at 64), so a whole batch goes out in one call when
  // the socket has room. 256 KiB is a little more than a Unix socket with the default send
  // buffer (208 KiB) takes at once: collecting more would hold items longer without saving a
  // call. A batch that reached the byte limit takes no further item, so it stays under 256 KiB
  // plus one frame.
  static constexpr std::size_t kMaxFrames = 32;
  static constexpr std::size_t kMaxBytes = 256 * 1024;
  bool full() const { return frames.frames() >= kMaxFrames || frames.bytes() >= kMaxBytes; }
  void clear() {
    frames.clear();
    items.clear();
  }
};

// Held for the process: every writer counts into the same series.
constinit metrics::HeldSeries<metrics::Counter, 1> g_lagged{
    metrics::EVENTS_DROPPED_TOTAL, {metrics::reason::kUdsSubscriberLagged}};
constinit metrics::HeldSeries<metrics::Counter, 1> g_too_large{metrics::EVENTS_DROPPED_TOTAL,
                                                               {metrics::reason::kFrameTooLarge}};

// Takes one receive result into `batch`: an item as a frame, a lag report or an oversized item
// as a count and a log line, closed as the end of the stream.
void collect(Batch& batch, RecvResult r) {
  switch (r.status) {
    case RecvResult::Status::Closed:
      batch.closed = true;
      return;
    case RecvResult::Status::Lagged: {
      g_lagged.get().inc(r.lagged);
      VT_LOG(Level::Warn, kTarget, "UDS subscriber lagged", {"lagged", r.lagged});
      return;
    }
    case RecvResult::Status::Item:
      break;
  }
  // Nothing of an oversized frame is written, so the stream stays in step: skip it.
  if (!batch.frames.add(*r.item)) {
    g_too_large.get().inc();
    VT_LOG(Level::Warn, kTarget, "UDS event exceeds MAX_FRAME_BYTES; skipped",
           {"bytes", r.item->size()});
    return;
  }
  batch.items.push_back(std::move(r.item));
}

// Serves one client until a write fails, the channel closes or the task is cancelled. The read
// side is never read: a client that has gone is noticed when a write to it fails.
asio::awaitable<void> client_writer(Protocol::socket socket, Receiver receiver) {
  ClientCloser closer{socket};
  error_code mode_ec;
  socket.non_blocking(true, mode_ec);
  if (mode_ec) {
    // Without it a write to a full socket would block the loop: give the client up instead.
    VT_LOG(Level::Warn, kTarget, "UDS write failed; dropping client",
           {"error", core::io_error_text(mode_ec)});
    closer.close();
    VT_LOG(Level::Info, kTarget, "UDS client disconnected");
    co_return;
  }
  NoSignalStream out(socket);
  Batch batch;
  batch.items.reserve(Batch::kMaxFrames);
  try {
    for (std::uint64_t since_yield = 0; !batch.closed;) {
      // Receives that find items waiting and writes that complete at once never suspend the
      // task; step aside now and then so that a cancellation and the strand's other work get
      // their turn.
      if (since_yield >= kYieldEvery) {
        since_yield = 0;
        co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
      }
      // Wait for one result, then take what else is already queued, up to the batch limits.
      collect(batch, co_await receiver.recv());
      ++since_yield;
      while (!batch.closed && !batch.full()) {
        std::optional<RecvResult> more = receiver.try_recv();
        if (!more) break;
        collect(batch, std::move(*more));
        ++since_yield;
      }
      const bool was_full = batch.full();
      const error_code ec = co_await core::write_frames(out, batch.frames);
      batch.clear();
      if (!ec) {
        if (!was_full && !batch.closed) co_await receiver.wait_for(Batch::kMaxFrames, kLinger);
        continue;
      }
      const asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
      if (state.cancelled() != asio::cancellation_type::none) co_return;
      VT_LOG(Level::Warn, kTarget, "UDS write failed; dropping client",
             {"error", core::io_error_text(ec)});
      break;
    }
  } catch (const boost::system::system_error& e) {
    // A cancelled writer ends quietly; the closer still shuts the socket down.
    if (e.code() == asio::error::operation_aborted) co_return;
    throw;
  }
  closer.close();
  VT_LOG(Level::Info, kTarget, "UDS client disconnected");
}

// The handle of a running writer: cancelling it emits on the writer's own strand, where the
// writer's waits live, and does not wait for the writer to end.
struct WriterHandle {
  asio::strand<asio::any_io_executor> strand;
  std::shared_ptr<asio::cancellation_signal> signal;

  void cancel() const {
    asio::post(strand, [signal = signal] { signal->emit(asio::cancellation_type::terminal); });
  }
};

WriterHandle start_writer(const asio::any_io_executor& executor, Protocol::socket socket,
                          Receiver receiver) {
  WriterHandle handle{asio::make_strand(executor), std::make_shared<asio::cancellation_signal>()};
  // The completion handler keeps the signal alive for as long as the coroutine may touch it.
  asio::co_spawn(handle.strand, client_writer(std::move(socket), std::move(receiver)),
                 asio::bind_cancellation_slot(handle.signal->slot(),
                                              [signal = handle.signal](std::exception_ptr e) {
                                                if (e)
                                                  core::report_task_failure("client_writer", e);
                                              }));
  return handle;
}

asio::awaitable<void> accept_loop(Protocol::acceptor listener, Sender sender) {
  const asio::any_io_executor executor = listener.get_executor();
  std::optional<WriterHandle> current_client;
  asio::steady_timer pause(co_await asio::this_coro::executor);
  for (;;) {
    auto [ec, socket] = co_await listener.async_accept(asio::as_tuple(asio::use_awaitable));
    if (!ec) {
      // Accepted descriptors must not leak into a program this process might start.
      if (::fcntl(socket.native_handle(), F_SETFD, FD_CLOEXEC) != 0)
        ec = error_code(errno, boost::system::system_category());
    }
    if (ec) {
      VT_LOG(Level::Error, kTarget, "UDS accept error", {"error", core::io_error_text(ec)});
      pause.expires_after(kAcceptPause);
      co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
      continue;
    }
    VT_LOG(Level::Info, kTarget, "UDS client connected");
    // Subscribe before the old writer is told to stop, so the new client misses nothing sent
    // after its acceptance.
    WriterHandle next = start_writer(executor, std::move(socket), sender.subscribe());
    if (current_client) current_client->cancel();
    current_client = std::move(next);
  }
}

}  // namespace

Protocol::endpoint bind_uds(const asio::any_io_executor& executor, std::filesystem::path path,
                            Sender sender) {
  const std::string& native = path.native();
  prepare_path(path);
  const auto [addr, addr_len] = socket_address(native);

  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) throw_os_error(errno);
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&addr), addr_len) != 0 ||
      ::listen(fd, largest_backlog()) != 0) {
    const int err = errno;
    ::close(fd);
    throw_os_error(err);
  }
  Protocol::acceptor listener(executor);
  error_code ec;
  listener.assign(Protocol(), fd, ec);
  if (ec) {
    ::close(fd);
    throw_os_error(ec.value());
  }
  Protocol::endpoint bound = listener.local_endpoint(ec);

  VT_LOG(Level::Info, kTarget, "UDS server listening", {"path", core::log::lossy_utf8(native)});
  core::spawn_task(executor, accept_loop(std::move(listener), std::move(sender)), "accept_loop");
  return bound;
}

}  // namespace vellumtide::translator
