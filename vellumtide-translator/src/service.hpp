// The running service: starts every component in order on the shared runtime, waits for SIGINT or
// SIGTERM, writes the cursor file once more and returns. Start-up failures throw; once started,
// components never report to this flow.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <cstdint>

#include "config.hpp"
#include "workers.hpp"

namespace vellumtide::translator {

// Runs the service until a shutdown signal has been handled: its own tasks on the calling
// coroutine's executor, the instance tasks spread over `workers`.
// Throws the error of the first start-up step that failed (metrics bind, dedup settings, cursor
// file, broadcast_buffer 0, Unix socket bind); nothing is flushed then.
boost::asio::awaitable<void> run_service(Config config, Workers workers);

// Raises the soft RLIMIT_NOFILE to the hard limit, as network daemons do, so that the
// descriptors the instances need are there without a ulimit of the operator's. Returns the soft
// limit in force afterwards (unchanged when the raise is refused).
std::uint64_t raise_descriptor_limit();

// Whether `instances` upstream connections, each with a socket and a REST request of its own at
// times, fit under a descriptor limit of `limit` beside what the service itself holds.
bool descriptors_fit(std::uint64_t limit, std::size_t instances);

// Completes at the first SIGINT or SIGTERM. The handlers are installed when it is first awaited
// and stay installed for the life of the process, so later signals are absorbed. A SIGTERM handler
// that cannot be installed is a fatal internal error.
boost::asio::awaitable<void> shutdown_signal();

}  // namespace vellumtide::translator
