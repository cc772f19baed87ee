/*
 * Checks UTF-8 validity by handing the bytes to simdjson's validator.
 */
#include "vellumtide/core/utf8.hpp"

#include <simdjson.h>

namespace vellumtide::core::utf8 {

bool valid(std::string_view bytes) { return simdjson::validate_utf8(bytes.data(), bytes.size()); }

}  // namespace vellumtide::core::utf8
