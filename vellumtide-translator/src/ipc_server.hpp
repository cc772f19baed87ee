// The server side of the local event stream: a Unix-domain stream listener that serves one client
// at a time, writing every event of the broadcast channel to it as one frame. A newly accepted
// client replaces the previous one, whose writer is cancelled without being awaited. The server
// only writes; it never reads what a client sends.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <system_error>

#include "broadcast.hpp"

namespace vellumtide::translator {

// Failure of bind_uds. what() is the bind's own text with no context: one of the address-rule
// messages ("path must be shorter than SUN_LEN", "paths must not contain interior null bytes",
// "abstract socket name must be shorter than SUN_LEN"; code() invalid_argument) or the system's
// error ("Address already in use (os error 98)"; code() that errno).
class UdsBindError : public std::runtime_error {
 public:
  UdsBindError(std::error_code code, const std::string& what)
      : std::runtime_error(what), code_(code) {}
  const std::error_code& code() const noexcept { return code_; }

 private:
  std::error_code code_;
};

// Binds the listener at `path` and starts the accept loop on `executor`; never suspends.
// First, best effort and silently: creates the parent directories, and removes a socket left at
// `path` by an earlier run (any other kind of entry is left alone, so the bind then fails with
// address-in-use). A path starting with NUL names an abstract socket; the empty path binds an
// unnamed socket that the kernel names in the abstract namespace. Logs "UDS server listening".
// The accept loop holds `sender` until the runtime ends. Returns the address actually bound.
// Throws UdsBindError, having started nothing.
boost::asio::local::stream_protocol::endpoint bind_uds(const boost::asio::any_io_executor& executor,
                                                       std::filesystem::path path, Sender sender);

}  // namespace vellumtide::translator
