#include "ipc_server.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "metrics.hpp"
#include "support/capture_stdout.hpp"
#include "vellumtide/core/ipc.hpp"

namespace vellumtide::translator {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit = 5s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

// The log (written to fd 1), captured for the life of the object and read while it runs.
class CapturedLog {
 public:
  std::string text() const { return capture_.peek(); }
  // The log lines whose message is `message`.
  std::vector<std::string> lines(const std::string& message) const {
    std::vector<std::string> found;
    std::istringstream in(text());
    const std::string key = "\"message\":\"" + message + "\"";
    for (std::string line; std::getline(in, line);)
      if (line.find(key) != std::string::npos) found.push_back(line);
    return found;
  }

 private:
  vt_test::StdoutCapture capture_;
};

BroadcastItem event(std::string text) {
  return std::make_shared<const core::EncodedEvent>(std::move(text));
}

// A blocking client socket with a receive timeout, so that no test can hang on a read.
class Client {
 public:
  explicit Client(const asio::local::stream_protocol::endpoint& at) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    timeval tv{5, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    connected_ = ::connect(fd_, static_cast<const sockaddr*>(at.data()), at.size()) == 0;
  }
  ~Client() { close(); }
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  bool connected() const { return connected_; }
  int fd() const { return fd_; }

  // Reads exactly n bytes; nullopt at end of stream (or timeout) before all of them.
  std::optional<std::string> read_exact(std::size_t n) {
    std::string out(n, '\0');
    std::size_t done = 0;
    while (done < n) {
      const ssize_t got = ::recv(fd_, out.data() + done, n - done, 0);
      if (got <= 0) return std::nullopt;
      done += static_cast<std::size_t>(got);
    }
    return out;
  }
  // The next frame's payload, split by its length field alone.
  std::optional<std::string> read_frame() {
    auto length = read_exact(4);
    if (!length) return std::nullopt;
    const auto* b = reinterpret_cast<const unsigned char*>(length->data());
    const std::size_t n = b[0] | (b[1] << 8) | (b[2] << 16) | (std::size_t{b[3]} << 24);
    return read_exact(n);
  }
  // True when the server closed the stream: end of stream with no byte left.
  bool at_end_of_stream() {
    char c;
    return ::recv(fd_, &c, 1, 0) == 0;
  }

 private:
  int fd_ = -1;
  bool connected_ = false;
};

// Shrinks the send buffer of the server's side of the one connection to `at`, so that the writer
// meets a full socket after a few KiB. The accepted socket lives in this process: it is the one
// named like the listener that has a peer. Returns how many such sockets were found.
int shrink_server_send_buffer(const asio::local::stream_protocol::endpoint& at, int bytes) {
  int found = 0;
  for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
    const int fd = std::atoi(entry.path().filename().c_str());
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISSOCK(st.st_mode)) continue;
    sockaddr_un self{}, peer{};
    socklen_t self_len = sizeof self, peer_len = sizeof peer;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&self), &self_len) != 0) continue;
    if (self.sun_family != AF_UNIX || self.sun_path != at.path()) continue;
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peer_len) != 0) continue;
    if (::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &bytes, sizeof bytes) == 0) ++found;
  }
  return found;
}

std::uint64_t dropped(std::string_view reason) {
  return metrics::EVENTS_DROPPED_TOTAL.with({reason}).value();
}

