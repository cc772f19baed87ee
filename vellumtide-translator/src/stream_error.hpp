// How an upstream connection's failure becomes the one-line description that the run loop logs,
// and which failed reads still count as the server's clean Close. Every prefix of a description
// ("IO error: ", "WebSocket protocol error: ", ...) is part of the service's log output.
#pragma once

#include <boost/system/error_code.hpp>
#include <chrono>
#include <string>

#include "frame_scanner.hpp"
#include "upstream_stream.hpp"

namespace vellumtide::translator {

// Where the connection was when it failed: a timeout or an end of stream reads differently.
enum class StreamPhase { Connecting, Open };

// The description of `ec`. `options` gives the limits and timeouts named in it; `scanner` (null
// before the upgrade) the sizes of a refused frame or message.
std::string describe_stream_error(const boost::system::error_code& ec, StreamPhase phase,
                                  const StreamOptions& options, const FrameScanner* scanner);

// Whether a failed read still ends with the server's Close, which makes it a clean end.
bool ended_by_close(const boost::system::error_code& ec, const FrameScanner& scanner);

// "30s" for whole seconds, else "300ms".
std::string duration_text(std::chrono::milliseconds d);

}  // namespace vellumtide::translator
