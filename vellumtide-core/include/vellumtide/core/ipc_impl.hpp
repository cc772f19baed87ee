// Template bodies of write_frame and write_frames; included by ipc.hpp only.
#pragma once

#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstdint>

namespace vellumtide::core {

namespace detail {
// Writes all `size` bytes at `data` by repeated async_write_some, each call resuming at `data +
// done` after a partial write.
template <class AsyncWriteStream>
boost::asio::awaitable<boost::system::error_code> write_all(AsyncWriteStream& stream,
                                                            const char* data, std::size_t size) {
  std::size_t done = 0;
  while (done < size) {
    auto [ec, n] =
        co_await stream.async_write_some(boost::asio::buffer(data + done, size - done),
                                         boost::asio::as_tuple(boost::asio::use_awaitable));
    if (ec) co_return ec;
    // A write that reports success but takes no byte would loop forever, so it ends the loop as
    // write_zero.
    if (n == 0) co_return make_error_code(FrameError::write_zero);
    done += n;
  }
  co_return boost::system::error_code{};
}
}  // namespace detail

template <class AsyncWriteStream>
boost::asio::awaitable<boost::system::error_code> write_frame(AsyncWriteStream& stream,
                                                              std::string_view payload) {
  // Checked before any byte goes out, so too_large leaves the stream untouched; it also keeps the
  // uint32 cast below from truncating.
  if (payload.size() > MAX_FRAME_BYTES) co_return make_error_code(FrameError::too_large);
  const auto n = static_cast<std::uint32_t>(payload.size());
  // Least significant byte first: a 300-byte payload (0x12C) gives 2C 01 00 00.
  const std::array<char, 4> length = {
      static_cast<char>(n & 0xFF), static_cast<char>((n >> 8) & 0xFF),
      static_cast<char>((n >> 16) & 0xFF), static_cast<char>((n >> 24) & 0xFF)};
  if (auto ec = co_await detail::write_all(stream, length.data(), length.size())) co_return ec;
  // An empty payload's frame is just four zero length bytes, so the second write is skipped.
  if (payload.empty()) co_return boost::system::error_code{};
  co_return co_await detail::write_all(stream, payload.data(), payload.size());
}

template <class AsyncWriteStream>
boost::asio::awaitable<boost::system::error_code> write_frames(AsyncWriteStream& stream,
                                                               FrameBatch& batch) {
  // An empty batch is already done, so nothing is written and success is returned.
  while (!batch.done()) {
    auto [ec, n] = co_await stream.async_write_some(
        batch.unwritten(), boost::asio::as_tuple(boost::asio::use_awaitable));
    if (ec) co_return ec;
    if (n == 0) co_return make_error_code(FrameError::write_zero);
    // `n` may end inside a buffer or span several frames; the next unwritten() starts right after
    // it.
    batch.consume(n);
  }
  co_return boost::system::error_code{};
}

}  // namespace vellumtide::core