// A two-thread runtime, a channel, a temporary directory and the captured log.
class IpcServer : public testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/vt-ipc-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    start_runtime();
  }
  void TearDown() override {
    stop_runtime();
    if (HasFailure()) std::fprintf(stderr, "captured log:\n%s", log_.text().c_str());
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
  }
  // Two threads by default; one, as on a one-processor machine, leaves nothing to cover for a
  // thread that blocks.
  void start_runtime(int threads = 2) {
    io_.emplace();
    work_.emplace(io_->get_executor());
    for (int i = 0; i < threads; ++i) threads_.emplace_back([this] { io_->run(); });
  }
  // Ends the runtime as the process does: stops it and destroys whatever is pending.
  void stop_runtime() {
    if (!io_) return;
    work_.reset();
    io_->stop();
    for (auto& t : threads_) t.join();
    threads_.clear();
    io_.reset();
  }
  // Binds at `path` with a fresh channel of `buffer` and keeps a sender for the test.
  asio::local::stream_protocol::endpoint bind(const fs::path& path, std::size_t buffer = 64) {
    auto [sender, first] = make_broadcast(buffer);
    tx_.emplace(sender);
    return bind_uds(io_->get_executor(), path, std::move(sender));
  }
  // Connects and waits until the server has subscribed for the client.
  std::unique_ptr<Client> connect(const asio::local::stream_protocol::endpoint& at,
                                  std::size_t receivers = 1) {
    auto c = std::make_unique<Client>(at);
    EXPECT_TRUE(c->connected()) << std::strerror(errno);
    EXPECT_TRUE(wait_until([&] { return tx_->receiver_count() == receivers; }));
    return c;
  }
  bool send(std::string text) { return tx_->send(event(std::move(text))).ok(); }
  // Sends one frame larger than the socket buffers and waits until the client's queue stops
  // growing: the writer is then stuck inside that frame, and what is sent next waits in the
  // channel, to be collected into one batch.
  void stall(Client& client, const std::string& frame) {
    ASSERT_TRUE(send(frame));
    int queued = -1;
    ASSERT_TRUE(wait_until([&] {
      int now = 0;
      ::ioctl(client.fd(), SIOCINQ, &now);
      const bool settled = now > 0 && now == queued;
      queued = now;
      if (!settled) std::this_thread::sleep_for(50ms);
      return settled;
    }));
  }
  std::string path_of_length(std::size_t n) {
    std::string p = dir_ + "/";
    p.append(n - p.size(), 's');
    return p;
  }

  CapturedLog log_;
  std::string dir_;
  std::optional<asio::io_context> io_;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_;
  std::vector<std::thread> threads_;
  std::optional<Sender> tx_;
};

TEST_F(IpcServer, ClientReceivesExactlyTheEventsSentAfterItsAcceptance) {
  const auto at = bind(dir_ + "/run/events.sock");
  ASSERT_EQ(log_.lines("UDS server listening").size(), 1u);
  EXPECT_NE(log_.lines("UDS server listening")[0].find("\"path\":\"" + dir_ + "/run/events.sock\""),
            std::string::npos);
  EXPECT_FALSE(send("before")) << "no client yet, so no receiver";

  auto client = connect(at);
  for (const char* e : {"{\"n\":1}", "", "{\"n\":3}"}) ASSERT_TRUE(send(e));
  EXPECT_EQ(client->read_frame(), "{\"n\":1}");
  EXPECT_EQ(client->read_frame(), "");
  EXPECT_EQ(client->read_frame(), "{\"n\":3}");
  EXPECT_EQ(log_.lines("UDS client connected").size(), 1u);
}

TEST_F(IpcServer, SecondClientReplacesTheFirst) {
  const auto at = bind(dir_ + "/s.sock");
  auto first = connect(at);
  ASSERT_TRUE(send("one"));
  ASSERT_EQ(first->read_frame(), "one");

  auto second = std::make_unique<Client>(at);
  ASSERT_TRUE(second->connected());
  // The old writer is cancelled only after the new client was subscribed.
  EXPECT_TRUE(first->at_end_of_stream());
  ASSERT_TRUE(wait_until([&] { return tx_->receiver_count() == 1; }));
  ASSERT_TRUE(send("two"));
  EXPECT_EQ(second->read_frame(), "two");
  EXPECT_EQ(log_.lines("UDS client connected").size(), 2u);
  EXPECT_TRUE(log_.lines("UDS client disconnected").empty());
}

TEST_F(IpcServer, WhatAClientWritesIsNeverRead) {
  const auto at = bind(dir_ + "/s.sock");
  auto client = connect(at);
  const std::string noise(4096, 'x');
  ASSERT_EQ(::send(client->fd(), noise.data(), noise.size(), 0), 4096);
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(send("e" + std::to_string(i)));
  for (int i = 0; i < 3; ++i) EXPECT_EQ(client->read_frame(), "e" + std::to_string(i));
  int unread = 0;
  ASSERT_EQ(::ioctl(client->fd(), SIOCOUTQ, &unread), 0);
  EXPECT_GT(unread, 0) << "the server consumed what the client wrote";
}

