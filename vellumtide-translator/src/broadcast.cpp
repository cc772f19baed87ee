#include "broadcast.hpp"

#include <algorithm>
#include <bit>
#include <boost/asio/append.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <limits>
#include <mutex>
#include <stdexcept>
#include <vector>

namespace vellumtide::translator {

namespace asio = boost::asio;

namespace detail {

// One ring position. `seq` is the send number of the item it holds; `remaining` counts the
// receivers that existed at that send and have not read it yet. The slot lets go of the item
// as soon as that count reaches zero, so a fully read ring pins no memory.
struct Slot {
  std::uint64_t seq = 0;
  std::size_t remaining = 0;
  BroadcastItem item;
};

// The channel. Everything below `mu` is guarded by it; it is held only for short in-memory
// sections and never while a receiver waits: a waiting receiver parks a timer that never
// expires, and the sender cancels that timer after unlocking.
struct BroadcastShared {
  explicit BroadcastShared(std::size_t capacity) : slots(capacity), mask(capacity - 1) {}

  std::mutex mu;
  std::vector<Slot> slots;
  const std::size_t mask;
  std::uint64_t tail = 0;  // send number of the next item
  std::size_t senders = 1;
  std::size_t receivers = 0;
  std::vector<ReceiverState*> waiting;
};

struct ReceiverState {
  explicit ReceiverState(std::shared_ptr<BroadcastShared> s, std::uint64_t start)
      : shared(std::move(s)), next(start) {}

