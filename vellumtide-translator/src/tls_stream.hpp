// A TLS client stream straight on a connected TCP socket, for the upstream WebSocket connections.
//
// OpenSSL reads and writes the non-blocking socket itself, so a connection holds no buffer beyond
// OpenSSL's record buffers, which it gives back whenever they hold nothing unread. (The usual Asio
// SSL stream keeps four 17 KiB buffers per connection for its life.) Errors are those of the Asio
// SSL stream: the system's for socket failures, the SSL category for TLS failures, error::eof
// after the peer's close_notify and ssl::error::stream_truncated for a TCP end without one.
//
// Deadlines follow beast::tcp_stream: expires_at / expires_after cover the operations that run
// until the deadline passes; when it passes they fail with beast::error::timeout, as does every
// later one. At most one read and one write operation at a time, all on the stream's executor,
// whose context must be run by one thread: a wait for readiness follows an attempt that found the
// socket empty, and only on one thread can no readiness report fall between the two. Builds with
// assertions (no NDEBUG, as the sanitizer builds) check that every step runs on the thread of the
// first one.
#pragma once

#include <openssl/ssl.h>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/compose.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/error.hpp>
#include <cassert>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>

namespace vellumtide::translator {

// What an OpenSSL call needs before it can go on.
enum class TlsWant { Nothing, Read, Write };

// The OpenSSL side of a TlsStream: one SSL object on the socket's descriptor (which it does not
// own). Each call makes one attempt; TlsWant::Nothing means it finished, with `ec` its outcome.
class TlsSession {
 public:
  // Throws boost::system::system_error when OpenSSL cannot make the session.
  TlsSession(SSL_CTX* context, int fd);
  TlsSession(const TlsSession&) = delete;
  TlsSession& operator=(const TlsSession&) = delete;
  ~TlsSession();

  SSL* native_handle() const { return ssl_; }
  TlsWant handshake(boost::system::error_code& ec);
  TlsWant read(void* data, std::size_t size, std::size_t& n, boost::system::error_code& ec);
  TlsWant write(const void* data, std::size_t size, std::size_t& n, boost::system::error_code& ec);
  TlsWant shutdown(boost::system::error_code& ec);

  int last_errno = 0;  // of the last failed socket call, set by the BIO
  int fd = -1;

 private:
  TlsWant outcome(int ret, boost::system::error_code& ec);
  template <class Call>
  TlsWant transfer(std::size_t size, std::size_t& n, boost::system::error_code& ec, Call call);
  SSL* ssl_ = nullptr;
};

class TlsStream {
 public:
  using executor_type = boost::asio::any_io_executor;

  // `socket` is connected; `context` only has to live until the constructor returns.
  TlsStream(boost::asio::ip::tcp::socket socket, boost::asio::ssl::context& context);
  TlsStream(TlsStream&&) = default;
  ~TlsStream();

  executor_type get_executor() noexcept { return state_->socket.get_executor(); }
  SSL* native_handle() const { return state_->session.native_handle(); }

  void expires_at(std::chrono::steady_clock::time_point deadline);
  void expires_after(std::chrono::steady_clock::duration d) {
    expires_at(std::chrono::steady_clock::now() + d);
  }
  void expires_never();
  // Closes the socket; every operation after it fails.
  void close();

  // Marks the next read as one whose initiator cannot take its completion inside the initiating
  // call (an await), and opts the stream in to completing the reads chained on it there: a read
  // that the completion of this stream's previous read starts (Beast asks for one message in two
  // or three reads) and that finds its data already in completes at once, at most
  // kMaxInlineReads deep, instead of taking a trip through the event loop, each of which polls
  // the reactor. A stream that never calls this completes every read through the loop.
  void next_read_is_awaited() {
    state_->inline_reads = true;
    state_->awaited_read = true;
  }

  // Completes with (error_code).
  template <class Token>
  auto async_handshake(Token&& token) {
    return run<false, false>(
        [](TlsSession& s, boost::system::error_code& ec, std::size_t&) { return s.handshake(ec); },
        std::forward<Token>(token));
  }

  // Sends close_notify; completes with (error_code).
  template <class Token>
  auto async_shutdown(Token&& token) {
    return run<false, false>(
        [](TlsSession& s, boost::system::error_code& ec, std::size_t&) { return s.shutdown(ec); },
        std::forward<Token>(token));
  }

  template <class Buffers, class Token>
  auto async_read_some(const Buffers& buffers, Token&& token) {
    boost::asio::mutable_buffer b;
    for (auto it = boost::asio::buffer_sequence_begin(buffers);
         it != boost::asio::buffer_sequence_end(buffers) && b.size() == 0; ++it)
      b = *it;
    return run<true, true>([b](TlsSession& s, boost::system::error_code& ec,
                               std::size_t& n) { return s.read(b.data(), b.size(), n, ec); },
                           std::forward<Token>(token));
  }

  // Copies the buffers into one piece first, so that the few writes of a connection (the upgrade
  // request, pongs) go out as one record each rather than one per buffer.
  template <class Buffers, class Token>
  auto async_write_some(const Buffers& buffers, Token&& token) {
    std::string data;
    for (auto it = boost::asio::buffer_sequence_begin(buffers);
         it != boost::asio::buffer_sequence_end(buffers); ++it) {
      boost::asio::const_buffer b = *it;
      data.append(static_cast<const char*>(b.data()), b.size());
    }
    return run<true, false>(
        [data = std::move(data)](TlsSession& s, boost::system::error_code& ec, std::size_t& n) {
          return s.write(data.data(), data.size(), n, ec);
        },
        std::forward<Token>(token));
  }