TEST_F(IpcServer, ClosedClientIsNoticedAtTheNextEvent) {
  // The runtime ignores SIGPIPE process-wide; the writer must not depend on that.
  struct DefaultSigpipe {
    void (*saved)(int) = std::signal(SIGPIPE, SIG_DFL);
    ~DefaultSigpipe() { std::signal(SIGPIPE, saved); }
  } sigpipe;
  const auto at = bind(dir_ + "/s.sock");
  auto client = connect(at);
  client->close();
  std::this_thread::sleep_for(50ms);
  EXPECT_TRUE(log_.lines("UDS write failed; dropping client").empty());
  EXPECT_EQ(tx_->receiver_count(), 1u);

  ASSERT_TRUE(send("into the void"));
  ASSERT_TRUE(wait_until([&] { return !log_.lines("UDS client disconnected").empty(); }));
  const auto failed = log_.lines("UDS write failed; dropping client");
  ASSERT_EQ(failed.size(), 1u);
  const bool known =
      failed[0].find("\"error\":\"Broken pipe (os error 32)\"") != std::string::npos ||
      failed[0].find("\"error\":\"Connection reset by peer (os error 104)\"") != std::string::npos;
  EXPECT_TRUE(known) << failed[0];
  EXPECT_TRUE(failed[0].find("\"level\":\"WARN\"") != std::string::npos) << failed[0];
  const std::string text = log_.text();
  EXPECT_LT(text.find("UDS write failed"), text.find("UDS client disconnected"));
  EXPECT_TRUE(wait_until([&] { return tx_->receiver_count() == 0; }));
}

TEST_F(IpcServer, ClientThatStopsReadingIsToldExactlyHowManyItMissed) {
  constexpr int kEvents = 40;
  const auto at = bind(dir_ + "/s.sock", 4);
  auto client = connect(at);
  const std::uint64_t before = dropped("uds_subscriber_lagged");
  auto send_numbered = [&](int i) {
    char head[16];
    std::snprintf(head, sizeof head, "%06d:", i);
    return send(head + std::string(64 * 1024, 'p'));
  };
  // Four events are more than the socket buffers hold: the writer stalls inside a frame.
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(send_numbered(i));
  int queued = -1;
  ASSERT_TRUE(wait_until([&] {
    int now = 0;
    ::ioctl(client->fd(), SIOCINQ, &now);
    const bool settled = now > 0 && now == queued;
    queued = now;
    if (!settled) std::this_thread::sleep_for(50ms);
    return settled;
  }));
  // While it is stalled the ring is overwritten many times over.
  for (int i = 4; i < kEvents; ++i) ASSERT_TRUE(send_numbered(i));
  std::vector<int> seen;
  while (seen.empty() || seen.back() != kEvents - 1) {
    auto frame = client->read_frame();
    ASSERT_TRUE(frame) << "stream ended after " << seen.size() << " frames";
    seen.push_back(std::stoi(frame->substr(0, 6)));
  }
  // What got through before the stall, one gap, then the four items the ring still held.
  for (std::size_t i = 1; i < seen.size(); ++i) ASSERT_GT(seen[i], seen[i - 1]);
  const int missed = kEvents - static_cast<int>(seen.size());
  ASSERT_GT(missed, 0);
  EXPECT_EQ(std::vector<int>(seen.end() - 4, seen.end()), (std::vector<int>{36, 37, 38, 39}));
  EXPECT_EQ(dropped("uds_subscriber_lagged") - before, static_cast<std::uint64_t>(missed));
  const auto lagged = log_.lines("UDS subscriber lagged");
  ASSERT_EQ(lagged.size(), 1u);
  EXPECT_NE(lagged[0].find("\"lagged\":" + std::to_string(missed) + "}"), std::string::npos)
      << lagged[0];
}

