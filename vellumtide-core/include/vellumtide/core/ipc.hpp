// The event-stream frame: a 4-byte little-endian payload length, then the payload (one
// EncodedEvent). Frames follow one another back to back; the stream carries nothing else.
#pragma once

#include <cstddef>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/system/error_code.hpp>

namespace vellumtide::core {

// Largest payload a frame may carry (the 4 length bytes not counted).
inline constexpr std::size_t MAX_FRAME_BYTES = 1048576;

// Errors of write_frame besides the writer's own: too_large ("frame exceeds MAX_FRAME_BYTES",
// condition invalid data; nothing written) and write_zero ("write zero").
enum class FrameError { too_large = 1, write_zero = 2 };
const boost::system::error_category& frame_category();
inline boost::system::error_code make_error_code(FrameError e) {
  return {static_cast<int>(e), frame_category()};
}

// Writes one frame to `stream` (any Asio AsyncWriteStream): the length bytes, then the payload, as
// two separate write sequences, resuming after partial writes. Returns the first error; after a
// failure part of the frame may be on the stream, which must then be closed. Never closes,
// shuts down or flushes the stream; the caller holds it exclusively until this completes.
template <class AsyncWriteStream>
boost::asio::awaitable<boost::system::error_code> write_frame(AsyncWriteStream& stream,
                                                              std::string_view payload);

}  // namespace vellumtide::core

template <>
struct boost::system::is_error_code_enum<vellumtide::core::FrameError> : std::true_type {};

#include "vellumtide/core/ipc_impl.hpp"
