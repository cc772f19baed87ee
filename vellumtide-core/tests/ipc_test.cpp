/*
 * Tests the frame writer: write_frame sends a 4-byte length, low byte first, then the payload, and
 * FrameBatch gathers many frames for write_frames. FakeWriter stands in for a stream; it can cap
 * the bytes taken per write and fail from a chosen write on. run drives one write coroutine on an
 * io_context and returns its error_code. The cases cover the wire layout, the MAX_FRAME_BYTES
 * limit, short and zero writes, failures partway, a real Unix socket pair, and a batch that grows
 * after a partial write.
 */
#include "vellumtide/core/ipc.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/local/connect_pair.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "vellumtide/core/io_error.hpp"

namespace vellumtide::core {
namespace {

namespace asio = boost::asio;
using boost::system::error_code;

// An in-memory AsyncWriteStream: takes at most `max_per_write` bytes per write, and from write
// number `fail_at` on (counted from 0) completes with `error` instead.
class FakeWriter {
 public:
  using executor_type = asio::any_io_executor;

  explicit FakeWriter(asio::io_context& io) : executor_(io.get_executor()) {}

  executor_type get_executor() const { return executor_; }

  template <class ConstBuffers, class Token>
  auto async_write_some(const ConstBuffers& buffers, Token&& token) {
    // The bytes are taken at once, but completion is posted to the executor, so the handler never
    // runs inside the initiating call.
    return asio::async_initiate<Token, void(error_code, std::size_t)>(
        [this](auto handler, const ConstBuffers& buffers) {
          error_code ec;
          std::size_t n = 0;
          // writes counts every call, failing ones included, so fail_at = 1 lets the first write
          // succeed and fails the second.
          if (writes++ >= fail_at) {
            ec = error;
          } else {
            // Copies from successive buffers until max_per_write bytes are taken. A cap of 0 takes
            // nothing and completes with n = 0 and no error.
            for (auto it = asio::buffer_sequence_begin(buffers);
                 it != asio::buffer_sequence_end(buffers) && n < max_per_write; ++it) {
              const auto* p = static_cast<const char*>(asio::const_buffer(*it).data());
              const std::size_t take = std::min(asio::const_buffer(*it).size(), max_per_write - n);
              bytes.append(p, take);
              n += take;
            }
          }
          asio::post(executor_, [handler = std::move(handler), ec, n]() mutable {
            std::move(handler)(ec, n);
          });
        },
        token, buffers);
  }

  // SIZE_MAX means no cap; for fail_at it means no failure.
  std::size_t max_per_write = SIZE_MAX;
  std::size_t fail_at = SIZE_MAX;
  error_code error = make_error_code(boost::system::errc::broken_pipe);
  std::size_t writes = 0;
  // Every byte accepted so far, in order.
  std::string bytes;

