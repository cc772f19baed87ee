// strip_html on arbitrary bytes: no memory or UB fault, the fast paths give exactly the bytes of
// the plain five-pass form, and the result is trimmed, folded, well-formed UTF-8.
#include <simdjson.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_check.hpp"
#include "vellumtide/core/html_strip.hpp"

using vellumtide::fuzz::escaped;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view html(reinterpret_cast<const char*>(data), size);

  const std::string fast = vellumtide::core::strip_html(html);
  const std::string full = vellumtide::core::detail::strip_html_full(html);
  FUZZ_CHECK(fast == full, "input: " + escaped(html) + "\nstrip_html:      " + escaped(fast) +
                               "\nstrip_html_full: " + escaped(full));

  FUZZ_CHECK(simdjson::validate_utf8(fast.data(), fast.size()), "output: " + escaped(fast));
  if (!fast.empty()) {
    FUZZ_CHECK(fast.front() != ' ' && fast.front() != '\n', "output: " + escaped(fast));
    FUZZ_CHECK(fast.back() != ' ' && fast.back() != '\n', "output: " + escaped(fast));
  }
  for (const std::string_view pair : {"  ", "\n\n", " \n", "\n "})
    FUZZ_CHECK(fast.find(pair) == std::string::npos, "output: " + escaped(fast));

  // The reference pass alone takes any bytes too.
  (void)vellumtide::core::decode_char_refs(html);
  return 0;
}
