// The upstream URLs' only escaping, and the streaming endpoint's URL built with it.
#pragma once

#include <string>
#include <string_view>

#include "config.hpp"

namespace vellumtide::translator {

// Percent-encodes one URL query value: A-Z a-z 0-9 - . _ ~ and ':' stay, every other byte %XX.
std::string encode_query_value(std::string_view value);

// "wss://{host}/api/v1/streaming?stream={stream}&access_token={token}", the host as configured and
// both values through encode_query_value. Holds the access token: never log it.
std::string streaming_url(const Instance& instance);

}  // namespace vellumtide::translator
