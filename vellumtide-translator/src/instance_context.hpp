// What one configured instance's task holds for its whole road (run loop, gap fill, connection,
// envelope handler), and the log target that road writes under.
#pragma once

#include <memory>
#include <string_view>

#include "broadcast.hpp"
#include "config.hpp"
#include "cursor.hpp"
#include "metrics.hpp"
#include "vellumtide/core/dedup.hpp"
#include "vellumtide/core/model.hpp"

namespace vellumtide::translator {

// The log target of an instance's whole road: run loop, gap fill, connection, envelope handler.
inline constexpr std::string_view kUpstreamLogTarget = "vellumtide_translator::upstream";

// What every instance task shares, built once by the service: the shared objects are held
// jointly, `retain_raw` is the service setting.
struct InstanceShared {
  std::shared_ptr<core::DedupFilter> dedup;
  std::shared_ptr<CursorStore> cursor;
  Sender sender;
  std::shared_ptr<metrics::ConnectedCount> connected;
  bool retain_raw = false;
};

// Everything one instance's run loop needs: the shared pieces and the instance's own. Filled by
// the instance pool and moved into the task, which owns it for its life. The WebSocket connection
// and the envelope handler borrow it.
struct InstanceContext : InstanceShared {
  Instance instance;
  core::SourceSoftware software = core::SourceSoftware::Unknown;
};

}  // namespace vellumtide::translator
