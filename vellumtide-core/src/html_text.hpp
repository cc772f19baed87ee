// Text-level pieces of strip_html shared by its roads: white-space folding, the character
// references, and the reader for simple markup that lets most status content skip the HTML
// parser. Internal to the library; plain functions, safe from any thread.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "vellumtide/core/ascii.hpp"
#include "vellumtide/core/utf8.hpp"

namespace vellumtide::core::html {

// Bytes that may start a white-space character (the lead bytes utf8::white_space_at knows), or
// that need care in raw input (CR, NUL).
inline constexpr std::array<bool, 256> kSpecialByte = [] {
  std::array<bool, 256> t{};
  for (unsigned c : {0x00u, 0x09u, 0x0Au, 0x0Bu, 0x0Cu, 0x0Du, 0x20u, 0xC2u, 0xE1u, 0xE2u, 0xE3u})
    t[c] = true;
  return t;
}();

// Folds white space as the text streams in: a run without a line feed becomes one space, a run
// holding line feeds one line feed, and a space right before a line feed goes.
class WhiteSpaceFolder {
 public:
  explicit WhiteSpaceFolder(std::string& out) : out_(out) {}

  // Text as decoded by the HTML parser.
  void feed(std::string_view s) { feed_impl<false>(s); }
  // Text straight from markup-free input, which the parser would have read with CR LF and a lone
  // CR as a line feed, and NUL dropped.
  void feed_raw(std::string_view s) { feed_impl<true>(s); }

 private:
  template <bool kRaw>
  void feed_impl(std::string_view s) {
    const std::size_t n = s.size();
    std::size_t run = 0;  // start of ordinary bytes not yet copied
    std::size_t i = 0;
    while (i < n) {
      const auto c = static_cast<unsigned char>(s[i]);
      if (!kSpecialByte[c]) {
        ++i;
        continue;
      }
      // A lone space between two ordinary bytes folds to itself, so it stays in the run.
      if (c == ' ' && run < i && i + 1 < n && !kSpecialByte[static_cast<unsigned char>(s[i + 1])]) {
        i += 2;
        continue;
      }
      std::size_t len;
      bool line_feed;
      if (kRaw && c == 0) {
        flush(s, run, i);
        run = ++i;
        continue;
      }
      if (kRaw && c == '\r') {
        len = (i + 1 < n && s[i + 1] == '\n') ? 2 : 1;
        line_feed = true;
      } else {
        len = utf8::white_space_at(s, i);
        if (len == 0) {  // 0x00 outside raw input, or a lead byte of some other character
          ++i;
          continue;
        }
        line_feed = c == '\n';
      }
      flush(s, run, i);
      if (line_feed) {
        if (!after_newline_) {
          if (!out_.empty() && out_.back() == ' ') out_.pop_back();
          out_.push_back('\n');
        }
        after_newline_ = true;
        after_space_ = false;
      } else if (!after_newline_ && !after_space_) {
        out_.push_back(' ');
        after_space_ = true;
      }
      i += len;
      run = i;
    }
    flush(s, run, n);
  }

  void flush(std::string_view s, std::size_t from, std::size_t to) {
    if (from == to) return;
    out_.append(s.data() + from, to - from);
    after_newline_ = after_space_ = false;
  }

  std::string& out_;
  bool after_newline_ = false;
  bool after_space_ = false;
};

// After folding, white space can only be a space or a line feed.
inline void trim_folded(std::string& s) {
  std::size_t end = s.size();
  while (end > 0 && (s[end - 1] == ' ' || s[end - 1] == '\n')) --end;
  s.resize(end);
  std::size_t start = 0;
  while (start < s.size() && (s[start] == ' ' || s[start] == '\n')) ++start;
  s.erase(0, start);
}

bool is_ascii_alnum(char c);

// The white space between the parts of a tag.
inline bool is_tag_space(char c) {
  return c == ' ' || c == '\n' || c == '\t' || c == '\f' || c == '\r';
}

// Where the attributes of a tag end, as the tokenizer reads them from the before-attribute-name
// state: `gt` is the position of the closing '>' (npos when the text ends inside the tag), and
// `self_closing` whether a '/' right before it made the tag self-closing.
struct TagAttributesEnd {
  std::size_t gt = std::string_view::npos;
  bool self_closing = false;
};

// Skips the attributes of the tag whose name ends at `s[j]`, never looking at their values, and
// calls `on_attribute(k)` with the position of each attribute's name. A '/' not followed by '>'
// is skipped like a blank.
template <class OnAttribute>
TagAttributesEnd skip_tag_attributes(std::string_view s, std::size_t j, OnAttribute on_attribute) {
  const std::size_t n = s.size();
  TagAttributesEnd end;
  while (j < n) {
    const char c = s[j];
    if (is_tag_space(c)) {
      ++j;
      continue;
    }
    if (c == '/') {
      ++j;
      if (j < n && s[j] == '>') end.self_closing = true;
      continue;
    }
    if (c == '>') {
      end.gt = j;
      return end;
    }
    end.self_closing = false;
    on_attribute(j);
    ++j;  // the name's first character, which may be '='
    while (j < n && !is_tag_space(s[j]) && s[j] != '/' && s[j] != '>' && s[j] != '=') ++j;
    while (j < n && is_tag_space(s[j])) ++j;
    if (j >= n || s[j] != '=') continue;
    ++j;
    while (j < n && is_tag_space(s[j])) ++j;
    if (j >= n) break;
    if (s[j] == '"' || s[j] == '\'') {
      const std::size_t close = s.find(s[j], j + 1);
      if (close == std::string_view::npos) break;
      j = close + 1;
    } else {
      while (j < n && !is_tag_space(s[j]) && s[j] != '>') ++j;
    }
  }
  return TagAttributesEnd{};
}

// Appends the replacement of the reference whose name (between the ampersand and the semicolon)
// is `name`: lt gt amp quot apos, nbsp as a plain space, and numeric references to Unicode scalar
// values. False when the name is not one of them.
bool append_reference(std::string& out, std::string_view name);

// Folds the text of `s` (line breaks already marked) when it is simple markup, with `buf` as
// scratch; false, with partial output, when the reader gave up and the parser must run.
bool fold_simple_markup(std::string_view s, WhiteSpaceFolder& folder, std::string& buf);

}  // namespace vellumtide::core::html