TEST_F(IpcServer, ClientThatNeverReadsIsReplacedAtOnceOnAOneThreadLoop) {
  stop_runtime();
  start_runtime(1);
  const auto at = bind(dir_ + "/s.sock", 16);
  auto stuck = connect(at);
  const int small = 4096;
  ASSERT_EQ(::setsockopt(stuck->fd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small), 0);
  // The writer fills both socket buffers and then has to wait inside a frame.
  stall(*stuck, std::string(512 * 1024, 'b'));
  for (int i = 0; i < 40; ++i) ASSERT_TRUE(send("before " + std::to_string(i)));

  // The loop is free: the next client is accepted and subscribed at once, and the stuck writer
  // is cancelled, which releases its receiver.
  Client next(at);
  ASSERT_TRUE(next.connected());
  EXPECT_TRUE(wait_until([&] { return log_.lines("UDS client connected").size() == 2; }, 1s));
  EXPECT_TRUE(wait_until([&] { return tx_->receiver_count() == 1; }, 1s));
  ASSERT_TRUE(send("after"));
  EXPECT_EQ(next.read_frame(), "after") << "an event sent before the acceptance came through";
  EXPECT_TRUE(log_.lines("UDS client disconnected").empty());

  // A writer stuck on a client that never reads does not hold up the end of the runtime.
  Client second_stuck(at);
  ASSERT_TRUE(wait_until([&] {
    return log_.lines("UDS client connected").size() == 3 && tx_->receiver_count() == 1;
  }));
  stall(second_stuck, std::string(512 * 1024, 'c'));
  stop_runtime();
  EXPECT_TRUE(log_.lines("UDS client disconnected").empty());
}

TEST_F(IpcServer, RapidReconnectsAndRacingClientsUnderAFloodOfEvents) {
  // Clients that connect and close at once, and many that race to connect, while other threads
  // send flat out: every replaced writer is cancelled while its receive is being woken.
  constexpr int kCycles = 3000;
  constexpr int kRacers = 50;
  const auto at = bind(dir_ + "/s.sock", 64);
  std::atomic<bool> stop{false};
  std::vector<std::thread> senders;
  for (int s = 0; s < 3; ++s)
    senders.emplace_back([&stop, mine = *tx_] {
      const BroadcastItem e = event(std::string(200, 'f'));
      while (!stop.load(std::memory_order_relaxed)) (void)mine.send(e);
    });
  for (int i = 0; i < kCycles; ++i) Client(at).close();
  std::vector<std::thread> racers;
  for (int i = 0; i < kRacers; ++i)
    racers.emplace_back([&at] {
      Client c(at);
      std::this_thread::sleep_for(1ms);
    });
  for (auto& t : racers) t.join();
  stop = true;
  for (auto& t : senders) t.join();

  // Still serving: one more client gets what is sent after it was accepted.
  auto last = std::make_unique<Client>(at);
  ASSERT_TRUE(last->connected());
  ASSERT_TRUE(wait_until([&] {
    return log_.lines("UDS client connected").size() == kCycles + kRacers + 1 &&
           tx_->receiver_count() == 1;
  }));
  ASSERT_TRUE(send("alive"));
  EXPECT_EQ(last->read_frame(), "alive");
}

TEST_F(IpcServer, OversizedEventIsSkippedAndTheStreamGoesOn) {
  const auto at = bind(dir_ + "/s.sock");
  auto client = connect(at);
  const std::uint64_t before = dropped("frame_too_large");
  const std::string largest(core::MAX_FRAME_BYTES, 'm');
  ASSERT_TRUE(send(largest));
  ASSERT_TRUE(send(std::string(core::MAX_FRAME_BYTES + 1, 'o')));
  ASSERT_TRUE(send("next"));
  EXPECT_EQ(client->read_frame(), largest);
  EXPECT_EQ(client->read_frame(), "next");
  EXPECT_EQ(dropped("frame_too_large") - before, 1u);
  const auto skipped = log_.lines("UDS event exceeds MAX_FRAME_BYTES; skipped");
  ASSERT_EQ(skipped.size(), 1u);
  EXPECT_NE(skipped[0].find("\"bytes\":1048577"), std::string::npos) << skipped[0];
  EXPECT_TRUE(log_.lines("UDS write failed; dropping client").empty());
}

