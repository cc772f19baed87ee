// The connect side of an upstream connection without a network: the target read from the URL,
// the TLS server-name rule, the resolver's and the certificate loader's texts.
#include "upstream_connect.hpp"

#include <gtest/gtest.h>
#include <netdb.h>

#include <boost/asio/error.hpp>
#include <string>
#include <string_view>

namespace vellumtide::translator {
namespace {

TEST(ValidDnsName, AcceptsLabelsOfLettersDigitsHyphensAndUnderscoresOnly) {
  // name253 is 63+1+63+1+63+1+61 = 253 characters. A trailing dot is accepted on top of that, but
  // one more letter makes 254 and is refused.
  const std::string label63(63, 'a');
  const std::string name253 = label63 + "." + label63 + "." + label63 + "." + std::string(61, 'b');
  // A label may start with a digit, and the top label may mix letters and digits, but an all-digit
  // top label is refused, so a dotted IPv4 address is not a name. Empty labels, a hyphen at either
  // end of a label, and bytes outside the ASCII set all fail.
  const std::pair<std::string, bool> cases[] = {
      {"social.example", true},
      {"social.example.", true},
      {"localhost", true},
      {"a", true},
      {"xn--bcher-kva.example", true},
      {"_dmarc.example", true},
      {"mid-dle.example", true},
      {"UPPER.Example", true},
      {"1.example", true},
      {"example.1a", true},
      {label63 + ".example", true},
      {name253, true},
      {name253 + ".", true},
      {"", false},
      {".", false},
      {"..", false},
      {"social..example", false},
      {".social.example", false},
      {"social.example..", false},
      {std::string(64, 'a') + ".example", false},
      {name253 + "b", false},
      {"-lead.example", false},
      {"under-.example", false},
      {"bad!name.example", false},
      {"sp ace.example", false},
      {"caf\xc3\xa9.example", false},
      {"example.123", false},
      {"1.2.3.4", false},
  };
  for (const auto& [name, valid] : cases) {
    SCOPED_TRACE(name);
    EXPECT_EQ(valid_dns_name(name), valid);
  }
}

TEST(ParseTarget, ReadsHostPortHostHeaderAndResource) {
  Target t;
  // Without a port, wss gives 443 and the Host value is the bare host. The resource keeps the path
  // and query as written.
  ASSERT_EQ(parse_target("wss://social.example/api/v1/streaming?stream=public&access_token=", t),
            std::nullopt);
  EXPECT_EQ(t.host, "social.example");
  EXPECT_EQ(t.type, boost::urls::host_type::name);
  EXPECT_EQ(t.port, "443");
  EXPECT_EQ(t.host_and_port, "social.example");
  EXPECT_EQ(t.resource, "/api/v1/streaming?stream=public&access_token=");

  // The brackets are stripped from the IPv6 host, and the port loses its leading zero for
  // connecting. The Host value keeps both as written, and an empty path becomes "/".
  ASSERT_EQ(parse_target("wss://[::1]:08443", t), std::nullopt);
  EXPECT_EQ(t.host, "::1");
  EXPECT_EQ(t.type, boost::urls::host_type::ipv6);
  EXPECT_EQ(t.port, "8443");
  EXPECT_EQ(t.host_and_port, "[::1]:08443");
  EXPECT_EQ(t.resource, "/");

  // 65536 is one past the largest port. For a space in the host, any URL error is accepted; only
  // its prefix is checked.
  EXPECT_EQ(parse_target("wss://social.example:65536/", t), "URL error: invalid port number");
  EXPECT_EQ(parse_target("wss:///api", t), "URL error: empty host");
  EXPECT_EQ(parse_target("wss://exa mple/", t).value_or("").rfind("URL error: ", 0), 0u);
}

TEST(UpstreamConnectTexts, ResolverFailuresAndCertificateErrors) {
  // Each resolver error maps to the getaddrinfo text of the matching EAI code, behind a fixed
  // prefix.
  EXPECT_EQ(
      resolve_error_text(boost::asio::error::host_not_found),
      std::string("IO error: failed to lookup address information: ") + gai_strerror(EAI_NONAME));
  EXPECT_EQ(
      resolve_error_text(boost::asio::error::host_not_found_try_again),
      std::string("IO error: failed to lookup address information: ") + gai_strerror(EAI_AGAIN));
  // An empty list prints as "[]"; otherwise the entries are joined by ", " inside brackets.
  EXPECT_EQ(join_errors({}), "[]");
  EXPECT_EQ(join_errors({"a: no such file", "b: bad PEM"}), "[a: no such file, b: bad PEM]");
}

}  // namespace
}  // namespace vellumtide::translator
