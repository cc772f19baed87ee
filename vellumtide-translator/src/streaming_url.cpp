/*
 * Builds the streaming WebSocket URL from an instance's host, stream and access token, escaping
 * the two query values byte by byte.
 */
#include "streaming_url.hpp"

namespace vellumtide::translator {

namespace {

bool passes_unencoded(unsigned char c) {
  // The unreserved characters plus ':', which also passes through unescaped.
  return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '-' ||
         c == '.' || c == '_' || c == '~' || c == ':';
}

}  // namespace

std::string encode_query_value(std::string_view value) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  // An empty value yields an empty string, leaving "stream=" or "access_token=" with nothing after
  // it.
  if (value.empty()) return out;
  out.reserve(value.size());
  for (char ch : value) {
    auto c = static_cast<unsigned char>(ch);
    if (passes_unencoded(c)) {
      out.push_back(ch);
    } else {
      out.push_back('%');
      // High nibble, then low: a space (0x20) becomes "%20".
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xF]);
    }
  }
  return out;
}

std::string streaming_url(const Instance& instance) {
  std::string url = "wss://";
  // The host is appended as configured, without escaping.
  url += instance.host;
  url += "/api/v1/streaming?stream=";
  url += encode_query_value(instance.stream);
  url += "&access_token=";
  url += encode_query_value(instance.access_token);
  return url;
}

}  // namespace vellumtide::translator
