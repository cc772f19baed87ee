// Reduces the HTML content of a status to plain text: line breaks and the ends of paragraphs, list
// items, divisions and h1-h3 become single line feeds, other white-space runs one space, no markup
// and no character references remain. Pure; safe from any thread.
#pragma once

#include <string>
#include <string_view>

namespace vellumtide::core {

// Never fails; an empty input gives an empty text. Markup is parsed as an HTML5 fragment inside
// a div, except that <svg> and <math> start tags are read as unknown HTML elements (the parser
// aborts on some SVG and MathML content); their text is kept all the same.
std::string strip_html(std::string_view html);

// The character-reference pass on its own (lt gt amp quot apos nbsp and numeric references).
std::string decode_char_refs(std::string_view text);

namespace detail {
// strip_html as five separate passes, each writing a new text, with the HTML parser's default
// settings and no shortcut (the SVG and MathML renaming stays). The reference that strip_html's
// fast paths are tested against; slower, not for the event path.
std::string strip_html_full(std::string_view html);
}  // namespace detail

}  // namespace vellumtide::core
