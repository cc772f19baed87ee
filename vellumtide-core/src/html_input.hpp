// What the HTML parser is given in place of a status text, so that its result is the HTML5 text
// and its work stays linear in the input. The parser (gumbo 0.10) aborts on some SVG and MathML
// content, wraps overlong numeric references, replaces controls and noncharacters by U+FFFD, and
// is quadratic in nesting depth and in the attributes of one tag. The rewrites below avoid each;
// all of them are linear in the text. Internal to the library; one ParserInput per thread.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vellumtide::core::html {

// Open elements kept, as browsers stop nesting at 512; deeper start tags are left out, with
// their end tags, and their content joins the element at the limit.
inline constexpr std::size_t kMaxDepth = 512;
// Open formatting elements kept (a, b, i, ...): each one is reopened for every run of text after
// a block that closed it.
inline constexpr std::size_t kMaxFormatting = 8;
// Attributes kept per tag.
inline constexpr std::size_t kMaxAttributes = 64;

class ParserInput {
 public:
  // Prepares `text` (line breaks already marked) for the parser: SVG and MathML start tags
  // renamed to unknown elements, after their CDATA sections became text; overlong numeric
  // references capped; nesting and attributes limited; controls and noncharacters replaced by
  // stand-ins. `text` must outlive the parse when nothing had to change.
  void prepare(std::string_view text);

  // The text for the parser.
  std::string_view text() const { return text_; }

  // A text node of the parse with the stand-ins swapped back; points into `buf` or at `node`.
  std::string_view restore(std::string_view node, std::string& buf) const;

  // Gives back buffers grown for a huge text.
  void trim();

 private:
  // Writes the next rewrite of text_ into the buffer that text_ does not point into.
  std::string& other_buffer();
  bool choose_stand_ins(std::string_view text);

  std::string a_, b_;
  std::string_view text_;
  std::array<std::uint32_t, 126> stand_in_{};  // by special-character index; 0: none
  std::vector<std::pair<std::uint32_t, std::uint32_t>> originals_;  // stand-in, original; sorted
};

// Index (0 to 125) of the control or noncharacter that the parser would replace, encoded at
// s[i], with its length in `len`; -1 for any other character.
int special_at(std::string_view s, std::size_t i, std::size_t& len);

}  // namespace vellumtide::core::html
