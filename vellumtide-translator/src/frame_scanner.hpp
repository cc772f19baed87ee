// Follows the bytes of one upstream connection below the WebSocket layer, frame header by frame
// header, so that a frame or a message above its limit is refused as soon as its header is in,
// before its payload is read. Beast itself bounds only whole messages.
//
// Before the frames comes the upgrade response: after a "HTTP/1.1 101" status line the frames
// start behind the blank line that ends the header; any other response is left alone (it fails the
// handshake anyway). Once a whole Close frame is in, the scanner stops: Beast reads nothing after
// it. Masked frames are followed too (their mask key is skipped); refusing them is Beast's part.
// One scanner per connection, used by one thread at a time.
#pragma once

#include <boost/system/error_code.hpp>
#include <cstddef>
#include <cstdint>

namespace vellumtide::translator {

// The scanner's refusals; they carry frame_scanner_category().
enum class FrameScannerErrc { FrameTooLong = 1, MessageTooLong };

const boost::system::error_category& frame_scanner_category();
boost::system::error_code make_error_code(FrameScannerErrc e);

class FrameScanner {
 public:
  // `max_frame` bounds the payload of one data frame (continuation, text, binary), `max_message`
  // the payloads of one message's frames added up. Other frames count towards neither.
  FrameScanner(std::uint64_t max_frame, std::uint64_t max_message)
      : max_frame_(max_frame), max_message_(max_message) {}

  // Takes the next `n` bytes of the stream. The first refusal is returned from then on; bytes after
  // it, or after a whole Close frame, are not looked at.
  boost::system::error_code feed(const unsigned char* p, std::size_t n);

  // After a refusal: the size that broke the limit, and that limit (both 0 before).
  std::uint64_t size() const { return size_; }
  std::uint64_t limit() const { return limit_; }
  // A Close frame has arrived whole.
  bool close_arrived() const { return close_arrived_; }

 private:
  enum class State { Response, Off, Header, Payload };

  std::size_t scan_response(const unsigned char* p, std::size_t n, std::size_t i);
  std::size_t header_need() const;
  void on_header();
  void end_frame();
  void fail(FrameScannerErrc e, std::uint64_t size, std::uint64_t limit);

  const std::uint64_t max_frame_, max_message_;
  State state_ = State::Response;
  std::size_t seen_ = 0, end_match_ = 0;
  unsigned char header_[14] = {};
  std::size_t header_len_ = 0;
  std::uint64_t remaining_ = 0;
  std::uint64_t message_ = 0;
  bool in_close_ = false, close_arrived_ = false;
  boost::system::error_code failed_;
  std::uint64_t size_ = 0, limit_ = 0;
};

}  // namespace vellumtide::translator
