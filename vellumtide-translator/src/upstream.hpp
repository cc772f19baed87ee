// Upstream streaming: the per-instance context, the query-value encoder, the envelope handler and
// one WebSocket connection to an instance's streaming endpoint.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "broadcast.hpp"
#include "config.hpp"
#include "cursor.hpp"
#include "metrics.hpp"
#include "vellumtide/core/dedup.hpp"
#include "vellumtide/core/model.hpp"

namespace vellumtide::translator {

// Everything one instance's run loop needs; filled by the instance pool and moved into the task,
// which owns it for its life. The WebSocket connection and the envelope handler borrow it.
struct InstanceContext {
  Instance instance;
  std::shared_ptr<core::DedupFilter> dedup;
  std::shared_ptr<CursorStore> cursor;
  Sender sender;
  std::shared_ptr<metrics::ConnectedCount> connected;
  bool retain_raw = false;
  core::SourceSoftware software = core::SourceSoftware::Unknown;
};

// Percent-encodes one URL query value: A-Z a-z 0-9 - . _ ~ and ':' stay, every other byte %XX.
std::string encode_query_value(std::string_view value);

// One connection to the streaming endpoint, from connect to end. Returns nullopt for a clean end
// (the server closed the stream), else the one-line error description ("IO error: ...",
// "TLS error: ...", ...). Keeps connected_instances and the connected gauge right on every way
// out, cancellation included. Never throws for network failures.
boost::asio::awaitable<std::optional<std::string>> stream_once(InstanceContext& ctx);

}  // namespace vellumtide::translator
