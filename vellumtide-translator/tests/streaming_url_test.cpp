// The query-value encoder and the streaming URL built with it.
#include "streaming_url.hpp"

#include <gtest/gtest.h>

#include <string_view>
#include <utility>

namespace vellumtide::translator {
namespace {

TEST(EncodeQueryValue, KeepsTheUnreservedSetAndTheColonAndEscapesEveryOtherByte) {
  // The kept set is ALPHA, DIGIT, '-', '.', '_', '~' and ':'. Every other byte becomes '%' and two
  // upper-case hex digits, including '+', '/', '=', NUL and each byte of a UTF-8 sequence.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"", ""},
      {"109876543210987654", "109876543210987654"},
      {"public", "public"},
      {"public:local", "public:local"},
      {"user", "user"},
      {"AZaz09-._~:", "AZaz09-._~:"},
      {" ", "%20"},
      {"+", "%2B"},
      {"%", "%25"},
      {"/", "%2F"},
      {"&", "%26"},
      {"=", "%3D"},
      {"?#@", "%3F%23%40"},
      {"\n", "%0A"},
      {std::string_view("\0", 1), "%00"},
      {"\xff", "%FF"},
      {"\xc3\xa9", "%C3%A9"},
      {"!*'(),;", "%21%2A%27%28%29%2C%3B"},
      {"tok+en/x=", "tok%2Ben%2Fx%3D"},
  };
  for (const auto& [in, out] : cases) {
    SCOPED_TRACE(in);
    EXPECT_EQ(encode_query_value(in), out);
  }
}

TEST(StreamingUrl, InsertsTheHostAsWrittenAndEncodesBothValues) {
  Instance instance;
  instance.host = "social.example:8443";
  instance.stream = "public:local";
  instance.access_token = "a+b/c=";
  // The host goes in as written, port included, while stream and access_token are both
  // percent-encoded.
  EXPECT_EQ(
      streaming_url(instance),
      "wss://social.example:8443/api/v1/streaming?stream=public:local&access_token=a%2Bb%2Fc%3D");
  // An empty token still leaves "access_token=" in the URL, with nothing after it.
  instance.access_token.clear();
  EXPECT_EQ(streaming_url(instance),
            "wss://social.example:8443/api/v1/streaming?stream=public:local&access_token=");
}

}  // namespace
}  // namespace vellumtide::translator
