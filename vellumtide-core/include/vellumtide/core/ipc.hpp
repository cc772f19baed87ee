// The event-stream frame: a 4-byte little-endian payload length, then the payload (one
// EncodedEvent). Frames follow one another back to back; the stream carries nothing else.
#pragma once

#include <array>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/system/error_code.hpp>
#include <cstddef>
#include <span>
#include <string_view>
#include <vector>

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

// Frames gathered for one vectored write: each frame is its 4 length bytes and its payload as two
// buffers of one sequence (an empty payload adds none), so no payload is copied. The batch holds
// views: every payload must stay alive and unchanged until the batch is cleared. Clearing keeps
// the storage, so a batch reused by one writer stops allocating. Not safe for concurrent use.
class FrameBatch {
 public:
  // Appends the frame of `payload`; refuses (false, nothing added) a payload above MAX_FRAME_BYTES.
  bool add(std::string_view payload);
  std::size_t frames() const noexcept { return payloads_.size(); }
  // Wire bytes of every frame added, written or not.
  std::size_t bytes() const noexcept { return bytes_; }
  bool done() const noexcept { return written_ == bytes_; }
  // The bytes not yet consumed, in stream order; valid until the next add, consume or clear.
  std::span<const boost::asio::const_buffer> unwritten();
  // Marks the first `n` bytes of unwritten() as written; `n` is at most what is left.
  void consume(std::size_t n);
  void clear() noexcept;

 private:
  std::vector<std::array<char, 4>> lengths_;
  std::vector<std::string_view> payloads_;
  std::vector<boost::asio::const_buffer> buffers_;  // built from the two above when first needed
  bool stale_ = false;     // buffers_ lacks frames added since it was built
  std::size_t first_ = 0;  // first buffer of buffers_ not completely written
  std::size_t bytes_ = 0;
  std::size_t written_ = 0;
};

// Writes what is left of `batch` to `stream` with gathered writes, resuming after partial writes
// until all of it is out, and consumes it as it goes. Returns the first error (a write taking no
// byte gives write_zero); after a failure part of the batch may be on the stream, which must then
// be closed. Never closes, shuts down or flushes the stream.
template <class AsyncWriteStream>
boost::asio::awaitable<boost::system::error_code> write_frames(AsyncWriteStream& stream,
                                                               FrameBatch& batch);

}  // namespace vellumtide::core

template <>
struct boost::system::is_error_code_enum<vellumtide::core::FrameError> : std::true_type {};

#include "vellumtide/core/ipc_impl.hpp"