 private:
  executor_type executor_;
};

// Runs one write (write_frame or write_frames) to completion and gives its outcome.
error_code run(asio::io_context& io, asio::awaitable<error_code> write) {
  // Stays empty if the coroutine never completes, which the EXPECT_TRUE below reports.
  std::optional<error_code> result;
  // An exception from the coroutine is rethrown out of io.run, so it fails the test rather than
  // showing up as a code.
  asio::co_spawn(io, std::move(write), [&](std::exception_ptr e, error_code ec) {
    if (e) std::rethrow_exception(e);
    result = ec;
  });
  io.run();
  // Lets the same io_context run again after run has returned for lack of work.
  io.restart();
  EXPECT_TRUE(result.has_value());
  return result.value_or(error_code{});
}

template <class Stream>
error_code run_write(asio::io_context& io, Stream& stream, std::string_view payload) {
  return run(io, write_frame(stream, payload));
}

// Low byte first: 300 (0x12C) gives 0x2C, 0x01, 0, 0.
std::string length_bytes(std::uint32_t n) {
  return {static_cast<char>(n), static_cast<char>(n >> 8), static_cast<char>(n >> 16),
          static_cast<char>(n >> 24)};
}

TEST(Ipc, FrameLayout) {
  struct Case {
    const char* name;
    std::string payload;
    std::string wire;
  } cases[] = {
      {"empty object", "{}", std::string("\x02\x00\x00\x00{}", 6)},
      {"empty payload", "", std::string(4, '\0')},
      {"largest payload", std::string(MAX_FRAME_BYTES, 'x'),
       std::string("\x00\x00\x10\x00", 4) + std::string(MAX_FRAME_BYTES, 'x')},
      {"length beyond one byte", std::string(300, 'y'), length_bytes(300) + std::string(300, 'y')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context io;
    FakeWriter writer(io);
    // An error_code converts to false on success, so EXPECT_FALSE checks that the write succeeded.
    EXPECT_FALSE(run_write(io, writer, c.payload));
    EXPECT_EQ(writer.bytes, c.wire);
    // Length and payload go out as separate writes; an empty payload needs none.
    EXPECT_EQ(writer.writes, c.payload.empty() ? 1u : 2u);
  }
}

// One byte past the limit fails before any write. The error equals FrameError::too_large and also
// invalid_argument, and nothing reaches the writer.
TEST(Ipc, OversizedPayloadWritesNothing) {
  asio::io_context io;
  FakeWriter writer(io);
  const std::string payload(MAX_FRAME_BYTES + 1, 'x');
  const error_code ec = run_write(io, writer, payload);
  EXPECT_EQ(ec, FrameError::too_large);
  EXPECT_EQ(ec.message(), "frame exceeds MAX_FRAME_BYTES");
  EXPECT_EQ(io_error_text(ec), "frame exceeds MAX_FRAME_BYTES");
  EXPECT_EQ(ec, boost::system::errc::invalid_argument);  // invalid data
  EXPECT_EQ(writer.writes, 0u);
  EXPECT_TRUE(writer.bytes.empty());
}

TEST(Ipc, OneBytePerWrite) {
  asio::io_context io;
  FakeWriter writer(io);
  writer.max_per_write = 1;
  EXPECT_FALSE(run_write(io, writer, "{\"a\":1}"));
  EXPECT_EQ(writer.bytes, length_bytes(7) + "{\"a\":1}");
  // 4 length bytes and 7 payload bytes, each taken alone, make 11 calls, so write_frame keeps
  // writing until both parts are complete.
  EXPECT_EQ(writer.writes, 11u);
}

TEST(Ipc, WriteTakingNothingFails) {
  asio::io_context io;
  FakeWriter writer(io);
  // A write that takes nothing without an error must end in write_zero after one call instead of
  // being retried.
  writer.max_per_write = 0;
  const error_code ec = run_write(io, writer, "{}");
  EXPECT_EQ(ec, FrameError::write_zero);
  EXPECT_EQ(ec.message(), "write zero");
  EXPECT_EQ(writer.writes, 1u);
}

TEST(Ipc, WriterErrorAfterTheLength) {
  asio::io_context io;
  FakeWriter writer(io);
  // The first call carries the length and the second fails, so the socket's own broken_pipe comes
  // back unchanged.
  writer.fail_at = 1;
  const error_code ec = run_write(io, writer, "{}");
  EXPECT_EQ(ec, boost::system::errc::broken_pipe);
  EXPECT_EQ(io_error_text(ec), "Broken pipe (os error 32)");
  EXPECT_EQ(writer.bytes, length_bytes(2));  // the length stays written
}

// Three frames go through a connected socket pair. Closing the writer lets read run to EOF, and
// the stream is then split by its length prefixes. pos ending exactly at the stream's size shows
// there are no stray bytes.
TEST(Ipc, FramesOnAUnixSocketSplitByTheirLengths) {
  asio::io_context io;
  asio::local::stream_protocol::socket writer(io), reader(io);
  asio::local::connect_pair(writer, reader);
  const std::vector<std::string> payloads = {R"({"n":1})", "", R"({"text":"h\u00e9"})"};
  for (const auto& p : payloads) EXPECT_FALSE(run_write(io, writer, p));
  writer.close();

  std::string stream;
  error_code ec;
  asio::read(reader, asio::dynamic_buffer(stream), ec);
  EXPECT_EQ(ec, asio::error::eof);

  std::vector<std::string> read;
  std::size_t pos = 0;
  while (pos + 4 <= stream.size()) {
    const auto* b = reinterpret_cast<const unsigned char*>(stream.data() + pos);
    // b[3] is widened before the shift by 24, so a high byte of 0x80 or more doesn't shift into an
    // int's sign bit.
    const std::uint32_t n = b[0] | b[1] << 8 | b[2] << 16 | static_cast<std::uint32_t>(b[3]) << 24;
    read.push_back(stream.substr(pos + 4, n));
    pos += 4 + n;
  }
  EXPECT_EQ(pos, stream.size());
  EXPECT_EQ(read, payloads);
}

// The expected wire for a batch: each payload behind its own length.
std::string wire_of(const std::vector<std::string>& payloads) {
  std::string wire;
  for (const auto& p : payloads) wire += length_bytes(static_cast<std::uint32_t>(p.size())) + p;
  return wire;
}

error_code run_batch(asio::io_context& io, FakeWriter& writer, FrameBatch& batch) {
  return run(io, write_frames(writer, batch));
}

TEST(Ipc, BatchGoesOutAsTheSameFramesInOrder) {
  const std::vector<std::string> payloads = {"{}", "", std::string(300, 'y'), R"({"n":4})"};
  // Caps of none, 1, 3 and 7 bytes split writes across buffer and frame boundaries. Only with no
  // cap must everything go out in one gathered write.
  for (const std::size_t per_write : {SIZE_MAX, std::size_t{1}, std::size_t{3}, std::size_t{7}}) {
    SCOPED_TRACE(per_write);
    asio::io_context io;
    FakeWriter writer(io);
    writer.max_per_write = per_write;
    FrameBatch batch;
    for (const auto& p : payloads) ASSERT_TRUE(batch.add(p));
    // The oversized payload is refused and the batch is left as it was, as frames() shows.
    EXPECT_FALSE(batch.add(std::string(MAX_FRAME_BYTES + 1, 'o')));
    EXPECT_EQ(batch.frames(), payloads.size());
    // Seven buffers: the empty payload adds only its length.
    EXPECT_EQ(batch.unwritten().size(), 7u);
    EXPECT_FALSE(run_batch(io, writer, batch));
    EXPECT_EQ(writer.bytes, wire_of(payloads));
    EXPECT_TRUE(batch.done());
    if (per_write == SIZE_MAX) {
      EXPECT_EQ(writer.writes, 1u) << "one gathered write";
    }
  }
}

TEST(Ipc, BatchGrowingAfterAPartialWriteSkipsWhatWasWritten) {
  std::vector<std::string> payloads = {"abc"};
  payloads.reserve(101);  // the batch holds views of these strings
  FrameBatch batch;
  ASSERT_TRUE(batch.add(payloads[0]));
  (void)batch.unwritten();
  // Adding frames after this must not resend these 5 bytes, so the output is the whole wire minus
  // its first 5 bytes.
  batch.consume(5);  // the length and one payload byte
  // Enough frames that the length storage moves.
  for (int i = 0; i < 100; ++i) payloads.push_back("p" + std::to_string(i));
  for (std::size_t i = 1; i < payloads.size(); ++i) ASSERT_TRUE(batch.add(payloads[i]));
  asio::io_context io;
  FakeWriter writer(io);
  EXPECT_FALSE(run_batch(io, writer, batch));
  EXPECT_EQ(writer.bytes, wire_of(payloads).substr(5));
}

TEST(Ipc, BatchWriteFailures) {
  {
    asio::io_context io;
    FakeWriter writer(io);
    writer.max_per_write = 0;
    FrameBatch batch;
    ASSERT_TRUE(batch.add("{}"));
    EXPECT_EQ(run_batch(io, writer, batch), FrameError::write_zero);
  }
  {
    asio::io_context io;
    FakeWriter writer(io);
    // A cap of 6 takes the whole first frame (4 + 2 bytes) in write 0. Write 1 fails, so the batch
    // is left unfinished.
    writer.max_per_write = 6;
    writer.fail_at = 1;
    FrameBatch batch;
    ASSERT_TRUE(batch.add("{}"));
    ASSERT_TRUE(batch.add("{}"));
    EXPECT_EQ(run_batch(io, writer, batch), boost::system::errc::broken_pipe);
    EXPECT_EQ(writer.bytes, wire_of({"{}"}));  // what was accepted stays written
    EXPECT_FALSE(batch.done());
  }
}

}  // namespace
}  // namespace vellumtide::core
