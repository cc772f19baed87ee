/*
 * Turns a streaming URL into a connection target, checks that a host name is fit to be a TLS
 * server name, and resolves the target into TCP endpoints before the attempt's deadline.
 * parse_target runs first, valid_dns_name gates names, and resolve fills the endpoint list. Every
 * failure comes back as a one-line description, never as an exception.
 */
#include "upstream_connect.hpp"

#include <netdb.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/url/parse.hpp>
#include <memory>

#include "stream_error.hpp"
#include "vellumtide/core/io_error.hpp"

namespace vellumtide::translator {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;

namespace {

// Resolution runs apart from the connection so that the attempt's deadline can end the wait
// while the system resolver is still busy; its late result is then discarded.
struct Resolution {
  // The resolver and the timer run on the calling coroutine's executor, so the resolver's callback
  // and the wait never run at the same time.
  explicit Resolution(const asio::any_io_executor& ex) : resolver(ex), timer(ex) {}
  tcp::resolver resolver;
  asio::steady_timer timer;
  beast::error_code ec;
  tcp::resolver::results_type results;
  // Set only by the resolver's callback; it tells resolve whether the timer woke for the answer or
  // for the deadline.
  bool done = false;
};

}  // namespace

std::optional<std::string> parse_target(const std::string& url, Target& t) {
  auto parsed = boost::urls::parse_uri(url);
  if (!parsed) return "URL error: " + parsed.error().message();
  const auto& u = *parsed;
  t.type = u.host_type();
  t.host = u.host_address();
  if (t.host.empty()) return "URL error: empty host";
  std::string_view port = u.port();
  // A URL without a port falls back to "443".
  if (port.empty()) {
    t.port = "443";
  } else {
    // The bound is checked after each digit, so "65536" fails on its last digit long before the
    // value could overflow. Leading zeros drop out, so "0443" becomes "443".
    std::uint64_t value = 0;
    for (char c : port) {
      value = value * 10 + static_cast<unsigned>(c - '0');
      if (value > 65535) return "URL error: invalid port number";
    }
    t.port = std::to_string(value);
  }
  t.host_and_port = u.encoded_host_and_port();
  t.resource = u.encoded_target();
  if (t.resource.empty()) t.resource = "/";
  return std::nullopt;
}

// Hand-written on purpose: exactly the names this rule refuses fail with "TLS error: Invalid DNS
// name" before any network traffic, so a library's looser or stricter rule would change outcomes.
bool valid_dns_name(std::string_view name) {
  // The trailing dot is stripped before the length check, so "example.com." counts as 11 bytes,
  // and "a.." still ends in an empty label and fails.
  if (!name.empty() && name.back() == '.') name.remove_suffix(1);
  if (name.empty() || name.size() > 253) return false;
  std::size_t start = 0;
  bool last_all_digits = false;
  // After the last label, start becomes size() + 1 and the loop ends.
  while (start <= name.size()) {
    std::size_t end = name.find('.', start);
    if (end == std::string_view::npos) end = name.size();
    std::string_view label = name.substr(start, end - start);
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-')
      return false;
    last_all_digits = true;
    for (char c : label) {
      bool digit = c >= '0' && c <= '9';
      bool ok = digit || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-' || c == '_';
      if (!ok) return false;
      if (!digit) last_all_digits = false;
    }
    start = end + 1;
  }
  return !last_all_digits;
}

asio::awaitable<std::optional<std::string>> resolve(const Target& t,
                                                    std::chrono::steady_clock::time_point deadline,
                                                    const StreamOptions& options,
                                                    std::vector<tcp::endpoint>& endpoints) {
  // IP literals skip the resolver. parse_target already kept the port at or below 65535, so it
  // fits in an unsigned short.
  if (t.type == boost::urls::host_type::ipv4 || t.type == boost::urls::host_type::ipv6) {
    boost::system::error_code ec;
    auto address = asio::ip::make_address(t.host, ec);
    if (ec) co_return "URL error: invalid IP address";
    endpoints.emplace_back(address, static_cast<unsigned short>(std::stoul(t.port)));
    co_return std::nullopt;
  }
  auto ex = co_await asio::this_coro::executor;
  // The callback holds its own reference, so the resolver and the timer outlive this coroutine
  // when it returns at the deadline.
  auto r = std::make_shared<Resolution>(ex);
  r->resolver.async_resolve(t.host, t.port,
                            [r](const beast::error_code& ec, tcp::resolver::results_type results) {
                              r->ec = ec;
                              r->results = std::move(results);
                              r->done = true;
                              // Wakes the wait below at once, with done already true.
                              r->timer.cancel();
                            });
  r->timer.expires_at(deadline);
  auto [wait_ec] = co_await r->timer.async_wait(asio::as_tuple(asio::use_awaitable));
  // If done is still false, either the deadline passed (wait_ec clear) or the wait was cancelled
  // from outside (wait_ec set).
  if (!r->done) {
    r->resolver.cancel();
    if (wait_ec) co_return "IO error: " + core::io_error_text(wait_ec);
    co_return describe_stream_error(beast::error::timeout, StreamPhase::Connecting, options,
                                    nullptr);
  }
  if (r->ec) co_return resolve_error_text(r->ec);
  for (const auto& entry : r->results) endpoints.push_back(entry.endpoint());
  if (endpoints.empty()) co_return "IO error: could not resolve to any address";
  co_return std::nullopt;
}

std::string resolve_error_text(const boost::system::error_code& ec) {
  int eai = 0;
  // Known resolver errors are mapped back to getaddrinfo codes so the reason reads as
  // gai_strerror's text. Any other error uses io_error_text.
  if (ec == asio::error::host_not_found)
    eai = EAI_NONAME;
  else if (ec == asio::error::host_not_found_try_again)
    eai = EAI_AGAIN;
  else if (ec == asio::error::no_recovery)
    eai = EAI_FAIL;
  else if (ec == asio::error::no_data)
    eai = EAI_NODATA;
  std::string reason = eai ? gai_strerror(eai) : core::io_error_text(ec);
  return "IO error: failed to lookup address information: " + reason;
}

std::string join_errors(const std::vector<std::string>& errors) {
  // {"a", "b"} gives "[a, b]", and an empty list gives "[]".
  std::string out = "[";
  for (std::size_t i = 0; i < errors.size(); ++i) {
    if (i) out += ", ";
    out += errors[i];
  }
  out += "]";
  return out;
}

}  // namespace vellumtide::translator
