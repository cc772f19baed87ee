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
// sections and never while a receiver waits. A waiting receiver parks on a timer of its own loop;
// a send that brings a parked receiver's unread count to the count it waits for takes it off
// `waiting` and, after unlocking, posts its wake-up (a cancel of that timer) to the receiver's
// loop, so no thread but the receiver's ever touches the timer. A parked receiver gets at most one
// wake-up per park: the others find it off the list.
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

// The timer a receiver waits on, created on the receiver's loop and used only there. It is shared
// with the wake-ups in flight, so it lives until the last of them has run on that loop, and the
// waiting receive holds the state that owns it until its handler has run.
struct Parking {
  asio::any_io_executor loop;
  std::shared_ptr<asio::steady_timer> timer;
};

struct ReceiverState {
  explicit ReceiverState(std::shared_ptr<BroadcastShared> s, std::uint64_t start)
      : shared(std::move(s)), next(start) {}

  const std::shared_ptr<BroadcastShared> shared;
  std::uint64_t next;         // guarded by shared->mu
  bool parked = false;        // guarded by shared->mu; set while on shared->waiting
  std::uint64_t wake_at = 1;  // guarded by shared->mu: the unread count that ends the park
  Parking parking;            // the pointers guarded by shared->mu; the timer used on its loop only
};

}  // namespace detail

namespace {

using detail::BroadcastShared;
using detail::ReceiverState;
using WakeUps = std::vector<detail::Parking>;

// Takes every parked receiver off the waiting list; the caller posts the wake-ups unlocked.
WakeUps take_waiting(BroadcastShared& ch) {
  WakeUps wake_ups;
  wake_ups.reserve(ch.waiting.size());
  for (ReceiverState* r : ch.waiting) {
    r->parked = false;
    wake_ups.push_back(r->parking);
  }
  ch.waiting.clear();
  return wake_ups;
}

// Each wake-up runs on the receiver's own loop. The closure takes the only reference this thread
// holds to the timer, so the timer is never released here.
void wake(WakeUps wake_ups) {
  for (detail::Parking& p : wake_ups)
    asio::post(p.loop, [timer = std::move(p.timer)] { timer->cancel(); });
}

// Takes the parked receivers that now have as many unread items as they wait for (a lagging one
// has more than the capacity) off the waiting list.
WakeUps take_due(BroadcastShared& ch) {
  WakeUps wake_ups;
  std::erase_if(ch.waiting, [&](ReceiverState* r) {
    if (ch.tail - r->next < r->wake_at) return false;
    r->parked = false;
    wake_ups.push_back(r->parking);
    return true;
  });
  return wake_ups;
}

void unpark_locked(BroadcastShared& ch, ReceiverState& r) {
  if (!r.parked) return;
  r.parked = false;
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

// Completes at once when `r` already has `r.wake_at` unread items or the channel is closed;
// otherwise waits on the receiver's timer until a send brings that many, the last sender's release,
// the timer's deadline or the operation's cancellation ends the wait. The wait is started under
// the lock so that no send can slip between the check and the park. Runs on the timer's loop.
template <class Token>
auto async_park(ReceiverState& r, std::uint64_t wake_at, Token&& token) {
  return asio::async_initiate<Token, void(boost::system::error_code)>(
      [&r, wake_at](auto handler) {
        BroadcastShared& ch = *r.shared;
        std::unique_lock lock(ch.mu);
        if (ch.tail - r.next >= wake_at || ch.senders == 0) {
          lock.unlock();
          asio::post(asio::append(std::move(handler), boost::system::error_code{}));
          return;
        }
        r.parked = true;
        r.wake_at = wake_at;
        ch.waiting.push_back(&r);
        r.parking.timer->async_wait(std::move(handler));
      },
      token);
}

// One park of `state` on the calling loop, until `wake_at` items are unread, the channel closes
// or `deadline` passes. A cancelled park unparks itself and throws operation_aborted.
asio::awaitable<void> park(ReceiverState& state, std::uint64_t wake_at,
                           asio::steady_timer::time_point deadline) {
  const asio::any_io_executor ex = co_await asio::this_coro::executor;
  if (!state.parking.timer || state.parking.loop != ex) {
    // The timer belongs to the loop that waits on it; one of another loop is let go there.
    detail::Parking fresh{
        ex, std::make_shared<asio::steady_timer>(ex, asio::steady_timer::time_point::max())};
    {
      std::lock_guard lock(state.shared->mu);
      std::swap(state.parking, fresh);
    }
    if (fresh.timer) asio::post(fresh.loop, [timer = std::move(fresh.timer)] {});
  }
  // Only this loop touches the timer, so its deadline is set here without the lock.
  if (state.parking.timer->expiry() != deadline) state.parking.timer->expires_at(deadline);
  // A wake-up cancels the timer (operation_aborted), the deadline ends the wait without an error;
  // either way the caller looks again. A wake-up that arrives after its wait ended only makes a
  // later wait look once more.
  struct Unpark {
    ReceiverState& r;
    ~Unpark() {
      std::lock_guard lock(r.shared->mu);
      unpark_locked(*r.shared, r);
    }
  } unpark{state};
  co_await async_park(state, wake_at, asio::as_tuple(asio::use_awaitable));
  const asio::cancellation_state cs = co_await asio::this_coro::cancellation_state;
  if (cs.cancelled() != asio::cancellation_type::none)
    throw boost::system::system_error(asio::error::operation_aborted);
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
  WakeUps wake_ups;
  {
    std::lock_guard lock(shared_->mu);
    // The last sender closes the channel: every parked receiver must see it.
    if (--shared_->senders == 0) wake_ups = take_waiting(*shared_);
  }
  wake(std::move(wake_ups));
}

core::Result<std::size_t, BroadcastItem> Sender::send(BroadcastItem item) const {
  BroadcastItem overwritten;
  WakeUps wake_ups;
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
    if (!ch.waiting.empty()) wake_ups = take_due(ch);
  }
  wake(std::move(wake_ups));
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
    co_await park(*state_, 1, asio::steady_timer::time_point::max());
  }
}

asio::awaitable<void> Receiver::wait_for(std::size_t count, std::chrono::nanoseconds linger) {
  const std::uint64_t half = state_->shared->slots.size() / 2;
  const std::uint64_t wake_at =
      std::clamp<std::uint64_t>(count, 1, std::max<std::uint64_t>(half, 1));
  co_await park(*state_, wake_at, asio::steady_timer::clock_type::now() + linger);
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
