// The frame scanner on byte streams as a server sends them, each fed whole, cut in two at every
// byte and one byte at a time: the outcome never depends on how the reads split the stream.
#include "frame_scanner.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

namespace vellumtide::translator {
namespace {

// A complete 101 handshake response that every upgraded stream starts with. The cases expect
// frames to be looked at only after its blank line, and not at all after another status.
constexpr std::string_view kUpgrade =
    "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
    "Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n\r\n";

// Opcodes as carried in the low four bits of a WebSocket frame's first byte.
constexpr unsigned kCont = 0x0, kText = 0x1, kBinary = 0x2, kClose = 0x8, kPing = 0x9;

// Shortest picks the smallest length encoding that fits. Bits16 and Bits64 force a longer form
// even for small lengths.
enum class LengthForm { Shortest, Bits16, Bits64 };

// A frame header announcing `len` payload bytes; a masked one ends with its 4-byte key.
std::string header(unsigned opcode, std::uint64_t len, bool fin = true, bool masked = false,
                   LengthForm form = LengthForm::Shortest) {
  // For example, 100 stays in the 7-bit field, 300 takes the 16-bit form, and 70000 the 64-bit
  // form.
  if (form == LengthForm::Shortest)
    form = len < 126       ? LengthForm::Shortest
           : len <= 0xFFFF ? LengthForm::Bits16
                           : LengthForm::Bits64;
  // FIN goes in the top bit and the opcode in the low bits; fin = false marks a fragment that more
  // frames continue.
  std::string h(1, static_cast<char>((fin ? 0x80 : 0) | opcode));
  const char mask_bit = masked ? '\x80' : '\0';
  if (form == LengthForm::Shortest) {
    h += static_cast<char>(mask_bit | static_cast<char>(len));
  } else {
    const int bytes = form == LengthForm::Bits16 ? 2 : 8;
    // Marker 126 announces a 16-bit length and 127 a 64-bit one, both written big-endian. A length
    // of 300 gives the bytes 0x7E, 0x01, 0x2C.
    h += static_cast<char>(mask_bit | (bytes == 2 ? 126 : 127));
    for (int k = bytes - 1; k >= 0; --k) h += static_cast<char>((len >> (8 * k)) & 0xFF);
  }
  // The payload is not XORed with this key, since only the frame lengths matter to the outcomes
  // checked.
  if (masked) h += "\x11\x22\x33\x44";
  return h;
}

std::string frame(unsigned opcode, std::string_view payload, bool fin = true, bool masked = false,
                  LengthForm form = LengthForm::Shortest) {
  // The length comes from the payload, so header and body agree. Cases call header alone to
  // announce more bytes than follow.
  return header(opcode, payload.size(), fin, masked, form) + std::string(payload);
}

std::string upgraded(const std::vector<std::string>& frames) {
  std::string out(kUpgrade);
  for (const auto& f : frames) out += f;
  return out;
}

// Holds what a scan ends with: the error, the size and limit the scanner reports, and whether a
// Close arrived. kOpen and kClosed are the two outcomes without a refusal.
struct Outcome {
  boost::system::error_code error;
  std::uint64_t size = 0, limit = 0;
  bool close_arrived = false;
  bool operator==(const Outcome&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Outcome& o) {
  return os << "{error \"" << o.error.message() << "\", size " << o.size << ", limit " << o.limit
            << ", close_arrived " << o.close_arrived << "}";
}

// In every refusal case here, no Close is expected to have arrived.
Outcome refused(FrameScannerErrc e, std::uint64_t size, std::uint64_t limit) {
  return {make_error_code(e), size, limit, false};
}
constexpr Outcome kOpen{};
constexpr Outcome kClosed{{}, 0, 0, true};

// Feeds `bytes` in pieces cut at `cuts` (ascending offsets). The error is the first non-empty one
// a feed returned, which every later feed repeats.
Outcome scan(std::string_view bytes, const std::vector<std::size_t>& cuts, std::uint64_t max_frame,
             std::uint64_t max_message) {
  FrameScanner scanner(max_frame, max_message);
  Outcome out;
  std::size_t from = 0;
  auto feed = [&](std::size_t to) {
    // Each piece is a separate feed call, so a handshake line, frame header or length split
    // between calls must be carried over by the scanner.
    auto ec = scanner.feed(reinterpret_cast<const unsigned char*>(bytes.data()) + from, to - from);
    // After the first error, every later feed must return that same error.
    if (out.error) {
      EXPECT_EQ(ec, out.error) << "a refusal is not repeated at " << from;
    } else {
      out.error = ec;
    }
    from = to;
  };
  for (std::size_t cut : cuts) feed(cut);
  // The last piece runs from the final cut to the end; with no cuts, the whole stream is a single
  // feed.
  feed(bytes.size());
  out.size = scanner.size();
  out.limit = scanner.limit();
  out.close_arrived = scanner.close_arrived();
  return out;
}

struct Case {
  const char* name;
  std::string bytes;
  Outcome expected;
  // The defaults are 100 bytes per frame and 250 per message.
  std::uint64_t max_frame = 100, max_message = 250;
};

TEST(FrameScanner, OutcomeOfEachStreamWhateverTheReadsSplitItInto) {
  const std::string a100(100, 'a');
  // The limits are tested at and just past their values. A 100-byte frame passes and a header for
  // 101 is refused. Fragments of 100 + 100 + 50 reach 250 exactly and the next message starts from
  // zero, while three 100-byte fragments reach 300, above 250.
  const Case cases[] = {
      {"a text frame, no Close yet", upgraded({frame(kText, "hello")}), kOpen},
      {"a text frame, then a Close", upgraded({frame(kText, "hello"), frame(kClose, "\x03\xe8")}),
       kClosed},
      {"an empty text frame, then an empty Close", upgraded({frame(kText, ""), frame(kClose, "")}),
       kClosed},
      {"a Close whose payload is not all in", upgraded({header(kClose, 2) + "\x03"}), kOpen},
      {"a header line with a lone CR before the blank line",
       "HTTP/1.1 101 Switching Protocols\r\nX: a\rb\r\r\n\r\n" + frame(kClose, ""), kClosed},
      {"a frame at the frame limit", upgraded({frame(kBinary, a100), frame(kClose, "")}), kClosed},
      {"a frame header one byte above the frame limit", upgraded({header(kBinary, 101)}),
       refused(FrameScannerErrc::FrameTooLong, 101, 100)},
      {"a frame of the default limits' size plus one", upgraded({header(kBinary, (16u << 20) + 1)}),
       refused(FrameScannerErrc::FrameTooLong, 16777217, 16777216), 16u << 20, 64u << 20},
      {"fragments at the message limit, and the next message counted afresh",
       upgraded({frame(kText, a100, false), frame(kCont, a100, false),
                 frame(kCont, std::string(50, 'a')), frame(kText, a100), frame(kClose, "")}),
       kClosed},
      {"fragments beyond the message limit, a ping between them",
       upgraded({frame(kText, a100, false), frame(kPing, "between fragments"),
                 frame(kCont, a100, false), frame(kCont, a100)}),
       refused(FrameScannerErrc::MessageTooLong, 300, 250)},
      {"control frames count towards neither limit (Beast refuses long ones itself)",
       upgraded({frame(kPing, std::string(200, 'p')), frame(kClose, std::string(120, 'c'))}),
       kClosed},
      {"a 16-bit length", upgraded({frame(kText, std::string(300, ' ')), frame(kClose, "")}),
       kClosed, 1000, 1000},
      {"a 64-bit length", upgraded({frame(kBinary, std::string(70000, ' ')), frame(kClose, "")}),
       kClosed, 1 << 20, 1 << 20},
      {"a small length in the 16-bit and the 64-bit form",
       upgraded({frame(kText, "abc", true, false, LengthForm::Bits16),
                 frame(kText, "abc", true, false, LengthForm::Bits64), frame(kClose, "")}),
       kClosed},
      {"a 64-bit length above the limit in its high bytes",
       upgraded({header(kBinary, std::uint64_t{1} << 40)}),
       refused(FrameScannerErrc::FrameTooLong, std::uint64_t{1} << 40, 100)},
      {"masked frames, their keys skipped",
       upgraded({frame(kText, "hi", true, true), frame(kClose, "\x03\xe8", true, true)}), kClosed},
      {"a masked frame header above the frame limit", upgraded({header(kText, 101, true, true)}),
       refused(FrameScannerErrc::FrameTooLong, 101, 100)},
      {"bytes after a Close are not looked at",
       upgraded({frame(kClose, ""), header(kBinary, 1000)}), kClosed},
      {"bytes after a refusal are not looked at",
       upgraded({header(kBinary, 101), frame(kClose, "")}),
       refused(FrameScannerErrc::FrameTooLong, 101, 100)},
      {"another status than 101: the frames are left alone",
       "HTTP/1.1 401 Unauthorized\r\nContent-Length: 0\r\n\r\n" + header(kBinary, 1000) +
           frame(kClose, ""),
       kOpen},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(scan(c.bytes, {}, c.max_frame, c.max_message), c.expected) << "fed whole";
    // Every two-way split is tried, but only for streams under 2000 bytes, since each split
    // rescans the whole stream. ASSERT stops at the first failing cut.
    for (std::size_t cut = 1; cut < c.bytes.size() && c.bytes.size() < 2000; ++cut)
      ASSERT_EQ(scan(c.bytes, {cut}, c.max_frame, c.max_message), c.expected) << "cut at " << cut;
    std::vector<std::size_t> every_byte;
    for (std::size_t cut = 1; cut < c.bytes.size(); ++cut) every_byte.push_back(cut);
    // One byte per feed is the finest split, so every header and length byte arrives alone.
    EXPECT_EQ(scan(c.bytes, every_byte, c.max_frame, c.max_message), c.expected)
        << "one byte at a time";
  }
}

TEST(FrameScanner, RefusalsCarryTheirOwnCategory) {
  const auto frame_too_long = make_error_code(FrameScannerErrc::FrameTooLong);
  const auto message_too_long = make_error_code(FrameScannerErrc::MessageTooLong);
  // Categories are compared by address, since an error_code's category is identified by its
  // object.
  EXPECT_EQ(&frame_too_long.category(), &frame_scanner_category());
  EXPECT_STREQ(frame_scanner_category().name(), "vellumtide.upstream");
  EXPECT_EQ(frame_too_long.message(), "frame too long");
  EXPECT_EQ(message_too_long.message(), "message too long");
  EXPECT_NE(frame_too_long, message_too_long);
}

}  // namespace
}  // namespace vellumtide::translator
