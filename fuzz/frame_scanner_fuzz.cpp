// The frame scanner on arbitrary byte streams. The first input byte picks the limits (small, so
// that refusals are reached) and whether an upgrade response comes first; the second seeds where
// the reads are cut. Checks: no memory or UB fault; the outcome (refusal, its size and limit, a
// whole Close) is the same whether the stream is fed whole, in the seeded pieces or one byte at a
// time; a refusal is one of the scanner's own, names a size above its limit and is repeated by
// every later feed; a refusal and a whole Close never come together.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "frame_scanner.hpp"
#include "fuzz_check.hpp"

namespace {

namespace translator = vellumtide::translator;
using vellumtide::fuzz::escaped;

constexpr std::string_view kUpgrade = "HTTP/1.1 101 Switching Protocols\r\n\r\n";

struct Outcome {
  boost::system::error_code error;
  std::uint64_t size = 0, limit = 0;
  bool close_arrived = false;
  bool operator==(const Outcome&) const = default;
};

std::string text(const Outcome& o) {
  return "{" + o.error.message() + ", " + std::to_string(o.size) + " > " + std::to_string(o.limit) +
         ", close " + std::to_string(o.close_arrived) + "}";
}

// Feeds `bytes` in pieces whose lengths `next_piece` gives.
template <class NextPiece>
Outcome scan(std::string_view bytes, std::uint64_t max_frame, std::uint64_t max_message,
             NextPiece next_piece) {
  translator::FrameScanner scanner(max_frame, max_message);
  Outcome out;
  for (std::size_t from = 0; from < bytes.size();) {
    const std::size_t n = std::min(next_piece(), bytes.size() - from);
    const auto ec = scanner.feed(reinterpret_cast<const unsigned char*>(bytes.data()) + from, n);
    FUZZ_CHECK(!out.error || ec == out.error, "a refusal was not repeated");
    if (!out.error) out.error = ec;
    from += n;
  }
  out.size = scanner.size();
  out.limit = scanner.limit();
  out.close_arrived = scanner.close_arrived();
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const std::uint64_t max_frame = 1 + (data[0] & 0x1F) * 8u;
  const std::uint64_t max_message = max_frame + ((data[0] >> 5) & 0x03) * 64u;
  std::string bytes = (data[0] & 0x80) ? std::string(kUpgrade) : std::string();
  bytes.append(reinterpret_cast<const char*>(data + 2), size - 2);

  const Outcome whole = scan(bytes, max_frame, max_message, [&] { return bytes.size(); });
  const Outcome single = scan(bytes, max_frame, max_message, [] { return std::size_t{1}; });
  std::uint32_t state = data[1] * 2654435761u + 1;
  const Outcome pieces = scan(bytes, max_frame, max_message, [&] {
    state = state * 1103515245u + 12345u;
    return std::size_t{1} + (state >> 16) % 23;
  });
  FUZZ_CHECK(whole == single,
             "whole " + text(whole) + ", byte by byte " + text(single) + "\n" + escaped(bytes));
  FUZZ_CHECK(whole == pieces,
             "whole " + text(whole) + ", in pieces " + text(pieces) + "\n" + escaped(bytes));

  if (whole.error) {
    FUZZ_CHECK(&whole.error.category() == &translator::frame_scanner_category(), text(whole));
    const bool frame = whole.error == make_error_code(translator::FrameScannerErrc::FrameTooLong);
    FUZZ_CHECK(whole.limit == (frame ? max_frame : max_message), text(whole));
    FUZZ_CHECK(whole.size > whole.limit, text(whole));
    FUZZ_CHECK(!whole.close_arrived, text(whole));
  } else {
    FUZZ_CHECK(whole.size == 0 && whole.limit == 0, text(whole));
  }
  return 0;
}
