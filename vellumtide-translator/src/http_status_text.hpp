// The display form of an HTTP status, shared by the gap fill's "gap-fill non-2xx" log and the
// WebSocket connection's "HTTP error: " descriptions, so that both name a status alike.
#pragma once

#include <string>
#include <string_view>

namespace vellumtide::translator {

// The standard reason phrase of a status code, empty for a code without one.
std::string_view reason_phrase(unsigned status);
// "404 Not Found"; "599 <unknown status code>" for a code without a reason phrase.
std::string status_text(unsigned status);

}  // namespace vellumtide::translator
