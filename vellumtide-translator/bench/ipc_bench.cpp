// Events per second from the broadcast channel through the Unix-socket server to one real client
// that reads and discards frames, fed by one sender thread or by several (as many upstream tasks
// do), beside the same bytes written by a plain loop of send(2) calls (length, then payload, per
// frame) on the same kind of socket as the reference. The writer gathers what is queued into one
// vectored send, so once it falls behind its cost per event drops below the reference's.
#include <benchmark/benchmark.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <cstdio>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "broadcast.hpp"
#include "ipc_server.hpp"
#include "metrics.hpp"

namespace vellumtide::translator {
namespace {

namespace asio = boost::asio;

constexpr int kBatch = 10000;
// The service runs its runtime on several threads; two show the cost of hops between them.
constexpr int kRuntimeThreads = 2;

// Reads everything from `fd` into a scratch buffer and counts the bytes.
class Drain {
 public:
  explicit Drain(int fd) : fd_(fd), thread_([this] { run(); }) {}
  ~Drain() {
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
  }
  std::uint64_t bytes() const { return bytes_.load(std::memory_order_acquire); }

 private:
  void run() {
    std::vector<char> buf(256 * 1024);
    for (;;) {
      const ssize_t n = ::recv(fd_, buf.data(), buf.size(), 0);
      if (n <= 0) return;
      bytes_.fetch_add(static_cast<std::uint64_t>(n), std::memory_order_release);
    }
  }
  int fd_;
  std::atomic<std::uint64_t> bytes_{0};
  std::thread thread_;
};

void wait_for_bytes(const Drain& drain, std::uint64_t target) {
  while (drain.bytes() < target) std::this_thread::yield();
}

void BM_Ours(benchmark::State& state) {
  const auto size = static_cast<std::size_t>(state.range(0));
  const auto senders = static_cast<int>(state.range(1));
  asio::io_context io;
  auto work = asio::make_work_guard(io);
  std::vector<std::thread> threads;
  for (int i = 0; i < kRuntimeThreads; ++i) threads.emplace_back([&io] { io.run(); });

  auto [tx, first] = make_broadcast(16384);
  { Receiver unused = std::move(first); }
  const auto at = bind_uds(io.get_executor(), "", tx);
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (::connect(fd, static_cast<const sockaddr*>(at.data()), at.size()) != 0) {
    state.SkipWithError("connect failed");
    return;
  }
  while (tx.receiver_count() == 0) std::this_thread::yield();
  auto drain = std::make_unique<Drain>(fd);

  const auto event = std::make_shared<const core::EncodedEvent>(size, 'e');
  const std::uint64_t frame = 4 + size;
  // Never run more than half the ring ahead of the client: every event is delivered, none lags.
  const std::uint64_t window = tx.capacity() / 2;
  auto& lagged = metrics::EVENTS_DROPPED_TOTAL.with({"uds_subscriber_lagged"});
  const std::uint64_t lagged_before = lagged.value();
  std::atomic<std::uint64_t> sent{0};
  auto send_share = [&](int count) {
    for (int i = 0; i < count; ++i) {
      while (sent.load(std::memory_order_relaxed) - drain->bytes() / frame >= window)
        std::this_thread::yield();
      benchmark::DoNotOptimize(tx.send(event).ok());
      sent.fetch_add(1, std::memory_order_relaxed);
    }
  };
  for (auto _ : state) {
    std::vector<std::thread> feeders;
    for (int s = 1; s < senders; ++s) feeders.emplace_back(send_share, kBatch / senders);
    send_share(kBatch - (senders - 1) * (kBatch / senders));
    for (auto& t : feeders) t.join();
    wait_for_bytes(*drain, sent.load() * frame);
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
  state.SetBytesProcessed(state.iterations() * kBatch * static_cast<std::int64_t>(frame));
  if (lagged.value() != lagged_before) state.SkipWithError("the client lagged");

  drain.reset();
  work.reset();
  io.stop();
  for (auto& t : threads) t.join();
}

void BM_Reference(benchmark::State& state) {
  const auto size = static_cast<std::size_t>(state.range(0));
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) {
    state.SkipWithError("socketpair failed");
    return;
  }
  auto drain = std::make_unique<Drain>(fds[1]);
  const std::string payload(size, 'e');
  const std::uint64_t frame = 4 + size;
  auto write_all = [fd = fds[0]](const char* p, std::size_t n) {
    while (n > 0) {
      const ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL);
      if (w <= 0) return false;
      p += w;
      n -= static_cast<std::size_t>(w);
    }
    return true;
  };
  const auto n = static_cast<std::uint32_t>(size);
  const char length[4] = {static_cast<char>(n), static_cast<char>(n >> 8),
                          static_cast<char>(n >> 16), static_cast<char>(n >> 24)};
  std::uint64_t sent = 0;
  for (auto _ : state) {
    for (int i = 0; i < kBatch; ++i) {
      if (!write_all(length, 4) || !write_all(payload.data(), payload.size())) {
        state.SkipWithError("write failed");
        break;
      }
      ++sent;
    }
    wait_for_bytes(*drain, sent * frame);
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
  state.SetBytesProcessed(state.iterations() * kBatch * static_cast<std::int64_t>(frame));
  drain.reset();
  ::close(fds[0]);
}

BENCHMARK(BM_Ours)
    ->ArgsProduct({{500, 5000}, {1, 4}})
    ->ArgNames({"bytes", "senders"})
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Reference)->Arg(500)->Arg(5000)->UseRealTime()->Unit(benchmark::kMillisecond);

// Keeps the events per second of every run and prints ours/reference per event size at the end.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& r : runs) {
      // With repetitions, the median stands for the name.
      if (r.run_type == Run::RT_Aggregate && r.aggregate_name != "median") continue;
      auto it = r.counters.find("items_per_second");
      if (it != r.counters.end()) rate_[r.run_name.str()] = it->second.value;
    }
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    for (const char* size : {"500", "5000"}) {
      const auto r = rate_.find(std::string("BM_Reference/") + size + "/real_time");
      if (r == rate_.end()) continue;
      for (const char* senders : {"1", "4"}) {
        const auto o =
            rate_.find(std::string("BM_Ours/bytes:") + size + "/senders:" + senders + "/real_time");
        if (o == rate_.end()) continue;
        std::printf(
            "%s-byte events, %s sender(s): ours %.0f events/s, reference %.0f events/s, "
            "ours/reference %.2f\n",
            size, senders, o->second, r->second, o->second / r->second);
      }
    }
  }

 private:
  std::map<std::string, double> rate_;
};

}  // namespace
}  // namespace vellumtide::translator

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  vellumtide::translator::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