 private:
  struct State {
    State(boost::asio::ip::tcp::socket s, SSL_CTX* context);
    boost::asio::ip::tcp::socket socket;
    boost::asio::steady_timer timer;
    TlsSession session;
    bool timed_out = false;
    // The deadline in force, and the one the timer is set to. A deadline that moves later (the
    // idle limit, renewed before every read) leaves the timer alone; a timer that fires before
    // the deadline in force is set again to it. So a busy connection costs no timer operation per
    // read.
    std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::time_point::max();
    std::optional<std::chrono::steady_clock::time_point> armed;
    std::uint64_t deadline_generation = 0;
    bool inline_reads = false;
    bool awaited_read = false;
    // The thread that ran the first step; every later step must run on it.
    std::thread::id thread;

    void assert_one_thread() {
#ifndef NDEBUG
      const std::thread::id self = std::this_thread::get_id();
      if (thread == std::thread::id()) thread = self;
      assert(thread == self && "TlsStream used from a second thread");
#endif
    }
  };

  static constexpr int kMaxInlineReads = 8;

  // Which stream's read completion runs on this thread, and how many reads completed inside their
  // initiating call are nested in it.
  struct ReadCompletion {
    static inline thread_local const State* running = nullptr;
    static inline thread_local int inline_depth = 0;
  };

  // While a read's completion runs: its stream as `running`, and the depth, restored on the way
  // out (a completion can start and complete another stream's work, which nests).
  class ReadCompletionScope {
   public:
    ReadCompletionScope(const State* state, bool inline_completion)
        : outer_(std::exchange(ReadCompletion::running, state)),
          depth_(std::exchange(ReadCompletion::inline_depth,
                               inline_completion ? ReadCompletion::inline_depth + 1 : 0)) {}
    ReadCompletionScope(const ReadCompletionScope&) = delete;
    ReadCompletionScope& operator=(const ReadCompletionScope&) = delete;
    ~ReadCompletionScope() {
      ReadCompletion::running = outer_;
      ReadCompletion::inline_depth = depth_;
    }

   private:
    const State* outer_;
    int depth_;
  };

  // One OpenSSL operation: tried at once and again whenever the socket is ready as it asked, then
  // completed; never from inside the initiating call, except a chained read (next_read_is_awaited).
  template <bool WithSize, bool IsRead, class Attempt>
  struct Op {
    Op(std::shared_ptr<State> state, Attempt a) : s(std::move(state)), attempt(std::move(a)) {}

    std::shared_ptr<State> s;
    Attempt attempt;
    enum class Phase { Start, Waiting, Done } phase = Phase::Start;
    boost::system::error_code result;
    std::size_t n = 0;

    template <class Self>
    void finish(Self& self) {
      if constexpr (WithSize)
        self.complete(result, n);
      else
        self.complete(result);
    }

    template <class Self>
    void operator()(Self& self, boost::system::error_code ec = {}) {
      s->assert_one_thread();
      if (phase == Phase::Done) return done(self, false);
      const bool initiating = phase == Phase::Start;
      // Only a read started inside the completion of this stream's read may complete inline.
      const bool may_inline =
          IsRead && initiating && s->inline_reads && !std::exchange(s->awaited_read, false) &&
          ReadCompletion::running == s.get() && ReadCompletion::inline_depth < kMaxInlineReads;
      TlsWant want = TlsWant::Nothing;
      if (s->timed_out)
        result = boost::beast::error::timeout;
      else if (!initiating && ec)
        result = ec;
      else if (!s->socket.is_open())
        result = boost::asio::error::bad_descriptor;
      else
        want = attempt(s->session, result, n);
      if (want != TlsWant::Nothing) {
        phase = Phase::Waiting;
        s->socket.async_wait(want == TlsWant::Read ? boost::asio::ip::tcp::socket::wait_read
                                                   : boost::asio::ip::tcp::socket::wait_write,
                             std::move(self));
        return;
      }
      phase = Phase::Done;
      if (initiating && !may_inline) return boost::asio::post(std::move(self));
      done(self, may_inline);
    }

    template <class Self>
    void done(Self& self, bool inline_completion) {
      if constexpr (IsRead) {
        // `s` may go with the completion; its address only names the stream.
        ReadCompletionScope scope(s.get(), inline_completion);
        finish(self);
      } else {
        finish(self);
      }
    }
  };

  template <bool WithSize, bool IsRead, class Attempt, class Token>
  auto run(Attempt attempt, Token&& token) {
    using Signature = std::conditional_t<WithSize, void(boost::system::error_code, std::size_t),
                                         void(boost::system::error_code)>;
    return boost::asio::async_compose<Token, Signature>(
        Op<WithSize, IsRead, Attempt>(state_, std::move(attempt)), token, state_->socket);
  }

  static void arm(const std::shared_ptr<State>& state, std::chrono::steady_clock::time_point at);

  std::shared_ptr<State> state_;
};

// How Beast closes the lowest layer when it gives up on a connection.
void beast_close_socket(TlsStream& stream);

}  // namespace vellumtide::translator
