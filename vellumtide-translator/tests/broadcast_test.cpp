#include "broadcast.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <future>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace vellumtide::translator {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

BroadcastItem item(std::string text) {
  return std::make_shared<const core::EncodedEvent>(std::move(text));
}

// One receive without waiting, as a word: the item's text, "L<n>" for lagged, "C" for closed,
// "E" for nothing there.
std::string poll_word(Receiver& rx) {
  auto r = rx.try_recv();
  if (!r) return "E";
  switch (r->status) {
    case RecvResult::Status::Item:
      return *r->item;
    case RecvResult::Status::Lagged:
      return "L" + std::to_string(r->lagged);
    case RecvResult::Status::Closed:
      return "C";
  }
  return "?";
}

TEST(Broadcast, CapacityIsRoundedUpToAPowerOfTwo) {
  const std::pair<std::uint64_t, std::size_t> cases[] = {
      {1, 1}, {2, 2}, {3, 4}, {5, 8}, {10000, 16384}, {16384, 16384}, {16385, 32768}};
  for (auto [buffer, capacity] : cases) {
    SCOPED_TRACE(buffer);
    EXPECT_EQ(broadcast_capacity(buffer), capacity);
    EXPECT_EQ(make_broadcast(buffer).first.capacity(), capacity);
  }
  EXPECT_THROW(make_broadcast(0), std::invalid_argument);
}

TEST(Broadcast, SendWithoutReceiverFailsAndHandsTheItemBack) {
  auto [tx, rx] = make_broadcast(4);
  { Receiver gone = std::move(rx); }
  EXPECT_EQ(tx.receiver_count(), 0u);
  const BroadcastItem event = item("a");
  auto sent = tx.send(event);
  ASSERT_FALSE(sent.ok());
  EXPECT_EQ(sent.error().get(), event.get());

  // Nothing of a failed send is stored: a later subscriber starts empty.
  Receiver late = tx.subscribe();
  EXPECT_EQ(poll_word(late), "E");
  auto reached = tx.send(item("b"));
  ASSERT_TRUE(reached.ok());
  EXPECT_EQ(reached.value(), 1u);
  EXPECT_EQ(poll_word(late), "b");
}

TEST(Broadcast, ReceiveSequences) {
  struct Case {
    std::size_t buffer;
    int sends;
    bool close;            // drop every sender after the sends
    std::string expected;  // words of successive try_recv calls
  };
  const Case cases[] = {
      {4, 0, false, "E"},
      {4, 3, false, "0 1 2 E"},
      {4, 4, false, "0 1 2 3 E"},
      {4, 5, false, "L1 1 2 3 4 E"},
      {4, 10, false, "L6 6 7 8 9 E"},
      {1, 1, false, "0 E"},
      {1, 2, false, "L1 1 E"},
      {1, 7, false, "L6 6 E"},
      {3, 6, false, "L2 2 3 4 5 E"},  // capacity 4
      {4, 0, true, "C C"},
      {4, 2, true, "0 1 C C"},
      {2, 5, true, "L3 3 4 C"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "buffer " << c.buffer << ", " << c.sends << " sends"
                                    << (c.close ? ", closed" : ""));
    auto [tx, rx] = make_broadcast(c.buffer);
    for (int i = 0; i < c.sends; ++i) ASSERT_TRUE(tx.send(item(std::to_string(i))).ok());
    if (c.close) {
      Sender gone = std::move(tx);
    }
    const auto polls = std::count(c.expected.begin(), c.expected.end(), ' ') + 1;
    std::string words;
    for (int i = 0; i < polls; ++i) words += (i ? " " : "") + poll_word(rx);
    EXPECT_EQ(words, c.expected);
  }
}

TEST(Broadcast, ChannelClosesOnlyWithTheLastSender) {
  auto [tx, rx] = make_broadcast(4);
  Sender copy = tx;
  Sender assigned = tx;
  assigned = copy;
  { Sender gone = std::move(tx); }
  { Sender gone = std::move(copy); }
  EXPECT_EQ(poll_word(rx), "E");
  ASSERT_TRUE(assigned.send(item("x")).ok());
  { Sender gone = std::move(assigned); }
  EXPECT_EQ(poll_word(rx), "x");
  EXPECT_EQ(poll_word(rx), "C");
}

