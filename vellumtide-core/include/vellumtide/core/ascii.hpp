// ASCII-only character helpers for the protocol texts (level names, software names, HTML tag
// names, hexadecimal escapes), where no Unicode case mapping may apply. Plain inline functions,
// safe from any thread.
#pragma once

namespace vellumtide::core {

// `c` with A-Z lowered; every other byte unchanged.
inline char ascii_lower(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

// The value of the hexadecimal digit `c` (either case), or -1 when it is none.
inline int hex_digit_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace vellumtide::core
