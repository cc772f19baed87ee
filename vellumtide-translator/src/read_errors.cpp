/*
 * Formats the record readers' error messages with fmt, each a fixed template into which the
 * caller's descriptions are inserted as given, with no quoting added beyond the backticks around
 * field names.
 */
#include "read_errors.hpp"

#include <fmt/format.h>

namespace vellumtide::translator {

std::string invalid_type_text(std::string_view found, std::string_view expected) {
  return fmt::format("invalid type: {}, expected {}", found, expected);
}

std::string invalid_value_text(std::string_view found, std::string_view expected) {
  return fmt::format("invalid value: {}, expected {}", found, expected);
}

// The length comes first as a bare number with no colon: 3 and "2 elements" give "invalid length
// 3, expected 2 elements".
std::string invalid_length_text(std::size_t length, std::string_view expected) {
  return fmt::format("invalid length {}, expected {}", length, expected);
}

std::string missing_field_text(std::string_view name) {
  return fmt::format("missing field `{}`", name);
}

std::string duplicate_field_text(std::string_view name) {
  return fmt::format("duplicate field `{}`", name);
}

}  // namespace vellumtide::translator