TEST(Broadcast, SubscriberSeesOnlyLaterItems) {
  auto [tx, first] = make_broadcast(8);
  ASSERT_TRUE(tx.send(item("a")).ok());
  ASSERT_TRUE(tx.send(item("b")).ok());
  Receiver second = tx.subscribe();
  EXPECT_EQ(tx.receiver_count(), 2u);
  auto reached = tx.send(item("c"));
  ASSERT_TRUE(reached.ok());
  EXPECT_EQ(reached.value(), 2u);
  EXPECT_EQ(poll_word(second), "c");
  EXPECT_EQ(poll_word(second), "E");
  EXPECT_EQ(poll_word(first), "a");
  EXPECT_EQ(poll_word(first), "b");
  EXPECT_EQ(poll_word(first), "c");
}

TEST(Broadcast, ReceiversShareOneCopyThatIsReleasedOnceEveryoneHasIt) {
  auto [tx, a] = make_broadcast(4);
  Receiver b = tx.subscribe();
  Receiver c = tx.subscribe();
  BroadcastItem event = item("shared");
  const std::weak_ptr<const core::EncodedEvent> watch = event;
  const core::EncodedEvent* bytes = event.get();
  ASSERT_TRUE(tx.send(std::move(event)).ok());

  auto ra = a.try_recv();
  auto rb = b.try_recv();
  ASSERT_TRUE(ra && rb);
  EXPECT_EQ(ra->item.get(), bytes);
  EXPECT_EQ(rb->item.get(), bytes);
  ra.reset();
  rb.reset();
  EXPECT_FALSE(watch.expired()) << "c has not read it yet";
  // A receiver that goes away counts as having read what it still owed.
  { Receiver gone = std::move(c); }
  EXPECT_TRUE(watch.expired());
}

TEST(Broadcast, OverwrittenItemIsReleased) {
  auto [tx, rx] = make_broadcast(1);
  BroadcastItem first = item("first");
  const std::weak_ptr<const core::EncodedEvent> watch = first;
  ASSERT_TRUE(tx.send(std::move(first)).ok());
  ASSERT_TRUE(tx.send(item("second")).ok());
  EXPECT_TRUE(watch.expired());
}

// Runs `body` as a coroutine on a strand of a two-thread runtime and returns its result.
class Runtime {
 public:
  Runtime() {
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io_.run(); });
  }
  ~Runtime() { stop(); }
  void stop() {
    work_.reset();
    io_.stop();
    for (auto& t : threads_)
      if (t.joinable()) t.join();
  }
  asio::io_context& io() { return io_; }

 private:
  asio::io_context io_;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_{
      io_.get_executor()};
  std::vector<std::thread> threads_;
};

// Starts `wait` on `strand`, cancels it once it has parked, and expects it to end with
// operation_aborted.
template <class Strand>
void expect_wait_cancelled(const Strand& strand, asio::awaitable<void> wait) {
  asio::cancellation_signal signal;
  std::promise<std::exception_ptr> ended;
  asio::co_spawn(strand, std::move(wait),
                 asio::bind_cancellation_slot(signal.slot(),
                                              [&](std::exception_ptr e) { ended.set_value(e); }));
  std::this_thread::sleep_for(20ms);
  asio::post(strand, [&] { signal.emit(asio::cancellation_type::terminal); });
  auto fut = ended.get_future();
  ASSERT_EQ(fut.wait_for(5s), std::future_status::ready);
  std::exception_ptr e = fut.get();
  ASSERT_TRUE(e);
  try {
    std::rethrow_exception(e);
  } catch (const boost::system::system_error& err) {
    EXPECT_EQ(err.code(), asio::error::operation_aborted);
  }
}

