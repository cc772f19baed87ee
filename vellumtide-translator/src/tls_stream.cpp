/*
 * Runs OpenSSL straight on the stream's non-blocking socket through a custom BIO whose callbacks
 * find their TlsSession through the BIO's data pointer. TlsSession makes one OpenSSL attempt per
 * call and maps SSL_get_error, the queued OpenSSL error and the BIO's recorded errno to a TlsWant
 * and an Asio-style error code. TlsStream's composed Op retries after socket readiness waits. The
 * deadline timer shares State with its handler, and a generation counter makes stale timer
 * completions do nothing.
 */
#include "tls_stream.hpp"

#include <openssl/err.h>
#include <sys/socket.h>

#include <boost/asio/error.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/system/system_error.hpp>
#include <cerrno>

namespace vellumtide::translator {

namespace {

// The socket as OpenSSL's transport: send with MSG_NOSIGNAL (a peer that has gone must give an
// error, not a signal), and a would-block result turned into a retry flag.
TlsSession* session_of(BIO* bio) { return static_cast<TlsSession*>(BIO_get_data(bio)); }

// Keeps errno for outcome's SSL_ERROR_SYSCALL mapping. Only EAGAIN, EWOULDBLOCK and EINTR set a
// retry flag, which makes SSL_get_error report WANT_READ or WANT_WRITE; any other errno is a plain
// failure.
int retry_or_fail(BIO* bio, bool reading) {
  TlsSession* s = session_of(bio);
  s->last_errno = errno;
  if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) {
    if (reading)
      BIO_set_retry_read(bio);
    else
      BIO_set_retry_write(bio);
  }
  return -1;
}

int bio_write(BIO* bio, const char* data, int size) {
  BIO_clear_retry_flags(bio);
  ssize_t n = ::send(session_of(bio)->fd, data, static_cast<std::size_t>(size), MSG_NOSIGNAL);
  return n >= 0 ? static_cast<int>(n) : retry_or_fail(bio, false);
}

int bio_read(BIO* bio, char* data, int size) {
  BIO_clear_retry_flags(bio);
  ssize_t n = ::recv(session_of(bio)->fd, data, static_cast<std::size_t>(size), 0);
  // A recv of 0 (the peer ended the TCP stream) goes back as 0 with no retry flag, so OpenSSL sees
  // the end of the transport.
  return n >= 0 ? static_cast<int>(n) : retry_or_fail(bio, true);
}

// Only flush reports success; every other control command answers 0.
long bio_ctrl(BIO*, int cmd, long, void*) { return cmd == BIO_CTRL_FLUSH ? 1 : 0; }

int bio_puts(BIO* bio, const char* text) {
  return bio_write(bio, text, static_cast<int>(std::char_traits<char>::length(text)));
}

BIO_METHOD* socket_method() {
  // Built once per process; if BIO_meth_new fails the method stays null and every session
  // constructor throws.
  static BIO_METHOD* method = [] {
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "vellumtide socket");
    if (m) {
      BIO_meth_set_write(m, bio_write);
      BIO_meth_set_read(m, bio_read);
      BIO_meth_set_puts(m, bio_puts);
      BIO_meth_set_ctrl(m, bio_ctrl);
    }
    return m;
  }();
  return method;
}

[[noreturn]] void throw_ssl(const char* what) {
  // Takes the earliest queued OpenSSL error, 0 when none is queued.
  boost::system::error_code ec(static_cast<int>(ERR_get_error()),
                               boost::asio::error::get_ssl_category());
  throw boost::system::system_error(ec, what);
}

}  // namespace

TlsSession::TlsSession(SSL_CTX* context, int socket_fd) : fd(socket_fd) {
  ssl_ = SSL_new(context);
  if (!ssl_) throw_ssl("SSL_new");
  BIO* bio = socket_method() ? BIO_new(socket_method()) : nullptr;
  if (!bio) {
    // The constructor is throwing, so the destructor will not run and the SSL object must be freed
    // here.
    SSL_free(ssl_);
    throw_ssl("BIO_new");
  }
  // The BIO points at this session, which is why the type cannot be copied and TlsStream keeps it
  // in a heap State.
  BIO_set_data(bio, this);
  BIO_set_init(bio, 1);
  // One BIO serves both directions; SSL_set_bio hands it to the SSL object, and SSL_free in the
  // destructor releases it.
  SSL_set_bio(ssl_, bio, bio);
  // Writes may finish in part (the caller keeps the rest), and a retried write may come from a
  // buffer that has moved; the record buffers go back to the heap whenever they are empty.
  SSL_set_mode(ssl_, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER |
                         SSL_MODE_RELEASE_BUFFERS);
  // Take what the socket holds in one call rather than a record header and a body apart.
  SSL_set_read_ahead(ssl_, 1);
  SSL_set_connect_state(ssl_);
}

TlsSession::~TlsSession() { SSL_free(ssl_); }

