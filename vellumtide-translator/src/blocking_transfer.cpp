#include "blocking_transfer.hpp"

#include <algorithm>
#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

namespace vellumtide::translator {

namespace asio = boost::asio;

namespace {

// Requests block a thread for their whole transfer; the pool is sized for several instances
// catching up at once.
asio::thread_pool& blocking_pool() {
  static asio::thread_pool pool(std::max(8u, 2 * std::thread::hardware_concurrency()));
  return pool;
}

// The waiter of one transfer. `handler` and `work` are touched only under the gate's lock, and
// not at all once the gate has closed.
struct Pending {
  asio::any_completion_handler<void(HttpResult)> handler;
  asio::any_io_executor work;  // the waiter's executor, counted as outstanding work
  std::atomic<bool> abort{false};
};

struct Gate {
  std::mutex lock;
  bool open = true;
  std::vector<std::shared_ptr<Pending>> pending;
};

// Ties the waiters of transfers to the execution context they resume on. When the context shuts
// down, the transfers still on the pool are aborted and their waiters destroyed, like every other
// pending handler of the context; a transfer that ends afterwards finds the gate closed.
class TransferService : public asio::execution_context::service {
 public:
  using key_type = TransferService;
  inline static asio::execution_context::id id;

  explicit TransferService(asio::execution_context& ctx)
      : asio::execution_context::service(ctx), gate_(std::make_shared<Gate>()) {}

  const std::shared_ptr<Gate>& gate() const { return gate_; }

 private:
  void shutdown() override {
    std::vector<std::shared_ptr<Pending>> dropped;
    {
      std::lock_guard<std::mutex> l(gate_->lock);
      gate_->open = false;
      dropped.swap(gate_->pending);
    }
    for (auto& p : dropped) {
      p->abort = true;
      p->handler = nullptr;
      p->work = {};
    }
  }

  std::shared_ptr<Gate> gate_;
};

void complete(const std::shared_ptr<Gate>& gate, const std::shared_ptr<Pending>& p,
              HttpResult result) {
  std::lock_guard<std::mutex> l(gate->lock);
  if (!gate->open) return;
  std::erase(gate->pending, p);
  asio::any_io_executor work = std::move(p->work);
  asio::post(work, [h = std::move(p->handler), r = std::move(result)]() mutable {
    asio::get_associated_cancellation_slot(h).clear();
    std::move(h)(std::move(r));
  });
}

}  // namespace

asio::awaitable<HttpResult> run_on_blocking_pool(BlockingTransfer transfer) {
  auto executor = co_await asio::this_coro::executor;
  auto& service =
      asio::use_service<TransferService>(asio::query(executor, asio::execution::context));
  std::shared_ptr<Gate> gate = service.gate();

  co_return co_await asio::async_initiate<decltype(asio::use_awaitable), void(HttpResult)>(
      [&](auto handler) {
        auto pending = std::make_shared<Pending>();
        {
          std::lock_guard<std::mutex> l(gate->lock);
          if (!gate->open) {
            // The context is shutting down: the completion is queued there and destroyed with it.
            asio::post(executor, [h = std::move(handler)]() mutable {
              std::move(h)(HttpError{HttpError::Kind::Cancelled, "request cancelled"});
            });
            return;
          }
          // Boost 1.81's move assignment of any_completion_handler recurses: swap instead.
          asio::any_completion_handler<void(HttpResult)> erased(std::move(handler));
          pending->handler.swap(erased);
          // The type-erased handler has a cancellation slot of its own, chained to the waiter's.
          auto slot = asio::get_associated_cancellation_slot(pending->handler);
          if (slot.is_connected()) {
            slot.assign([weak = std::weak_ptr<Pending>(pending)](asio::cancellation_type) {
              if (auto p = weak.lock()) p->abort = true;
            });
          }
          pending->work = asio::prefer(executor, asio::execution::outstanding_work.tracked);
          gate->pending.push_back(pending);
        }
        asio::post(blocking_pool(), [gate, pending, transfer = std::move(transfer)]() mutable {
          HttpResult result = transfer(pending->abort);
          complete(gate, pending, std::move(result));
        });
      },
      asio::use_awaitable);
}

}  // namespace vellumtide::translator