TEST_F(IpcServer, BatchesThroughASmallSendBufferArriveIntactAndInOrder) {
  constexpr int kEvents = 400;
  const auto at = bind(dir_ + "/s.sock", 1024);
  auto client = connect(at);
  ASSERT_EQ(shrink_server_send_buffer(at, 4096), 1);
  const std::uint64_t lagged_before = dropped("uds_subscriber_lagged");
  // Sizes from empty to a few KiB, so gathered writes stop inside lengths and payloads alike.
  auto payload = [](int i) {
    if (i % 50 == 7) return std::string();
    char head[16];
    std::snprintf(head, sizeof head, "%06d:", i);
    return head +
           std::string(static_cast<std::size_t>(i * 37 % 3000), static_cast<char>('a' + i % 26));
  };
  // The client reads nothing yet: the writer fills the small buffer and the rest queues up.
  for (int i = 0; i < kEvents; ++i) ASSERT_TRUE(send(payload(i)));
  for (int i = 0; i < kEvents; ++i) {
    SCOPED_TRACE(i);
    auto frame = client->read_frame();
    ASSERT_TRUE(frame);
    ASSERT_EQ(*frame, payload(i));
  }
  EXPECT_EQ(dropped("uds_subscriber_lagged"), lagged_before);
  EXPECT_TRUE(log_.lines("UDS write failed; dropping client").empty());
}

TEST_F(IpcServer, OversizedEventInsideABatchIsSkippedBetweenItsNeighbours) {
  const auto at = bind(dir_ + "/s.sock");
  auto client = connect(at);
  const std::uint64_t before = dropped("frame_too_large");
  const std::string largest(core::MAX_FRAME_BYTES, 'm');
  stall(*client, largest);
  for (const char* e : {"a", "b"}) ASSERT_TRUE(send(e));
  ASSERT_TRUE(send(std::string(core::MAX_FRAME_BYTES + 1, 'o')));
  for (const char* e : {"c", ""}) ASSERT_TRUE(send(e));
  EXPECT_EQ(client->read_frame(), largest);
  for (const char* e : {"a", "b", "c", ""}) EXPECT_EQ(client->read_frame(), e);
  EXPECT_EQ(dropped("frame_too_large") - before, 1u);
  EXPECT_EQ(log_.lines("UDS event exceeds MAX_FRAME_BYTES; skipped").size(), 1u);
  EXPECT_TRUE(log_.lines("UDS write failed; dropping client").empty());
  ASSERT_TRUE(send("after"));
  EXPECT_EQ(client->read_frame(), "after");
}

TEST_F(IpcServer, EveryEventIsDeliveredInOrderOrCountedWhileTheClientReads) {
  // A tiny ring and a sender faster than the client: lag reports and oversized items turn up
  // anywhere inside the writer's batches, and each must be accounted for exactly once.
  constexpr int kEvents = 20000;
  constexpr int kOversizedEvery = 997;
  const auto at = bind(dir_ + "/s.sock", 2);
  auto client = connect(at);
  const std::uint64_t lagged_before = dropped("uds_subscriber_lagged");
  const std::uint64_t large_before = dropped("frame_too_large");
  const auto oversized = event(std::string(core::MAX_FRAME_BYTES + 1, 'o'));
  std::vector<int> seen;
  bool ended = false;
  std::thread reader([&] {
    for (;;) {
      auto frame = client->read_frame();
      if (!frame) {
        ended = true;
        return;
      }
      seen.push_back(std::stoi(*frame));
      if (seen.back() == kEvents - 1) return;
    }
  });
  // Stretches of sending flat out, which overrun the ring while the writer is collecting, and
  // stretches of short bursts with pauses, which the writer mostly keeps up with.
  for (int i = 0; i < kEvents; ++i) {
    if (i % kOversizedEvery == 5) {
      EXPECT_TRUE(tx_->send(oversized).ok());
    } else {
      EXPECT_TRUE(send(std::to_string(i) + std::string(200, ' ')));
    }
    if ((i / 2000) % 2 == 1 && i % 3 == 0) std::this_thread::sleep_for(20us);
  }
  reader.join();
  // The newest item is never overwritten, so the last event always arrives.
  ASSERT_FALSE(ended) << "stream ended after " << seen.size() << " frames";
  for (std::size_t i = 1; i < seen.size(); ++i) ASSERT_GT(seen[i], seen[i - 1]);
  for (int n : seen) ASSERT_NE(n % kOversizedEvery, 5);
  const std::uint64_t lagged = dropped("uds_subscriber_lagged") - lagged_before;
  const std::uint64_t large = dropped("frame_too_large") - large_before;
  EXPECT_GT(lagged, 0u);
  EXPECT_EQ(seen.size() + lagged + large, static_cast<std::uint64_t>(kEvents));
  std::uint64_t logged = 0;
  for (const std::string& line : log_.lines("UDS subscriber lagged")) {
    const auto at_field = line.find("\"lagged\":");
    ASSERT_NE(at_field, std::string::npos) << line;
    logged += std::stoull(line.substr(at_field + 9));
  }
  EXPECT_EQ(logged, lagged);
  EXPECT_EQ(log_.lines("UDS event exceeds MAX_FRAME_BYTES; skipped").size(), large);
}

