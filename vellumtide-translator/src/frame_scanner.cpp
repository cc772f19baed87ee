/*
 * Tracks a WebSocket byte stream below Beast to enforce frame and message size limits from headers
 * alone. feed runs a small state machine over each chunk. Response matches the 101 status line and
 * waits for the blank line, Header collects 2 to 14 header bytes, Payload skips the announced
 * length, and Off ignores the rest. on_header decodes the length, checks data frames against both
 * limits, and adds to the message total until a FIN frame arrives. fail records the first refusal,
 * which feed returns from then on.
 */
#include "frame_scanner.hpp"

#include <algorithm>
#include <string>
#include <string_view>

namespace vellumtide::translator {

namespace {

class FrameScannerCategory : public boost::system::error_category {
 public:
  const char* name() const noexcept override { return "vellumtide.upstream"; }
  std::string message(int ev) const override {
    return ev == static_cast<int>(FrameScannerErrc::FrameTooLong) ? "frame too long"
                                                                  : "message too long";
  }
};

}  // namespace

const boost::system::error_category& frame_scanner_category() {
  static const FrameScannerCategory category;
  return category;
}

boost::system::error_code make_error_code(FrameScannerErrc e) {
  return {static_cast<int>(e), frame_scanner_category()};
}

// Written by hand, not left to Beast: a limit is checked on each frame header as it arrives, and
// the size and limit it reports are the exact figures of the "Message too long: size > limit"
// description.
boost::system::error_code FrameScanner::feed(const unsigned char* p, std::size_t n) {
  for (std::size_t i = 0; i < n && !failed_;) {
    switch (state_) {
      case State::Response:
        i = scan_response(p, n, i);
        break;
      case State::Off:
        return {};
      case State::Header:
        header_[header_len_++] = p[i++];
        // The header size depends on byte 1, so it is known only after two bytes. A second byte
        // 0xFE (masked, len7 126) needs 2 + 2 + 4 = 8 bytes.
        if (header_len_ >= 2 && header_len_ == header_need()) on_header();
        break;
      case State::Payload: {
        // Payload bytes are only counted off, never copied or inspected.
        std::uint64_t take = std::min<std::uint64_t>(remaining_, n - i);
        remaining_ -= take;
        i += static_cast<std::size_t>(take);
        if (remaining_ == 0) end_frame();
        break;
      }
    }
  }
  return failed_ ? failed_ : boost::system::error_code{};
}

std::size_t FrameScanner::scan_response(const unsigned char* p, std::size_t n, std::size_t i) {
  static constexpr std::string_view kStatus = "HTTP/1.1 101";
  static constexpr std::string_view kEnd = "\r\n\r\n";
  for (; i < n; ++i) {
    char c = static_cast<char>(p[i]);
    // Only the first twelve bytes are compared with the status line; later bytes are only watched
    // for the end marker.
    if (seen_ < kStatus.size() && c != kStatus[seen_]) {
      state_ = State::Off;
      return n;
    }
    ++seen_;
    // A '\r' that breaks a partial match restarts it at 1, so "\r\r\n\r\n" still ends the header.
    end_match_ = c == kEnd[end_match_] ? end_match_ + 1 : (c == '\r' ? 1 : 0);
    if (end_match_ == kEnd.size()) {
      state_ = State::Header;
      return i + 1;
    }
  }
  return i;
}

std::size_t FrameScanner::header_need() const {
  std::size_t need = 2;
  unsigned len7 = header_[1] & 0x7F;
  if (len7 == 126) need += 2;
  if (len7 == 127) need += 8;
  if (header_[1] & 0x80) need += 4;
  return need;
}

void FrameScanner::on_header() {
  unsigned len7 = header_[1] & 0x7F;
  std::uint64_t len = len7;
  if (len7 >= 126) {
    len = 0;
    std::size_t bytes = len7 == 126 ? 2 : 8;
    // The extended length is big-endian: 0x01 0x00 after len7 126 gives 256.
    for (std::size_t k = 0; k < bytes; ++k) len = (len << 8) | header_[2 + k];
  }
  unsigned opcode = header_[0] & 0x0F;
  bool fin = (header_[0] & 0x80) != 0;
  in_close_ = opcode == 8;
  // Opcodes 0 to 2 are continuation, text and binary; control frames skip both limits.
  if (opcode <= 2) {
    if (len > max_frame_) return fail(FrameScannerErrc::FrameTooLong, len, max_frame_);
    message_ += len;
    if (message_ > max_message_)
      return fail(FrameScannerErrc::MessageTooLong, message_, max_message_);
    // FIN resets the running total. With max_message 1000, unfinished frames of 600 and then 500
    // fail at the second with size 1100.
    if (fin) message_ = 0;
  }
  header_len_ = 0;
  remaining_ = len;
  // A zero-length frame ends at once, since no payload byte will come to end it.
  if (len > 0)
    state_ = State::Payload;
  else
    end_frame();
}

void FrameScanner::end_frame() {
  // The end of a Close frame turns the scanner off for good.
  state_ = in_close_ ? State::Off : State::Header;
  close_arrived_ = in_close_;
}

void FrameScanner::fail(FrameScannerErrc e, std::uint64_t size, std::uint64_t limit) {
  failed_ = make_error_code(e);
  size_ = size;
  limit_ = limit;
}

}  // namespace vellumtide::translator
