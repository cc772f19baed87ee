/*
 * Queues length-prefixed frames for one gathered write and tracks how much of them has gone out.
 * Each payload gets a four-byte little-endian length. unwritten() presents the lengths and
 * payloads as a buffer sequence for asio, and consume() advances past the bytes already written.
 * add() marks the sequence stale, so the next unwritten() rebuilds it and skips the written count
 * again. Frame errors have their own Boost error category.
 */
#include "vellumtide/core/ipc.hpp"

#include <cstdint>
#include <string>

namespace vellumtide::core {

namespace {
class FrameCategory final : public boost::system::error_category {
 public:
  const char* name() const noexcept override { return "vellumtide.frame"; }
  std::string message(int ev) const override {
    switch (static_cast<FrameError>(ev)) {
      case FrameError::too_large:
        return "frame exceeds MAX_FRAME_BYTES";
      case FrameError::write_zero:
        return "write zero";
    }
    return "unknown frame error";
  }
  // A too-large frame compares equal to invalid_argument, so generic errc checks recognise it;
  // other values map to themselves in this category.
  boost::system::error_condition default_error_condition(int ev) const noexcept override {
    if (static_cast<FrameError>(ev) == FrameError::too_large)
      return boost::system::errc::make_error_code(boost::system::errc::invalid_argument)
          .default_error_condition();
    return {ev, *this};
  }
};
}  // namespace

const boost::system::error_category& frame_category() {
  static const FrameCategory category;
  return category;
}

// Returns false and adds nothing when the payload is over MAX_FRAME_BYTES. Example: a 300-byte
// payload gets the length bytes 0x2C 0x01 0x00 0x00.
bool FrameBatch::add(std::string_view payload) {
  if (payload.size() > MAX_FRAME_BYTES) return false;
  const auto n = static_cast<std::uint32_t>(payload.size());
  lengths_.push_back({static_cast<char>(n & 0xFF), static_cast<char>((n >> 8) & 0xFF),
                      static_cast<char>((n >> 16) & 0xFF), static_cast<char>((n >> 24) & 0xFF)});
  payloads_.push_back(payload);
  bytes_ += 4 + payload.size();
  stale_ = true;
  return true;
}

std::span<const boost::asio::const_buffer> FrameBatch::unwritten() {
  if (stale_) {
    // Adding may have moved the length bytes, so the whole sequence is built anew and the bytes
    // already written are skipped again.
    buffers_.clear();
    for (std::size_t i = 0; i < payloads_.size(); ++i) {
      buffers_.emplace_back(lengths_[i].data(), lengths_[i].size());
      // An empty payload gets no buffer of its own, so the sequence holds no zero-size entries.
      if (!payloads_[i].empty()) buffers_.emplace_back(payloads_[i].data(), payloads_[i].size());
    }
    first_ = 0;
    stale_ = false;
    // written_ is reset before the skip is replayed, because consume adds its argument to written_
    // again.
    const std::size_t skip = written_;
    written_ = 0;
    consume(skip);
  }
  return {buffers_.data() + first_, buffers_.size() - first_};
}

void FrameBatch::consume(std::size_t n) {
  written_ += n;
  // While stale, only the count is kept; the next unwritten() rebuilds the sequence and skips that
  // many bytes.
  if (stale_) return;
  while (n > 0 && first_ < buffers_.size()) {
    boost::asio::const_buffer& b = buffers_[first_];
    // A partly written buffer is trimmed in place. Example: 6 bytes written into a 4-byte length
    // and a 10-byte payload drop the length and leave 8 bytes of payload.
    if (n < b.size()) {
      b += n;
      return;
    }
    n -= b.size();
    ++first_;
  }
}

void FrameBatch::clear() noexcept {
  lengths_.clear();
  payloads_.clear();
  buffers_.clear();
  stale_ = false;
  first_ = 0;
  bytes_ = 0;
  written_ = 0;
}

}  // namespace vellumtide::core
