// The messages of the record readers (the configuration, the NodeInfo documents, the cursor
// file), built in one place so that every reader words them alike. `found` describes the value
// met ("map", "integer `5`", ...), `expected` what was wanted ("a string", "struct Metrics").
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace vellumtide::translator {

// "invalid type: {found}, expected {expected}"
std::string invalid_type_text(std::string_view found, std::string_view expected);
// "invalid value: {found}, expected {expected}"
std::string invalid_value_text(std::string_view found, std::string_view expected);
// "invalid length {length}, expected {expected}"
std::string invalid_length_text(std::size_t length, std::string_view expected);
// "missing field `{name}`"
std::string missing_field_text(std::string_view name);
// "duplicate field `{name}`"
std::string duplicate_field_text(std::string_view name);

}  // namespace vellumtide::translator
