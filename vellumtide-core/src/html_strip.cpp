#include "vellumtide/core/html_strip.hpp"

#include <gumbo.h>
#include <simdjson.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <utility>
#include <vector>

namespace vellumtide::core {

namespace {

// ---- Line-break marking ----

char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// True when `rest` (starting at a '<') begins with <br, </p, </div, </li, </h1, </h2 or </h3, in
// any letter case.
bool starts_line_break_tag(std::string_view rest) {
  const auto at = [&](std::size_t k) { return k < rest.size() ? ascii_lower(rest[k]) : '\0'; };
  if (at(1) == 'b') return at(2) == 'r';
  if (at(1) != '/') return false;
  switch (at(2)) {
    case 'p':
      return true;
    case 'd':
      return at(3) == 'i' && at(4) == 'v';
    case 'l':
      return at(3) == 'i';
    case 'h':
      return at(3) >= '1' && at(3) <= '3';
    default:
      return false;
  }
}

// Appends `html` to `out` with a line feed before every tag that ends a line. Returns false (and
// leaves `out` untouched) when no tag qualifies, so the caller can parse the input as it is.
bool mark_line_breaks(std::string_view html, std::string& out) {
  std::size_t copied = 0;
  bool marked = false;
  for (std::size_t i = html.find('<'); i != std::string_view::npos; i = html.find('<', i + 1)) {
    if (!starts_line_break_tag(html.substr(i))) continue;
    if (!marked) {
      out.reserve(out.size() + html.size() + 16);
      marked = true;
    }
    out.append(html.data() + copied, i - copied);
    out.push_back('\n');
    copied = i;
  }
  if (marked) out.append(html.data() + copied, html.size() - copied);
  return marked;
}

// ---- White space ----

// Length of the White_Space character that starts at `i`, or 0. Line feeds count.
std::size_t white_space_at(std::string_view s, std::size_t i) {
  const auto b = [&](std::size_t k) -> unsigned {
    return i + k < s.size() ? static_cast<unsigned char>(s[i + k]) : 0u;
  };
  switch (b(0)) {
    case '\t':
    case '\n':
    case 0x0B:
    case '\f':
    case '\r':
    case ' ':
      return 1;
    case 0xC2:
      return (b(1) == 0x85 || b(1) == 0xA0) ? 2 : 0;
    case 0xE1:
      return (b(1) == 0x9A && b(2) == 0x80) ? 3 : 0;
    case 0xE2:
      if (b(1) == 0x80) {
        const unsigned c = b(2);
        return ((c >= 0x80 && c <= 0x8A) || c == 0xA8 || c == 0xA9 || c == 0xAF) ? 3 : 0;
      }
      return (b(1) == 0x81 && b(2) == 0x9F) ? 3 : 0;
    case 0xE3:
      return (b(1) == 0x80 && b(2) == 0x80) ? 3 : 0;
    default:
      return 0;
  }
}

// Bytes that may start a white-space character, or that need care in raw input (CR, NUL).
constexpr std::array<bool, 256> kSpecialByte = [] {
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
        len = white_space_at(s, i);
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
void trim_folded(std::string& s) {
  std::size_t end = s.size();
  while (end > 0 && (s[end - 1] == ' ' || s[end - 1] == '\n')) --end;
  s.resize(end);
  std::size_t start = 0;
  while (start < s.size() && (s[start] == ' ' || s[start] == '\n')) ++start;
  s.erase(0, start);
}

// ---- Foreign content ----
//
// This parser's handling of SVG and MathML content is faulty: with tables, selects, templates,
// html/head/body tags or CDATA sections inside, it fails internal assertions and aborts the
// process (for instance on <table><svg><title><![CDATA[x]]>y). Status content never needs
// those vocabularies, so their start tags are renamed before parsing: <svg> and <math> become
// unknown HTML elements, whose text content stays.

bool is_foreign_root(std::string_view s, std::size_t i) {  // s[i] == '<'
  for (std::string_view name : {std::string_view("svg"), std::string_view("math")}) {
    const std::size_t end = i + 1 + name.size();
    if (end > s.size()) continue;
    bool same = true;
    for (std::size_t k = 0; k < name.size() && same; ++k)
      same = ascii_lower(s[i + 1 + k]) == name[k];
    if (!same) continue;
    if (end == s.size()) return true;
    const char c = s[end];
    if (c == ' ' || c == '\n' || c == '\t' || c == '\f' || c == '\r' || c == '/' || c == '>')
      return true;
  }
  return false;
}

bool has_foreign_root(std::string_view s) {
  for (std::size_t i = s.find('<'); i != std::string_view::npos; i = s.find('<', i + 1))
    if (is_foreign_root(s, i)) return true;
  return false;
}

void rename_foreign_roots(std::string& s) {
  for (std::size_t i = s.find('<'); i != std::string::npos; i = s.find('<', i + 1))
    if (is_foreign_root(s, i)) s[i + 1] = 'x';
}

// Renames the foreign roots of `text`, which is `html` with its line breaks marked and either
// `html` itself or held in `buf`. Returns the text for the parser.
std::string_view rename_for_parser(std::string_view html, std::string_view text, std::string& buf) {
  if (!has_foreign_root(text)) return text;
  if (text.data() == html.data()) buf.assign(html);
  rename_foreign_roots(buf);
  return buf;
}

// The text handed to the parser: line breaks marked, foreign roots renamed. Points into `buf`
// when anything had to change, else at `html`.
std::string_view prepare_for_parser(std::string_view html, std::string& buf) {
  const std::string_view text = mark_line_breaks(html, buf) ? std::string_view(buf) : html;
  return rename_for_parser(html, text, buf);
}

// ---- HTML parsing ----

GumboOptions fragment_options() {
  GumboOptions options = kGumboDefaultOptions;
  options.fragment_context = GUMBO_TAG_DIV;
  options.fragment_namespace = GUMBO_NAMESPACE_HTML;
  return options;
}

// Calls `sink` with every text node of the tree in document order, leaving out comments and the
// content of script and style elements. Iterative: hostile markup can nest very deeply.
template <class Sink>
void for_each_text(const GumboNode* root,
                   std::vector<std::pair<const GumboVector*, unsigned>>& stack, Sink&& sink) {
  stack.clear();
  stack.emplace_back(&root->v.element.children, 0u);
  while (!stack.empty()) {
    auto& [children, next] = stack.back();
    if (next == children->length) {
      stack.pop_back();
      continue;
    }
    const auto* node = static_cast<const GumboNode*>(children->data[next++]);
    switch (node->type) {
      case GUMBO_NODE_TEXT:
      case GUMBO_NODE_WHITESPACE:
      case GUMBO_NODE_CDATA:
        sink(std::string_view(node->v.text.text));
        break;
      case GUMBO_NODE_ELEMENT:
      case GUMBO_NODE_TEMPLATE:
        if (node->v.element.tag == GUMBO_TAG_SCRIPT || node->v.element.tag == GUMBO_TAG_STYLE)
          break;
        stack.emplace_back(&node->v.element.children, 0u);
        break;
      default:  // comments; the document node never appears below the root
        break;
    }
  }
}

// Bump allocator for one parse: the parser allocates many small pieces, all released together
// by reset(), so freeing them one by one (and the recursive tree teardown) is skipped. One arena
// per thread; a parse never suspends, so nothing else uses it meanwhile.
class ParseArena {
 public:
  static void* allocate(void* self, std::size_t n) {
    return static_cast<ParseArena*>(self)->take(n);
  }
  static void deallocate(void*, void*) {}

  void reset() {
    if (blocks_.size() > 1) blocks_.resize(1);
    if (!blocks_.empty()) {
      pos_ = blocks_.front().data.get();
      end_ = pos_ + blocks_.front().size;
    }
  }

 private:
  static constexpr std::size_t kAlign = alignof(std::max_align_t);
  static constexpr std::size_t kFirstBlock = std::size_t{64} << 10;

  struct Block {
    std::unique_ptr<std::byte[]> data;
    std::size_t size;
  };

  void* take(std::size_t n) {
    n = (n + kAlign - 1) & ~(kAlign - 1);
    if (static_cast<std::size_t>(end_ - pos_) < n) grow(n);
    void* p = pos_;
    pos_ += n;
    return p;
  }

  void grow(std::size_t n) {
    std::size_t size = blocks_.empty() ? kFirstBlock : blocks_.back().size * 2;
    if (size < n) size = n;
    // operator new[] aligns to max_align_t. The parser is C and cannot unwind an exception, so
    // running out of memory ends the process, as it would with the parser's own malloc.
    std::byte* data = new (std::nothrow) std::byte[size];
    if (data == nullptr) std::abort();
    blocks_.push_back({std::unique_ptr<std::byte[]>(data), size});
    pos_ = data;
    end_ = data + size;
  }

  std::vector<Block> blocks_;
  std::byte* pos_ = nullptr;
  std::byte* end_ = nullptr;
};

struct ThreadScratch {
  ParseArena arena;
  std::string marked;
  std::string reference;
  std::vector<std::pair<const GumboVector*, unsigned>> stack;
};

ThreadScratch& scratch() {
  thread_local ThreadScratch s;
  return s;
}

// ---- Character references ----

bool is_ascii_alnum(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

void append_utf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// Appends the replacement of the reference whose name (between the ampersand and the semicolon)
// is `name`; false when the name is not a reference.
bool append_reference(std::string& out, std::string_view name) {
  if (name == "lt") return out.push_back('<'), true;
  if (name == "gt") return out.push_back('>'), true;
  if (name == "amp") return out.push_back('&'), true;
  if (name == "quot") return out.push_back('"'), true;
  if (name == "apos") return out.push_back('\''), true;
  if (name == "nbsp") return out.push_back(' '), true;
  if (name.size() < 2 || name[0] != '#') return false;
  std::uint32_t value = 0;  // at most 8 decimal or 7 hex digits: no overflow
  if (name[1] == 'x' || name[1] == 'X') {
    if (name.size() < 3) return false;
    for (const char c : name.substr(2)) {
      const int d = hex_value(c);
      if (d < 0) return false;
      value = value * 16 + static_cast<std::uint32_t>(d);
    }
  } else {
    for (const char c : name.substr(1)) {
      if (c < '0' || c > '9') return false;
      value = value * 10 + static_cast<std::uint32_t>(c - '0');
    }
  }
  if (value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return false;
  append_utf8(out, value);
  return true;
}

// C0 controls and DEL that the parser replaces by U+FFFD (it keeps tab, line feed, form feed and
// carriage return, and drops NUL).
constexpr std::array<bool, 256> kReplacedControl = [] {
  std::array<bool, 256> t{};
  t[0x0B] = t[0x7F] = true;
  for (unsigned c = 0x01; c <= 0x08; ++c) t[c] = true;
  for (unsigned c = 0x0E; c <= 0x1F; ++c) t[c] = true;
  return t;
}();

// How a text can be reduced without changing the result.
enum class Route {
  Plain,   // no markup, no reference: the parser would give the text back with only line ends
           // normalised and NUL dropped
  Markup,  // try the simple-markup reader, which gives up on anything it does not know
  Parser,  // something the parser changes: invalid UTF-8, controls, noncharacters (all replaced
           // by U+FFFD)
};

Route classify(std::string_view html) {
  bool ascii = true;
  bool markup = false;
  for (const char ch : html) {
    const auto c = static_cast<unsigned char>(ch);
    if (kReplacedControl[c]) return Route::Parser;
    markup |= c == '<' || c == '&';
    ascii &= c < 0x80;
  }
  if (!ascii) {
    if (!simdjson::validate_utf8(html.data(), html.size())) return Route::Parser;
    const auto* b = reinterpret_cast<const unsigned char*>(html.data());
    for (std::size_t i = 0; i < html.size(); ++i) {
      switch (b[i]) {
        case 0xC2:  // U+0080 to U+009F
          if (b[i + 1] <= 0x9F) return Route::Parser;
          break;
        case 0xEF:  // U+FDD0 to U+FDEF, U+FFFE, U+FFFF
          if ((b[i + 1] == 0xB7 && b[i + 2] >= 0x90 && b[i + 2] <= 0xAF) ||
              (b[i + 1] == 0xBF && b[i + 2] >= 0xBE))
            return Route::Parser;
          break;
        case 0xF0:
        case 0xF1:
        case 0xF2:
        case 0xF3:
        case 0xF4:  // U+nFFFE, U+nFFFF
          if ((b[i + 1] & 0x0F) == 0x0F && b[i + 2] == 0xBF && b[i + 3] >= 0xBE)
            return Route::Parser;
          break;
        default:
          break;
      }
    }
  }
  return markup ? Route::Markup : Route::Plain;
}

// ---- Simple markup ----
//
// Status content is nearly always a few kinds of plain tags (paragraphs, breaks, links, spans,
// emphasis, lists, divisions, headings), properly nested, and a few references. The reader below
// tokenises tags by the HTML5 rules and keeps its own stack of open elements. It accepts a text
// only when every end tag closes the innermost open element and no start tag makes the tree
// builder close or re-open elements on its own (a block inside an open paragraph, a list item
// inside an open list item, a heading right inside a heading, a link inside a link). Then the
// tree builder does nothing but open and close elements, and the text content is the character
// data in input order. (Misnested formatting elements, by contrast, can make the tree builder
// move text: <a><small><sup><sup>X<span><p><a>Y<h3>Z gives X, Z, Y.) Anything else, and any
// reference the reader is unsure of, goes to the parser.

bool is_tag_space(char c) { return c == ' ' || c == '\n' || c == '\t' || c == '\f' || c == '\r'; }

// clang-format off
enum class Element : std::uint8_t {
  A, B, Code, Del, Em, I, Ins, S, Small, Span, Strong, Sub, Sup, U,  // no rule of their own
  Br,                                                               // void
  Blockquote, Div, Ol, P, Ul,             // close an open paragraph
  H1, H2, H3, H4, H5, H6,                 // the same, and a heading they are put right in
  Li,                                     // the same, and an open list item
  Other,
};
// clang-format on

Element element_named(std::string_view n) {
  switch (n.size()) {
    case 1:
      switch (n[0]) {
        case 'a':
          return Element::A;
        case 'b':
          return Element::B;
        case 'i':
          return Element::I;
        case 'p':
          return Element::P;
        case 's':
          return Element::S;
        case 'u':
          return Element::U;
        default:
          return Element::Other;
      }
    case 2:
      if (n[0] == 'h' && n[1] >= '1' && n[1] <= '6')
        return static_cast<Element>(static_cast<int>(Element::H1) + (n[1] - '1'));
      if (n == "br") return Element::Br;
      if (n == "em") return Element::Em;
      if (n == "li") return Element::Li;
      if (n == "ol") return Element::Ol;
      if (n == "ul") return Element::Ul;
      return Element::Other;
    case 3:
      if (n == "del") return Element::Del;
      if (n == "div") return Element::Div;
      if (n == "ins") return Element::Ins;
      if (n == "sub") return Element::Sub;
      if (n == "sup") return Element::Sup;
      return Element::Other;
    case 4:
      if (n == "code") return Element::Code;
      if (n == "span") return Element::Span;
      return Element::Other;
    case 5:
      return n == "small" ? Element::Small : Element::Other;
    case 6:
      return n == "strong" ? Element::Strong : Element::Other;
    case 10:
      return n == "blockquote" ? Element::Blockquote : Element::Other;
    default:
      return Element::Other;
  }
}

bool is_heading(Element e) { return e >= Element::H1 && e <= Element::H6; }
bool closes_paragraph(Element e) { return e >= Element::Blockquote && e <= Element::Li; }

struct Tag {
  Element element = Element::Other;
  bool end = false;
  std::size_t next = std::string_view::npos;  // position after the '>'
};

// Reads the tag at s[i] == '<'. `next` stays npos when it is no start or end tag of a simple
// element, or the text ends inside it.
Tag read_simple_tag(std::string_view s, std::size_t i) {
  Tag tag;
  const std::size_t n = s.size();
  std::size_t j = i + 1;
  if (j < n && s[j] == '/') {
    tag.end = true;
    ++j;
  }
  if (j >= n || !((s[j] >= 'a' && s[j] <= 'z') || (s[j] >= 'A' && s[j] <= 'Z'))) return tag;
  char name[12];
  std::size_t len = 0;
  for (; j < n && !is_tag_space(s[j]) && s[j] != '/' && s[j] != '>'; ++j) {
    if (len == sizeof name) return tag;
    name[len++] = ascii_lower(s[j]);
  }
  const Element element = element_named(std::string_view(name, len));
  if (element == Element::Other) return tag;

  // Attributes (before-attribute-name state and on); their values are never looked at.
  while (j < n) {
    const char c = s[j];
    if (is_tag_space(c) || c == '/') {  // a '/' not followed by '>' is skipped like a blank
      ++j;
      continue;
    }
    if (c == '>') {
      tag.element = element;
      tag.next = j + 1;
      return tag;
    }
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
  return tag;
}

// The open elements of the simple-markup reader. Deep nesting goes to the parser, which keeps
// every check here constant-time in effect.
class OpenElements {
 public:
  static constexpr std::size_t kMaxDepth = 256;

  // False when the tree builder would do more than open the element.
  bool open(Element e) {
    if (e == Element::Br) return true;
    if (closes_paragraph(e) && paragraphs_ > 0) return false;
    if (is_heading(e) && depth_ > 0 && is_heading(stack_[depth_ - 1])) return false;
    if (e == Element::Li) {
      for (std::size_t k = depth_; k > 0; --k) {
        const Element up = stack_[k - 1];
        if (up == Element::Li) return false;
        if (up == Element::Ul || up == Element::Ol || up == Element::Blockquote || is_heading(up))
          break;
      }
    }
    if (e == Element::A && links_ > 0) return false;
    if (depth_ == kMaxDepth) return false;
    stack_[depth_++] = e;
    paragraphs_ += e == Element::P;
    links_ += e == Element::A;
    return true;
  }

  // False unless the end tag closes the innermost open element (</br> is a line break).
  bool close(Element e) {
    if (e == Element::Br) return true;
    if (depth_ == 0 || stack_[depth_ - 1] != e) return false;
    --depth_;
    paragraphs_ -= e == Element::P;
    links_ -= e == Element::A;
    return true;
  }

 private:
  std::array<Element, kMaxDepth> stack_;
  std::size_t depth_ = 0;
  std::size_t paragraphs_ = 0;
  std::size_t links_ = 0;
};

// Decodes the reference at s[i] == '&' into `buf` when it is one the reader is sure of, and
// returns its length; an ampersand that starts no reference gives itself. 0 when unsure.
std::size_t read_simple_reference(std::string_view s, std::size_t i, std::string& buf) {
  const std::size_t n = s.size();
  buf.clear();
  if (i + 1 >= n) return buf.push_back('&'), 1;
  const char next = s[i + 1];
  if (!is_ascii_alnum(next) && next != '#') return buf.push_back('&'), 1;
  const std::size_t semi = s.substr(0, i + 11).find(';', i + 1);  // a name of at most 9 bytes
  if (semi == std::string_view::npos) return 0;
  const std::string_view name = s.substr(i + 1, semi - i - 1);
  if (name.empty() || name[0] != '#') {
    static constexpr std::pair<std::string_view, std::string_view> kNamed[] = {
        {"amp", "&"},   {"lt", "<"},   {"gt", ">"},
        {"quot", "\""}, {"apos", "'"}, {"nbsp", "\xC2\xA0"}};
    for (const auto& [k, v] : kNamed)
      if (k == name) return buf.assign(v), semi - i + 1;
    return 0;
  }
  if (!append_reference(buf, name)) return 0;
  // Only values that the parser takes as they are: printable ASCII, and above U+009F everything
  // but noncharacters.
  const auto* b = reinterpret_cast<const unsigned char*>(buf.data());
  if (buf.size() == 1) return (b[0] >= 0x20 && b[0] < 0x7F) ? semi - i + 1 : 0;
  if (buf.size() == 2 && b[0] == 0xC2 && b[1] < 0xA0) return 0;
  if (buf.size() == 3 && b[0] == 0xEF &&
      ((b[1] == 0xB7 && b[2] >= 0x90 && b[2] <= 0xAF) || (b[1] == 0xBF && b[2] >= 0xBE)))
    return 0;
  if (buf.size() == 4 && (b[1] & 0x0F) == 0x0F && b[2] == 0xBF && b[3] >= 0xBE) return 0;
  return semi - i + 1;
}

// Folds the text of simple markup; false (with partial output) when the reader gave up.
bool fold_simple_markup(std::string_view s, WhiteSpaceFolder& folder, std::string& buf) {
  OpenElements elements;
  std::size_t run = 0;
  for (std::size_t i = 0; i < s.size();) {
    const char c = s[i];
    if (c != '<' && c != '&') {
      ++i;
      continue;
    }
    folder.feed_raw(s.substr(run, i - run));
    if (c == '<') {
      const Tag tag = read_simple_tag(s, i);
      if (tag.next == std::string_view::npos) return false;
      if (!(tag.end ? elements.close(tag.element) : elements.open(tag.element))) return false;
      i = tag.next;
    } else {
      const std::size_t len = read_simple_reference(s, i, buf);
      if (len == 0) return false;
      folder.feed(buf);
      i += len;
    }
    run = i;
  }
  folder.feed_raw(s.substr(run));
  return true;
}

void append_escaped_text(std::string& out, std::string_view text) {
  std::size_t run = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    std::string_view esc;
    switch (text[i]) {
      case '&':
        esc = "&amp;";
        break;
      case '<':
        esc = "&lt;";
        break;
      case '>':
        esc = "&gt;";
        break;
      case '\xC2':
        if (i + 1 < text.size() && text[i + 1] == '\xA0') esc = "&nbsp;";
        break;
      default:
        break;
    }
    if (esc.empty()) continue;
    out.append(text.data() + run, i - run);
    out.append(esc);
    if (esc == "&nbsp;") ++i;
    run = i + 1;
  }
  out.append(text.data() + run, text.size() - run);
}

}  // namespace

std::string decode_char_refs(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t run = 0;
  for (std::size_t amp = text.find('&'); amp != std::string_view::npos;
       amp = text.find('&', amp + 1)) {
    std::size_t semi = std::string_view::npos;
    for (std::size_t k = amp + 1; k <= amp + 10 && k < text.size(); ++k) {
      const char c = text[k];
      if (c == ';') {
        semi = k;
        break;
      }
      if (!is_ascii_alnum(c) && c != '#') break;
    }
    if (semi == std::string_view::npos) continue;
    out.append(text.data() + run, amp - run);
    if (append_reference(out, text.substr(amp + 1, semi - amp - 1))) {
      run = semi + 1;
      amp = semi;
    } else {
      run = amp;
    }
  }
  out.append(text.data() + run, text.size() - run);
  return out;
}

std::string strip_html(std::string_view html) {
  std::string out;
  if (html.empty()) return out;
  out.reserve(html.size());
  const Route route = classify(html);
  if (route == Route::Plain) {
    WhiteSpaceFolder(out).feed_raw(html);
    trim_folded(out);
    return out;
  }

  ThreadScratch& s = scratch();
  s.marked.clear();
  std::string_view input = mark_line_breaks(html, s.marked) ? std::string_view(s.marked) : html;
  if (route == Route::Markup) {
    WhiteSpaceFolder folder(out);
    if (fold_simple_markup(input, folder, s.reference)) {
      trim_folded(out);
      return out;
    }
    out.clear();
  }
  input = rename_for_parser(html, input, s.marked);

  GumboOptions options = fragment_options();
  options.allocator = &ParseArena::allocate;
  options.deallocator = &ParseArena::deallocate;
  options.userdata = &s.arena;
  options.max_errors = 0;  // the errors are never read
  const GumboOutput* parsed = gumbo_parse_with_options(&options, input.data(), input.size());
  // Serialising the text with its four escapes and decoding them again is the identity, up to a
  // no-break space becoming a space, which folds the same; so the text goes straight to folding.
  WhiteSpaceFolder folder(out);
  for_each_text(parsed->root, s.stack, [&](std::string_view text) { folder.feed(text); });
  s.arena.reset();
  if (s.marked.capacity() > (std::size_t{1} << 20)) std::string().swap(s.marked);

  trim_folded(out);
  return out;
}

namespace detail {

std::string strip_html_full(std::string_view html) {
  if (html.empty()) return {};

  std::string buf;
  const std::string_view input = prepare_for_parser(html, buf);

  const GumboOptions options = fragment_options();
  GumboOutput* parsed = gumbo_parse_with_options(&options, input.data(), input.size());
  std::string serialised;
  std::vector<std::pair<const GumboVector*, unsigned>> stack;
  for_each_text(parsed->root, stack,
                [&](std::string_view text) { append_escaped_text(serialised, text); });
  gumbo_destroy_output(&options, parsed);
  if (serialised.empty()) return {};

  const std::string decoded = decode_char_refs(serialised);

  std::string folded;
  WhiteSpaceFolder(folded).feed(decoded);

  std::size_t start = 0, end = 0;  // the folded text without white space at either end
  for (std::size_t i = 0; i < folded.size();) {
    const std::size_t ws = white_space_at(folded, i);
    if (ws == 0) {
      if (end == 0) start = i;
      ++i;
      end = i;
    } else {
      i += ws;
    }
  }
  return folded.substr(start, end - start);
}

}  // namespace detail

}  // namespace vellumtide::core
