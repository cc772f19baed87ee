/*
 * Starts one task per configured instance, in order, with one HTTPS client built for the walk.
 * Building that client is fatal if it fails. Each instance's software comes from its hint, or else
 * from a NodeInfo probe awaited on this coroutine. The software is published to the gauge, and
 * then the task is spawned. instance_task logs and then hands the context to run_instance.
 */
#include "instance_pool.hpp"

#include <exception>
#include <utility>

#include "https_client.hpp"
#include "nodeinfo.hpp"
#include "startup_error.hpp"
#include "vellumtide/core/log.hpp"
#include "vellumtide/core/task.hpp"

namespace vellumtide::translator {

boost::asio::awaitable<void> spawn_instances(Workers workers, std::vector<Instance> instances,
                                             InstanceShared shared, RunLoopOptions run_loop) {
  // Built even when no instance needs a probe: a client that cannot be built means the service
  // cannot run.
  std::shared_ptr<HttpsClient> client;
  try {
    client = HttpsClient::build();
  } catch (...) {
    // The first message names the failed build and the second, when present, its nested cause.
    // Without a cause, an empty string is passed.
    const std::vector<std::string> chain = error_chain(std::current_exception());
    fatal_error(chain.front(), chain.size() > 1 ? chain[1] : std::string());
  }

  // Counts the tasks started, and is the index given to workers.for_task: the first instance gets
  // 0, the second 1, and so on.
  std::size_t started = 0;
  for (Instance& instance : instances) {
    core::SourceSoftware software;
    if (instance.software_hint)
      software = core::SourceSoftware::from_nodeinfo_name(*instance.software_hint);
    else
      software = co_await probe_nodeinfo(*client, instance.host);

    // Published before the task starts and before the next instance is looked at.
    metrics::INSTANCE_SOFTWARE.with({instance.host, software.metric_label()}).set(1);

    // Copied before the move on the next line, which leaves the instance's own host in a
    // moved-from state.
    std::string host = instance.host;
    InstanceContext ctx{shared, std::move(instance), software};
    core::spawn_task(workers.for_task(started++),
                     instance_task(std::move(ctx), std::move(host), run_loop), "instance");
  }
}

boost::asio::awaitable<void> instance_task(InstanceContext ctx, std::string host,
                                           RunLoopOptions run_loop) {
  VT_LOG(core::log::Level::Info, "vellumtide_translator::instance_pool", "spawning instance task",
         {"host", host}, {"software", ctx.software.log_text()});
  co_await run_instance(std::move(ctx), std::move(run_loop));
}

}  // namespace vellumtide::translator
