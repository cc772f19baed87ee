// The bounded broadcast channel of encoded events, from the upstream tasks to the client writer.
// Capacity is rounded up to a power of two and all slots are allocated at creation. A send never
// waits: with no receiver it fails and hands the item back; when full it overwrites the oldest
// item. Every receiver gets the same immutable bytes (shared, not copied). All operations are safe
// from any thread; a waiting receiver is woken without a lock held across the wait, by a wake-up
// that a send posts to the receiver's own executor, so a sender never touches its timer. A send
// posts a wake-up only to a receiver that waits and has as many items as it waits for.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <utility>

#include "vellumtide/core/model.hpp"

namespace vellumtide::translator {

using BroadcastItem = std::shared_ptr<const core::EncodedEvent>;

namespace detail {
struct BroadcastShared;
struct ReceiverState;
}  // namespace detail

class Receiver;

// A sending handle; copies share the channel. The channel closes when the last sender is gone.
class Sender {
 public:
  Sender(const Sender&);
  Sender(Sender&&) noexcept;
  Sender& operator=(const Sender&);
  Sender& operator=(Sender&&) noexcept;
  ~Sender();

  // The number of receivers the item reached, or the item back when there was none.
  core::Result<std::size_t, BroadcastItem> send(BroadcastItem item) const;
  // A new receiver that starts at the current end: it sees only later items.
  Receiver subscribe() const;
  std::size_t capacity() const;
  std::size_t receiver_count() const;

 private:
  friend std::pair<Sender, Receiver> make_broadcast(std::size_t);
  explicit Sender(std::shared_ptr<detail::BroadcastShared> shared);
  std::shared_ptr<detail::BroadcastShared> shared_;
};

struct RecvResult {
  enum class Status { Item, Lagged, Closed };
  Status status;
  BroadcastItem item;        // for Item
  std::uint64_t lagged = 0;  // for Lagged: items overwritten before this receiver read them
};

// One subscription. Used by one task at a time.
class Receiver {
 public:
  Receiver(Receiver&&) noexcept;
  Receiver& operator=(Receiver&&) noexcept;
  ~Receiver();

  // The next item; or Lagged(n), after which the oldest item still held follows; or Closed once
  // every sender is gone and everything was read. Suspends while nothing is there; cancellable.
  boost::asio::awaitable<RecvResult> recv();
  // The same without waiting: nullopt when nothing is there.
  std::optional<RecvResult> try_recv();
  // Waits until `count` items are unread (a lag report or the close ends it too) or `linger` has
  // passed, whichever comes first, and takes nothing. `count` is capped at half the capacity, so
  // the wait ends before the ring overwrites what it holds unread. Lets a reader gather a batch
  // without a wake-up per item. Cancellable, like recv.
  boost::asio::awaitable<void> wait_for(std::size_t count, std::chrono::nanoseconds linger);

 private:
  friend class Sender;
  friend std::pair<Sender, Receiver> make_broadcast(std::size_t);
  explicit Receiver(std::shared_ptr<detail::ReceiverState> state);
  std::shared_ptr<detail::ReceiverState> state_;
};

// The smallest power of two not below `n` (n >= 1).
std::size_t broadcast_capacity(std::uint64_t n);

// A channel with one sender and one receiver. Throws std::invalid_argument for a capacity of 0.
std::pair<Sender, Receiver> make_broadcast(std::size_t buffer);

}  // namespace vellumtide::translator