  const std::shared_ptr<BroadcastShared> shared;
  std::uint64_t next;                          // guarded by shared->mu
  std::shared_ptr<asio::steady_timer> parked;  // guarded by shared->mu; set while waiting
};

}  // namespace detail

namespace {

using detail::BroadcastShared;
using detail::ReceiverState;
using Timers = std::vector<std::shared_ptr<asio::steady_timer>>;

// Takes every parked receiver off the waiting list; the caller cancels the timers unlocked.
Timers take_waiting(BroadcastShared& ch) {
  Timers timers;
  timers.reserve(ch.waiting.size());
  for (ReceiverState* r : ch.waiting) timers.push_back(std::move(r->parked));
  ch.waiting.clear();
  return timers;
}

void wake(const Timers& timers) {
  for (const auto& t : timers) t->cancel();
}

void unpark_locked(BroadcastShared& ch, ReceiverState& r) {
  if (!r.parked) return;
  r.parked.reset();
  std::erase(ch.waiting, &r);
}

// The oldest send number still in the ring.
std::uint64_t oldest_held(const BroadcastShared& ch) {
  const std::uint64_t cap = ch.slots.size();
  return ch.tail > cap ? ch.tail - cap : 0;
}

// One step of a receive under the lock. `released` takes an item whose last reader this was,
// so that it is freed after unlocking.
std::optional<RecvResult> poll_locked(BroadcastShared& ch, ReceiverState& r,
                                      BroadcastItem& released) {
  if (r.next == ch.tail) {
    if (ch.senders == 0) return RecvResult{RecvResult::Status::Closed, nullptr, 0};
    return std::nullopt;
  }
  const std::uint64_t oldest = oldest_held(ch);
  if (r.next < oldest) {
    const std::uint64_t missed = oldest - r.next;
    r.next = oldest;
    return RecvResult{RecvResult::Status::Lagged, nullptr, missed};
  }
  detail::Slot& slot = ch.slots[r.next & ch.mask];
  ++r.next;
  BroadcastItem item = slot.item;
  if (--slot.remaining == 0) released = std::move(slot.item);
  return RecvResult{RecvResult::Status::Item, std::move(item), 0};
}

// Completes at once when a receive would not wait; otherwise parks a timer that a send, the last
// sender's release or the operation's cancellation completes. The wait is started under the lock
// so that no send can slip between the check and the park.
template <class Token>
auto async_park(ReceiverState& r, const asio::any_io_executor& ex, Token&& token) {
  return asio::async_initiate<Token, void(boost::system::error_code)>(
      [&r, ex](auto handler) {
        BroadcastShared& ch = *r.shared;
        std::unique_lock lock(ch.mu);
        if (r.next != ch.tail || ch.senders == 0) {
          lock.unlock();
          asio::post(asio::append(std::move(handler), boost::system::error_code{}));
          return;
        }
        r.parked = std::make_shared<asio::steady_timer>(ex, asio::steady_timer::time_point::max());
        ch.waiting.push_back(&r);
        r.parked->async_wait(std::move(handler));
      },
      token);
}

}  // namespace

Sender::Sender(std::shared_ptr<detail::BroadcastShared> shared) : shared_(std::move(shared)) {}

Sender::Sender(const Sender& other) : shared_(other.shared_) {
  std::lock_guard lock(shared_->mu);
  ++shared_->senders;
}

Sender::Sender(Sender&& other) noexcept = default;

Sender& Sender::operator=(const Sender& other) {
  if (this != &other) *this = Sender(other);
  return *this;
}

Sender& Sender::operator=(Sender&& other) noexcept {
  if (this != &other) {
    Sender old(std::move(*this));
    shared_ = std::move(other.shared_);
  }
  return *this;
}

Sender::~Sender() {
  if (!shared_) return;
  Timers timers;
  {
    std::lock_guard lock(shared_->mu);
    // The last sender closes the channel: every parked receiver must see it.
    if (--shared_->senders == 0) timers = take_waiting(*shared_);
  }
  wake(timers);
}

core::Result<std::size_t, BroadcastItem> Sender::send(BroadcastItem item) const {
  BroadcastItem overwritten;
  Timers timers;
  std::size_t reached;
  {
    std::lock_guard lock(shared_->mu);
    BroadcastShared& ch = *shared_;
    if (ch.receivers == 0) return item;
    detail::Slot& slot = ch.slots[ch.tail & ch.mask];
    overwritten = std::move(slot.item);
    slot.item = std::move(item);
    slot.seq = ch.tail;
    slot.remaining = ch.receivers;
    ++ch.tail;
    reached = ch.receivers;
    if (!ch.waiting.empty()) timers = take_waiting(ch);
  }
  wake(timers);
  return reached;
}

Receiver Sender::subscribe() const {
  std::lock_guard lock(shared_->mu);
  ++shared_->receivers;
  return Receiver(std::make_shared<detail::ReceiverState>(shared_, shared_->tail));
}

std::size_t Sender::capacity() const { return shared_->slots.size(); }

std::size_t Sender::receiver_count() const {
  std::lock_guard lock(shared_->mu);
  return shared_->receivers;
}

Receiver::Receiver(std::shared_ptr<detail::ReceiverState> state) : state_(std::move(state)) {}

Receiver::Receiver(Receiver&&) noexcept = default;

Receiver& Receiver::operator=(Receiver&& other) noexcept {
  if (this != &other) {
    Receiver old(std::move(*this));
    state_ = std::move(other.state_);
  }
  return *this;
}

Receiver::~Receiver() {
  if (!state_) return;
  BroadcastShared& ch = *state_->shared;
  // Items this receiver still owed a read are released here, as if it had read them.
  std::vector<BroadcastItem> released;
  {
    std::lock_guard lock(ch.mu);
    unpark_locked(ch, *state_);
    --ch.receivers;
    for (std::uint64_t seq = std::max(state_->next, oldest_held(ch)); seq < ch.tail; ++seq) {
      detail::Slot& slot = ch.slots[seq & ch.mask];
      if (--slot.remaining == 0 && slot.item) released.push_back(std::move(slot.item));
    }
  }
}

std::optional<RecvResult> Receiver::try_recv() {
  BroadcastShared& ch = *state_->shared;
  BroadcastItem released;
  std::lock_guard lock(ch.mu);
  return poll_locked(ch, *state_, released);
}

asio::awaitable<RecvResult> Receiver::recv() {
  for (;;) {
    if (auto r = try_recv()) co_return std::move(*r);
    const auto ex = co_await asio::this_coro::executor;
    // A send cancels the parked timer (operation_aborted), which is the wake-up; a cancelled
    // recv unparks itself and rethrows operation_aborted.
    struct Unpark {
      ReceiverState& r;
      ~Unpark() {
        std::shared_ptr<asio::steady_timer> timer;
        std::lock_guard lock(r.shared->mu);
        timer = std::move(r.parked);
        if (timer) std::erase(r.shared->waiting, &r);
      }
    } unpark{*state_};
    co_await async_park(*state_, ex, asio::as_tuple(asio::use_awaitable));
    const asio::cancellation_state cs = co_await asio::this_coro::cancellation_state;
    if (cs.cancelled() != asio::cancellation_type::none)
      throw boost::system::system_error(asio::error::operation_aborted);
  }
}

std::size_t broadcast_capacity(std::uint64_t n) {
  constexpr std::uint64_t kLargest = std::uint64_t{1} << 62;
  if (n > kLargest) throw std::length_error("broadcast_buffer is too large");
  return static_cast<std::size_t>(std::bit_ceil(std::max<std::uint64_t>(n, 1)));
}

std::pair<Sender, Receiver> make_broadcast(std::size_t buffer) {
  if (buffer == 0) throw std::invalid_argument("broadcast_buffer must be at least 1 (got 0)");
  auto shared = std::make_shared<detail::BroadcastShared>(broadcast_capacity(buffer));
  shared->receivers = 1;
  auto state = std::make_shared<detail::ReceiverState>(shared, 0);
  return {Sender(std::move(shared)), Receiver(std::move(state))};
}

}  // namespace vellumtide::translator
