// Reduces the HTML content of a status to plain text: line breaks and the ends of paragraphs, list
// items, divisions and h1-h3 become single line feeds, other white-space runs one space, no markup
// and no character references remain. Pure; safe from any thread.
#pragma once

#include <string>
#include <string_view>

namespace vellumtide::core {

// Never fails; an empty input gives an empty text.
std::string strip_html(std::string_view html);

// The character-reference pass on its own (lt gt amp quot apos nbsp and numeric references).
std::string decode_char_refs(std::string_view text);

}  // namespace vellumtide::core
