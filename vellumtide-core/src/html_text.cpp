#include "html_text.hpp"

#include <utility>

namespace vellumtide::core::html {

namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

bool is_ascii_alnum(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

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
  utf8::append(out, value);
  return true;
}

namespace {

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

  const TagAttributesEnd end = skip_tag_attributes(s, j, [](std::size_t) {});
  if (end.gt != std::string_view::npos) {
    tag.element = element;
    tag.next = end.gt + 1;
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

}  // namespace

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

}  // namespace vellumtide::core::html