TEST_F(IpcServer, AcceptErrorPausesAndRetries) {
  const auto at = bind(dir_ + "/s.sock");
  // UBSan's first type check of a class probes memory through a pipe, which fails once the
  // descriptors are gone and then reports a false "invalid vptr": let the accept loop's pause
  // timer be checked once before that, and read the log only after.
  {
    boost::asio::io_context io;
    boost::asio::steady_timer warm(io, 0ms);
    warm.async_wait([](boost::system::error_code) {});
    io.run();
  }
  // Exhaust the descriptor table: the pending connection then cannot be accepted.
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  const int probe = ::dup(0);
  ASSERT_GE(probe, 0);
  ::close(probe);
  rlimit low = saved;
  low.rlim_cur = static_cast<rlim_t>(probe) + 8;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  // Sanitizer threads open and close descriptors of their own for a moment, so fill until a
  // pause finds nothing more to take.
  std::vector<int> fillers;
  for (int round = 0, taken = 1; taken > 0 && round < 50; ++round) {
    taken = 0;
    for (int fd; (fd = ::dup(0)) >= 0; ++taken) fillers.push_back(fd);
    std::this_thread::sleep_for(20ms);
  }
  // The client takes the last free descriptor, so its connection arrives with the table full:
  // connecting first let an accept slip in before the fillers.
  ASSERT_FALSE(fillers.empty());
  ::close(fillers.back());
  fillers.pop_back();
  Client client(at);
  ASSERT_TRUE(client.connected());
  const int spare = ::dup(0);
  if (spare >= 0) ::close(spare);
  ASSERT_LT(spare, 0) << "the descriptor table is not full";

  std::this_thread::sleep_for(700ms);
  // The limit first: the accept that then succeeds leaves plenty of descriptors free (see above).
  ::setrlimit(RLIMIT_NOFILE, &saved);
  for (int fd : fillers) ::close(fd);
  // Read once descriptors are free again; the next attempt succeeds, logging nothing.
  const auto errors = log_.lines("UDS accept error");
  // One attempt at once and one after the pause, not a spinning loop.
  ASSERT_GE(errors.size(), 1u);
  EXPECT_LE(errors.size(), 3u);
  EXPECT_NE(errors[0].find("\"error\":\"Too many open files (os error 24)\""), std::string::npos)
      << errors[0];
  EXPECT_NE(errors[0].find("\"level\":\"ERROR\""), std::string::npos) << errors[0];

  // The next attempt succeeds and the client is served.
  ASSERT_TRUE(wait_until([&] { return tx_->receiver_count() == 1; }));
  ASSERT_TRUE(send("recovered"));
  EXPECT_EQ(client.read_frame(), "recovered");
}