TEST(Broadcast, WaitingReceiverIsWokenBySendFromAnotherThread) {
  Runtime rt;
  auto [tx, rx] = make_broadcast(4);
  auto fut = asio::co_spawn(
      asio::make_strand(rt.io()),
      [&rx]() -> asio::awaitable<std::string> {
        RecvResult r = co_await rx.recv();
        co_return r.status == RecvResult::Status::Item ? *r.item : "?";
      },
      asio::use_future);
  std::this_thread::sleep_for(20ms);  // let it park
  ASSERT_TRUE(tx.send(item("woken")).ok());
  ASSERT_EQ(fut.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(fut.get(), "woken");
}

// A gathering wait ends when enough items are unread or when its time is up, whichever is first;
// items sent while it waits come from another thread, and it takes none of them.
TEST(Broadcast, GatheringWaitEndsAtItsCountOrItsLinger) {
  struct Case {
    std::size_t capacity, count, sent;
    bool ends_early;  // before the linger has passed
  };
  const Case cases[] = {
      {8, 3, 3, true},   // the count reached
      {8, 3, 2, false},  // fewer: the linger ends it
      {8, 6, 4, true},   // the count is capped at half the capacity
      {1, 5, 1, true},   // at least one item
      {8, 3, 0, false},  // nothing at all
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message()
                 << "capacity " << c.capacity << " count " << c.count << " sent " << c.sent);
    Runtime rt;
    auto [tx, rx] = make_broadcast(c.capacity);
    const std::chrono::milliseconds linger = c.ends_early ? 30s : 100ms;
    std::atomic<bool> parked{false};
    auto fut = asio::co_spawn(
        asio::make_strand(rt.io()),
        [&]() -> asio::awaitable<std::chrono::steady_clock::duration> {
          const auto start = std::chrono::steady_clock::now();
          parked = true;
          co_await rx.wait_for(c.count, linger);
          co_return std::chrono::steady_clock::now() - start;
        },
        asio::use_future);
    while (!parked) std::this_thread::yield();
    std::this_thread::sleep_for(20ms);
    for (std::size_t i = 0; i < c.sent; ++i)
      ASSERT_TRUE(tx.send(item("i" + std::to_string(i))).ok());
    ASSERT_EQ(fut.wait_for(10s), std::future_status::ready);
    const auto waited = fut.get();
    if (c.ends_early)
      EXPECT_LT(waited, 10s);
    else
      EXPECT_GE(waited, 100ms);
    for (std::size_t i = 0; i < c.sent; ++i) EXPECT_EQ(poll_word(rx), "i" + std::to_string(i));
    EXPECT_EQ(poll_word(rx), "E");
  }
}

