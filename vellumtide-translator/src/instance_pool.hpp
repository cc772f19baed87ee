// Starts one long-lived task per configured instance, once at start-up. The walk settles each
// instance's server software (its `software_hint`, else the NodeInfo probe), publishes it in the
// gauge vellumtide_translator_instance_software, and starts the instance's run loop on one of the
// worker threads, in configuration order, one instance at a time. It keeps no handle to the tasks.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <memory>
#include <string>
#include <vector>

#include "broadcast.hpp"
#include "config.hpp"
#include "cursor.hpp"
#include "instance_context.hpp"
#include "metrics.hpp"
#include "run_loop.hpp"
#include "vellumtide/core/dedup.hpp"
#include "workers.hpp"

namespace vellumtide::translator {

// Probes (one at a time, with one HTTPS client built for the walk, on the calling coroutine's
// executor) and starts the tasks spread over `workers`; returns once the last task has been
// started. A client that cannot be built is a fatal error (status 101) naming the failed build and
// its cause. `run_loop` is given to every task (tests replace its seams).
boost::asio::awaitable<void> spawn_instances(Workers workers, std::vector<Instance> instances,
                                             InstanceShared shared, RunLoopOptions run_loop = {});

// The body of one instance's task: INFO "spawning instance task", then the run loop. `host` is a
// copy of the instance's host for that first event. Never returns.
boost::asio::awaitable<void> instance_task(InstanceContext ctx, std::string host,
                                           RunLoopOptions run_loop = {});

}  // namespace vellumtide::translator