TEST_F(IpcServer, SocketLeftByAnEarlierRunIsReplaced) {
  const std::string path = dir_ + "/a/b/c.sock";
  fs::create_directories(dir_ + "/a/b");
  {
    const int stale = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strcpy(addr.sun_path, path.c_str());
    ASSERT_EQ(::bind(stale, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ::close(stale);
  }
  ASSERT_TRUE(fs::is_socket(path));
  const auto at = bind(path);
  auto client = connect(at);
  ASSERT_TRUE(send("fresh"));
  EXPECT_EQ(client->read_frame(), "fresh");
}

TEST_F(IpcServer, MissingParentDirectoriesAreCreated) {
  const std::string path = dir_ + "/x/y/z/events.sock";
  const auto at = bind(path);
  EXPECT_TRUE(fs::is_socket(path));
  auto client = connect(at);
  ASSERT_TRUE(send("e"));
  EXPECT_EQ(client->read_frame(), "e");
}

TEST_F(IpcServer, EntryThatIsNotASocketIsLeftInPlace) {
  const std::string file = dir_ + "/file", folder = dir_ + "/folder", link = dir_ + "/link";
  std::ofstream(file) << "keep me";
  fs::create_directory(folder);
  fs::create_symlink(file, link);
  for (const std::string& path : {file, folder, link}) {
    SCOPED_TRACE(path);
    try {
      (void)bind(path);
      ADD_FAILURE() << "bind succeeded";
    } catch (const UdsBindError& e) {
      EXPECT_STREQ(e.what(), "Address already in use (os error 98)");
      EXPECT_EQ(e.code(), std::error_code(EADDRINUSE, std::system_category()));
    }
  }
  EXPECT_TRUE(fs::is_directory(folder));
  EXPECT_TRUE(fs::is_symlink(link));
  std::ifstream in(file);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "keep me");
}

TEST_F(IpcServer, AddressRules) {
  struct Case {
    std::string path;
    const char* error;  // nullptr: binds
  };
  // An abstract name of exactly 107 bytes after the leading NUL.
  std::string abstract_107 = std::string(1, '\0') + "vt-ipc-" + std::to_string(::getpid()) + "-";
  abstract_107.append(108 - abstract_107.size(), 'a');
  const Case cases[] = {
      {path_of_length(107), nullptr},
      {path_of_length(108), "path must be shorter than SUN_LEN"},
      {path_of_length(200), "path must be shorter than SUN_LEN"},
      {dir_ + std::string("/in\0side", 8), "paths must not contain interior null bytes"},
      {std::string(1, '\0') + "vt-ipc-short-" + std::to_string(::getpid()), nullptr},
      {abstract_107, nullptr},
      {abstract_107 + "a", "abstract socket name must be shorter than SUN_LEN"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.path.size() << " bytes");
    if (c.error) {
      try {
        (void)bind(c.path);
        ADD_FAILURE() << "bind succeeded";
      } catch (const UdsBindError& e) {
        EXPECT_STREQ(e.what(), c.error);
        EXPECT_EQ(e.code(), std::errc::invalid_argument);
      }
      continue;
    }
    const auto at = bind(c.path);
    EXPECT_EQ(std::string(at.path()), c.path);
    auto client = connect(at);
    ASSERT_TRUE(send("hello"));
    EXPECT_EQ(client->read_frame(), "hello");
  }
  // A path holding NUL is never touched on disk, not even in its truncated form.
  EXPECT_FALSE(fs::exists(dir_ + "/in"));
}

TEST_F(IpcServer, EmptyPathBindsAnUnnamedSocket) {
  const auto at = bind("");
  const std::string name = at.path();
  ASSERT_FALSE(name.empty());
  EXPECT_EQ(name[0], '\0') << "autobind names the socket in the abstract namespace";
  const auto listening = log_.lines("UDS server listening");
  ASSERT_EQ(listening.size(), 1u);
  EXPECT_NE(listening[0].find("\"path\":\"\""), std::string::npos) << listening[0];
  auto client = connect(at);
  ASSERT_TRUE(send("anonymous"));
  EXPECT_EQ(client->read_frame(), "anonymous");
}

TEST_F(IpcServer, PathIsLoggedAsLossyUtf8) {
  (void)bind(dir_ +
             "/bad\xff"
             "name\xe2\x82.sock");
  const auto listening = log_.lines("UDS server listening");
  ASSERT_EQ(listening.size(), 1u);
  EXPECT_NE(listening[0].find("/bad\xEF\xBF\xBDname\xEF\xBF\xBD.sock\""), std::string::npos)
      << listening[0];
}

TEST_F(IpcServer, RuntimeEndClosesTheClientSilentlyAndKeepsTheSocketFile) {
  const std::string path = dir_ + "/s.sock";
  const auto at = bind(path);
  auto client = connect(at);
  ASSERT_TRUE(send("last"));
  ASSERT_EQ(client->read_frame(), "last");
  stop_runtime();
  EXPECT_TRUE(client->at_end_of_stream());
  EXPECT_TRUE(log_.lines("UDS client disconnected").empty());
  EXPECT_TRUE(fs::is_socket(path));
  EXPECT_EQ(tx_->receiver_count(), 0u);
}

}  // namespace
}  // namespace vellumtide::translator
