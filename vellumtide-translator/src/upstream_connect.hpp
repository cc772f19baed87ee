// Where an upstream connection goes, up to the addresses to try: the target read from the
// streaming URL, the rule for names a TLS server name may hold, and name resolution under the
// attempt's deadline. Failures are the connection's one-line descriptions, as stream_once returns
// them.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>
#include <boost/url/host_type.hpp>
#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "upstream_stream.hpp"

namespace vellumtide::translator {

// Where the URL points.
struct Target {
  std::string host;  // name or address, without brackets
  boost::urls::host_type type;
  std::string port;           // "443" when the URL names none
  std::string host_and_port;  // the Host header, as written in the URL
  std::string resource;       // path and query
};

// Reads `url` into `t`; nullopt on success, else "URL error: ...".
[[nodiscard]] std::optional<std::string> parse_target(const std::string& url, Target& t);

// A name that a TLS server name may hold: dot-separated labels of letters, digits, '-' and '_',
// 1 to 63 bytes each, no label beginning or ending with '-', 253 bytes at most, and not all
// digits in the last label (that would be a malformed address). One trailing dot is allowed.
bool valid_dns_name(std::string_view name);

// The addresses of `t`: an IP address as it stands, a name through the system resolver. Gives up
// at `deadline` (the description names `options.connect_timeout`); the resolver's late answer is
// then discarded. Returns nullopt with `endpoints` filled, else the failure's description.
boost::asio::awaitable<std::optional<std::string>> resolve(
    const Target& t, std::chrono::steady_clock::time_point deadline, const StreamOptions& options,
    std::vector<boost::asio::ip::tcp::endpoint>& endpoints);

// "IO error: failed to lookup address information: " and the resolver's reason.
std::string resolve_error_text(const boost::system::error_code& ec);

// "[a, b]": the certificate loading failures as the descriptions and warnings list them.
std::string join_errors(const std::vector<std::string>& errors);

}  // namespace vellumtide::translator
