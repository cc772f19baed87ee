// One WebSocket connection to an instance's streaming endpoint, from connect to end.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "instance_context.hpp"

namespace vellumtide::translator {

// Bounds of one connection. The defaults are the service's; tests shorten them.
struct StreamOptions {
  // Name resolution, TCP, TLS and the upgrade together; beyond it the attempt fails.
  std::chrono::milliseconds connect_timeout{30000};
  // An open connection on which no byte at all arrives (no message, no ping) this long fails.
  std::chrono::milliseconds idle_timeout{120000};
  // How long the closing handshake after a server's Close may take before the socket is closed.
  std::chrono::milliseconds close_timeout{5000};
  std::uint64_t max_message_bytes = 64 << 20;  // after reassembly of its frames
  std::uint64_t max_frame_bytes = 16 << 20;
};

// One connection to the streaming endpoint, from connect to end. Returns nullopt for a clean end
// (the server closed the stream), else the one-line error description ("IO error: ...",
// "TLS error: ...", ...). Keeps connected_instances and the connected gauge right on every way
// out, cancellation and abandonment included. Never throws for network failures. Root
// certificates come from SSL_CERT_FILE / SSL_CERT_DIR, else the system bundle, looked at again for
// every call and parsed again when they changed (tls_roots.hpp).
boost::asio::awaitable<std::optional<std::string>> stream_once(InstanceContext& ctx,
                                                               StreamOptions options = {});

}  // namespace vellumtide::translator
