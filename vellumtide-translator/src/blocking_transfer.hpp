// The bridge between the event loops and the blocking HTTP transfers: a transfer runs on a
// process-wide pool of threads, and the awaiting coroutine resumes on its own executor with the
// result. A cancelled wait sets the transfer's `abort` flag, which the transfer polls; its result
// still comes back. When the io_context of a waiter shuts down, its transfers still on the pool are
// told to abort and their waiters are destroyed with the context's other pending work; a wait that
// begins while its context shuts down ends with HttpError::Kind::Cancelled "request cancelled"
// and never runs its transfer. May be awaited from any number of loops at once.
#pragma once

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <functional>

#include "https_client.hpp"

namespace vellumtide::translator {

// One blocking transfer; it returns once done and gives up early when `abort` becomes true.
using BlockingTransfer = std::function<HttpResult(const std::atomic<bool>& abort)>;

// Runs `transfer` on the pool. A request that finds every thread busy waits for one.
boost::asio::awaitable<HttpResult> run_on_blocking_pool(BlockingTransfer transfer);

}  // namespace vellumtide::translator
