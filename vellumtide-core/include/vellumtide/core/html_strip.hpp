// Reduces the HTML content of a status to plain text: line breaks and the ends of paragraphs, list
// items, divisions and h1-h3 become single line feeds, other white-space runs one space, no markup
// and no character references remain. Pure; safe from any thread.
#pragma once

#include <string>
#include <string_view>

namespace vellumtide::core {

// Never fails; an empty input gives an empty text; the work is linear in the input. Markup is
// parsed as an HTML5 fragment inside a div, with these differences:
// - <svg> and <math> start tags are read as unknown HTML elements (the parser aborts on some SVG
//   and MathML content). A CDATA section inside them is text, as in a browser; the rest of their
//   content follows the HTML rules, so a <title>, <style> or <table> inside them, for instance,
//   reads as it would outside.
// - Beyond 512 open elements, or 8 open formatting elements, further start tags are left out
//   (browsers stop nesting at such a depth too); the text stays unless misnested markup there
//   would have moved it.
// - A numeric reference beyond U+10FFFF gives U+FFFD however many digits it has.
// Controls and noncharacters are kept, as HTML5 keeps them (the parser would replace them).
std::string strip_html(std::string_view html);

// The character-reference pass on its own (lt gt amp quot apos nbsp and numeric references).
std::string decode_char_refs(std::string_view text);

namespace detail {
// strip_html as five separate passes, each writing a new text, with the HTML parser's own
// allocator and no shortcut (the rewrites of the parser's input stay). The reference that
// strip_html's fast paths are tested against; slower, not for the event path.
std::string strip_html_full(std::string_view html);
}  // namespace detail

}  // namespace vellumtide::core