TlsWant TlsSession::outcome(int ret, boost::system::error_code& ec) {
  const int error = SSL_get_error(ssl_, ret);
  // Popped before the switch so each case can classify the failure by it.
  const unsigned long queued = ERR_get_error();  // the first one, as the Asio SSL stream reports
  ec = {};
  switch (error) {
    case SSL_ERROR_NONE:
      return TlsWant::Nothing;
    case SSL_ERROR_WANT_READ:
      return TlsWant::Read;
    case SSL_ERROR_WANT_WRITE:
      return TlsWant::Write;
    case SSL_ERROR_ZERO_RETURN:
      ec = boost::asio::error::eof;
      return TlsWant::Nothing;
    case SSL_ERROR_SYSCALL:
      // A queued TLS error wins, then the socket's errno; with neither, the transport ended
      // without close_notify, reported as stream_truncated.
      if (queued)
        ec = {static_cast<int>(queued), boost::asio::error::get_ssl_category()};
      else if (last_errno)
        ec = {last_errno, boost::system::system_category()};
      else
        ec = boost::asio::ssl::error::stream_truncated;
      return TlsWant::Nothing;
    case SSL_ERROR_SSL:
      // Newer OpenSSL reports the same truncated end as SSL_ERROR_SSL with this reason; both map
      // to stream_truncated.
      if (ERR_GET_REASON(queued) == SSL_R_UNEXPECTED_EOF_WHILE_READING)
        ec = boost::asio::ssl::error::stream_truncated;
      else if (queued == 0 && last_errno)
        ec = {last_errno, boost::system::system_category()};
      else
        ec = {static_cast<int>(queued), boost::asio::error::get_ssl_category()};
      return TlsWant::Nothing;
    default:
      ec = boost::asio::ssl::error::unexpected_result;
      return TlsWant::Nothing;
  }
}

TlsWant TlsSession::handshake(boost::system::error_code& ec) {
  // Clears the error queue and the saved errno, so outcome sees only what this attempt produced.
  ERR_clear_error();
  last_errno = 0;
  return outcome(SSL_connect(ssl_), ec);
}

// One SSL_read_ex or SSL_write_ex of `size` bytes; `n` is what it moved, 0 unless it finished.
template <class Call>
TlsWant TlsSession::transfer(std::size_t size, std::size_t& n, boost::system::error_code& ec,
                             Call call) {
  n = 0;
  // A zero-byte request finishes at once without calling OpenSSL.
  if (size == 0) {
    ec = {};
    return TlsWant::Nothing;
  }
  ERR_clear_error();
  last_errno = 0;
  const TlsWant want = outcome(call(&n), ec);
  // `n` counts only on a finished, error-free transfer.
  if (want != TlsWant::Nothing || ec) n = 0;
  return want;
}

TlsWant TlsSession::read(void* data, std::size_t size, std::size_t& n,
                         boost::system::error_code& ec) {
  return transfer(size, n, ec,
                  [&](std::size_t* moved) { return SSL_read_ex(ssl_, data, size, moved); });
}

TlsWant TlsSession::write(const void* data, std::size_t size, std::size_t& n,
                          boost::system::error_code& ec) {
  return transfer(size, n, ec,
                  [&](std::size_t* moved) { return SSL_write_ex(ssl_, data, size, moved); });
}

TlsWant TlsSession::shutdown(boost::system::error_code& ec) {
  ERR_clear_error();
  last_errno = 0;
  const int ret = SSL_shutdown(ssl_);
  // A return of 0 is treated as done: only our close_notify is sent.
  if (ret >= 0) {  // 1: both close_notify done; 0: ours is sent, the peer's is not awaited
    ec = {};
    return TlsWant::Nothing;
  }
  return outcome(ret, ec);
}

TlsStream::State::State(boost::asio::ip::tcp::socket s, SSL_CTX* context)
    : socket(std::move(s)), timer(socket.get_executor()), session(context, socket.native_handle()) {
  // Non-blocking, so the BIO's send and recv give EAGAIN instead of blocking the thread.
  socket.non_blocking(true);
}

TlsStream::TlsStream(boost::asio::ip::tcp::socket socket, boost::asio::ssl::context& context)
    : state_(std::make_shared<State>(std::move(socket), context.native_handle())) {}

TlsStream::~TlsStream() {
  // A moved-from stream has a null state and closes nothing.
  if (state_) close();
}

void TlsStream::arm(const std::shared_ptr<State>& state, std::chrono::steady_clock::time_point at) {
  // The new generation makes every earlier wait's handler a no-op.
  const std::uint64_t generation = ++state->deadline_generation;
  state->armed = at;
  state->timer.expires_at(at);
  // The handler holds the state, so it may run after the stream is gone.
  state->timer.async_wait([s = state, generation](const boost::system::error_code& ec) {
    s->assert_one_thread();
    if (ec || generation != s->deadline_generation) return;
    s->armed.reset();
    // expires_never after arming: the firing timer does nothing.
    if (s->deadline == std::chrono::steady_clock::time_point::max()) return;
    // Deadline moved later: re-arm at it. Example: armed for 30s, renewed to 45s; at 30s now <
    // 45s, so the timer is set for 45s.
    if (std::chrono::steady_clock::now() < s->deadline) return arm(s, s->deadline);
    s->timed_out = true;
    boost::system::error_code ignored;
    // Cancels pending readiness waits; their Op sees timed_out first and reports
    // beast::error::timeout.
    s->socket.cancel(ignored);
  });
}

void TlsStream::expires_at(std::chrono::steady_clock::time_point deadline) {
  state_->assert_one_thread();
  state_->deadline = deadline;
  // Re-arms only when nothing is armed or the new deadline is earlier than the armed one.
  if (!state_->armed || deadline < *state_->armed) arm(state_, deadline);
}

void TlsStream::expires_never() { state_->deadline = std::chrono::steady_clock::time_point::max(); }

void TlsStream::close() {
  // Bumping the generation makes any pending timer handler return; the closed socket makes later
  // Ops fail with bad_descriptor.
  ++state_->deadline_generation;
  state_->armed.reset();
  state_->timer.cancel();
  boost::system::error_code ignored;
  state_->socket.close(ignored);
}

void beast_close_socket(TlsStream& stream) { stream.close(); }

}  // namespace vellumtide::translator