TEST(Broadcast, GatheringWaitIsCancellableAndLeavesNothingParked) {
  Runtime rt;
  auto [tx, rx] = make_broadcast(8);
  auto strand = asio::make_strand(rt.io());
  expect_wait_cancelled(
      strand, [](Receiver& r) -> asio::awaitable<void> { co_await r.wait_for(4, 30s); }(rx));
  if (HasFatalFailure()) return;
  // A later receive on the same receiver parks and is woken as usual.
  auto got = asio::co_spawn(
      strand,
      [&rx]() -> asio::awaitable<std::string> {
        RecvResult r = co_await rx.recv();
        co_return r.status == RecvResult::Status::Item ? *r.item : "?";
      },
      asio::use_future);
  std::this_thread::sleep_for(20ms);
  ASSERT_TRUE(tx.send(item("after")).ok());
  ASSERT_EQ(got.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(got.get(), "after");
}

TEST(Broadcast, WaitingReceiverSeesClosedWhenTheLastSenderGoes) {
  Runtime rt;
  auto [tx, rx] = make_broadcast(4);
  auto fut = asio::co_spawn(
      asio::make_strand(rt.io()),
      [&rx]() -> asio::awaitable<RecvResult::Status> { co_return (co_await rx.recv()).status; },
      asio::use_future);
  std::this_thread::sleep_for(20ms);
  { Sender gone = std::move(tx); }
  ASSERT_EQ(fut.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(fut.get(), RecvResult::Status::Closed);
}

TEST(Broadcast, WaitingReceiveIsCancellable) {
  Runtime rt;
  auto [tx, rx] = make_broadcast(4);
  auto strand = asio::make_strand(rt.io());
  expect_wait_cancelled(strand,
                        [](Receiver& r) -> asio::awaitable<void> { co_await r.recv(); }(rx));
  if (HasFatalFailure()) return;
  // The cancelled wait left nothing parked behind: sends and receives go on as before.
  ASSERT_TRUE(tx.send(item("after")).ok());
  EXPECT_EQ(poll_word(rx), "after");
}

TEST(Broadcast, RuntimeEndDestroysAWaitingReceiver) {
  auto [tx, rx] = make_broadcast(4);
  Receiver owned = tx.subscribe();
  {
    asio::io_context io;
    asio::co_spawn(
        io, [r = std::move(owned)]() mutable -> asio::awaitable<void> { co_await r.recv(); },
        [](std::exception_ptr) {});
    io.run_for(20ms);
    EXPECT_EQ(tx.receiver_count(), 2u);
  }
  // The suspended task and its receiver went with the runtime; the channel holds no reference.
  EXPECT_EQ(tx.receiver_count(), 1u);
  ASSERT_TRUE(tx.send(item("x")).ok());
  EXPECT_EQ(poll_word(rx), "x");
}

TEST(Broadcast, ConcurrentSendersKeepEachSendersOrder) {
  constexpr int kSenders = 4;
  constexpr int kPerSender = 5000;
  Runtime rt;
  auto [tx, rx] = make_broadcast(kSenders * kPerSender);
  auto fut = asio::co_spawn(
      asio::make_strand(rt.io()),
      [&rx]() -> asio::awaitable<std::string> {
        std::vector<int> last(kSenders, -1);
        for (int n = 0; n < kSenders * kPerSender; ++n) {
          RecvResult r = co_await rx.recv();
          if (r.status != RecvResult::Status::Item) co_return "unexpected status";
          const int sender = (*r.item)[0] - '0';
          const int seq = std::stoi(r.item->substr(2));
          if (seq != last[sender] + 1) co_return "out of order: " + *r.item;
          last[sender] = seq;
        }
        co_return "ok";
      },
      asio::use_future);
  std::vector<std::thread> senders;
  for (int s = 0; s < kSenders; ++s)
    senders.emplace_back([&tx = tx, s] {
      Sender mine = tx;
      for (int i = 0; i < kPerSender; ++i)
        (void)mine.send(item(std::to_string(s) + ":" + std::to_string(i)));
    });
  for (auto& t : senders) t.join();
  ASSERT_EQ(fut.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(fut.get(), "ok");
}

TEST(Broadcast, ReceiversReplacedWhileOtherThreadsFloodTheChannel) {
  // The accept loop's pattern under load: on one loop a receiver is subscribed, its task starts
  // waiting, and the previous task is cancelled through its own strand, over and over, while
  // senders on other threads wake the waiting receivers as fast as they can. A wake-up must never
  // touch a receiver's timer from the sending thread, nor free it while a cancellation can still
  // reach it.
  constexpr int kCycles = 3000;
  constexpr int kSenders = 3;
  auto [tx, first] = make_broadcast(64);
  { Receiver gone = std::move(first); }
  asio::io_context loop(1);
  auto work = asio::make_work_guard(loop);
  std::thread loop_thread([&loop] { loop.run(); });
  std::atomic<bool> stop{false};
  std::vector<std::thread> senders;
  for (int s = 0; s < kSenders; ++s)
    senders.emplace_back([&stop, mine = Sender(tx)] {
      const BroadcastItem event = item("flood");
      while (!stop.load(std::memory_order_relaxed)) (void)mine.send(event);
    });

  struct Task {
    asio::strand<asio::io_context::executor_type> strand;
    std::shared_ptr<asio::cancellation_signal> signal;
  };
  std::atomic<int> ended{0};
  auto replacing = asio::co_spawn(
      loop,
      [&]() -> asio::awaitable<void> {
        std::optional<Task> previous;
        for (int i = 0; i < kCycles; ++i) {
          Task next{asio::make_strand(loop), std::make_shared<asio::cancellation_signal>()};
          asio::co_spawn(
              next.strand,
              [](Receiver rx) -> asio::awaitable<void> {
                // A receiver that keeps finding items never suspends; it gives the loop a turn
                // now and then, so that the replacing task and the cancellations still run.
                for (int n = 1;; ++n) {
                  co_await rx.recv();
                  if (n % 64 == 0)
                    co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
                }
              }(tx.subscribe()),
              asio::bind_cancellation_slot(
                  next.signal->slot(),
                  [&ended, keep = next.signal](std::exception_ptr) { ++ended; }));
          if (previous)
            asio::post(previous->strand, [signal = previous->signal] {
              signal->emit(asio::cancellation_type::terminal);
            });
          previous = std::move(next);
          co_await asio::post(loop, asio::use_awaitable);
        }
        asio::post(previous->strand, [signal = previous->signal] {
          signal->emit(asio::cancellation_type::terminal);
        });
      },
      asio::use_future);
  ASSERT_EQ(replacing.wait_for(60s), std::future_status::ready);
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (ended.load() < kCycles && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(1ms);
  stop = true;
  for (auto& t : senders) t.join();
  work.reset();
  loop_thread.join();
  EXPECT_EQ(ended.load(), kCycles);
  EXPECT_EQ(tx.receiver_count(), 0u);
}

}  // namespace
}  // namespace vellumtide::translator
