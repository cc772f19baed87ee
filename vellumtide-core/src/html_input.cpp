#include "html_input.hpp"

#include <algorithm>

#include "html_text.hpp"
#include "vellumtide/core/utf8.hpp"

namespace vellumtide::core::html {

namespace {

constexpr std::size_t npos = std::string_view::npos;

bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// ---- Tokens ----
//
// Markup read by the HTML5 tokenizer rules of the data state: tags with their attributes,
// comments and the other markup declarations. Enough to follow the element structure; the
// contents of raw-text elements are skipped by the callers.

struct Token {
  enum Kind : std::uint8_t { Text, StartTag, EndTag, Other } kind = Text;
  std::size_t begin = 0, end = 0;  // [begin, end) of the markup; a Text token is the lone '<'
  std::size_t name_begin = 0, name_end = 0;
  std::size_t attributes_cut = npos;  // where the attributes beyond kMaxAttributes begin
  bool self_closing = false;

  std::string_view name(std::string_view s) const {
    return s.substr(name_begin, name_end - name_begin);
  }
};

// The end of a comment that starts at s[i] ("<!--"): after "-->", "--!>", or an abrupt "<!-->"
// or "<!--->"; the end of the text when it does not end.
std::size_t comment_end(std::string_view s, std::size_t i) {
  std::size_t j = i + 4;
  if (s.compare(j, 1, ">") == 0) return j + 1;
  if (s.compare(j, 2, "->") == 0) return j + 2;
  for (std::size_t k = s.find("--", j); k != npos; k = s.find("--", k + 1)) {
    if (s.compare(k + 2, 1, ">") == 0) return k + 3;
    if (s.compare(k + 2, 2, "!>") == 0) return k + 4;
  }
  return s.size();
}

std::size_t bogus_comment_end(std::string_view s, std::size_t from) {
  const std::size_t gt = s.find('>', from);
  return gt == npos ? s.size() : gt + 1;
}

// The token at s[i] == '<'. A tag that the text ends inside gives nothing (kind Other, up to the
// end), as the tokenizer emits nothing for it.
Token read_markup(std::string_view s, std::size_t i) {
  const std::size_t n = s.size();
  Token t;
  t.begin = i;
  t.end = i + 1;
  std::size_t j = i + 1;
  if (j < n && s[j] == '!') {
    t.kind = Token::Other;
    t.end = s.compare(j, 3, "!--") == 0 ? comment_end(s, i) : bogus_comment_end(s, j);
    return t;
  }
  if (j < n && s[j] == '?') {
    t.kind = Token::Other;
    t.end = bogus_comment_end(s, j);
    return t;
  }
  if (j < n && s[j] == '/') {
    ++j;
    if (j >= n) return t;  // "</" at the end is text
    if (!is_ascii_letter(s[j])) {
      t.kind = Token::Other;
      t.end = s[j] == '>' ? j + 1 : bogus_comment_end(s, j);
      return t;
    }
    t.kind = Token::EndTag;
  } else if (j < n && is_ascii_letter(s[j])) {
    t.kind = Token::StartTag;
  } else {
    return t;
  }

  t.name_begin = j;
  while (j < n && !is_tag_space(s[j]) && s[j] != '/' && s[j] != '>') ++j;
  t.name_end = j;
  std::size_t attributes = 0;
  const TagAttributesEnd end = skip_tag_attributes(s, j, [&](std::size_t k) {
    if (++attributes > kMaxAttributes && t.attributes_cut == npos) t.attributes_cut = k;
  });
  if (end.gt != npos) {
    t.self_closing = end.self_closing;
    t.end = end.gt + 1;
    return t;
  }
  t.kind = Token::Other;
  t.end = n;
  return t;
}

// What the structure of the parse depends on in an element's name.
enum NameFlags : std::uint8_t {
  kVoid = 1,           // never open
  kRawText = 2,        // its text up to its end tag is no markup
  kRawInSelect = 4,    // ... also inside a select, which ignores the other raw-text elements
  kPlaintext = 8,      // the rest of the text is no markup
  kFormatting = 16,    // reopened after blocks that close it
  kClosesSame = 32,    // a start tag of the same name closes it when it is the current element
  kNewlineAfter = 64,  // a line feed right after its start tag is dropped
  kSelect = 128,
};

std::uint8_t name_flags(std::string_view name) {
  char buf[10];
  if (name.size() > sizeof buf) return 0;
  for (std::size_t k = 0; k < name.size(); ++k) buf[k] = ascii_lower(name[k]);
  const std::string_view n(buf, name.size());
  static constexpr std::pair<std::string_view, std::uint8_t> kNames[] = {
      {"a", kFormatting | kClosesSame},
      {"area", kVoid},
      {"b", kFormatting},
      {"base", kVoid},
      {"basefont", kVoid},
      {"bgsound", kVoid},
      {"big", kFormatting},
      {"br", kVoid},
      {"code", kFormatting},
      {"col", kVoid},
      {"dd", kClosesSame},
      {"dt", kClosesSame},
      {"em", kFormatting},
      {"embed", kVoid},
      {"font", kFormatting},
      {"frame", kVoid},
      {"hr", kVoid},
      {"i", kFormatting},
      {"iframe", kRawText},
      {"image", kVoid},
      {"img", kVoid},
      {"input", kVoid},
      {"keygen", kVoid},
      {"li", kClosesSame},
      {"link", kVoid},
      {"listing", kNewlineAfter},
      {"meta", kVoid},
      {"nobr", kFormatting},
      {"noembed", kRawText},
      {"noframes", kRawText},
      {"option", kClosesSame},
      {"p", kClosesSame},
      {"param", kVoid},
      {"plaintext", kPlaintext},
      {"pre", kNewlineAfter},
      {"s", kFormatting},
      {"script", kRawText | kRawInSelect},
      {"select", kSelect},
      {"small", kFormatting},
      {"source", kVoid},
      {"strike", kFormatting},
      {"strong", kFormatting},
      {"style", kRawText},
      {"textarea", kRawText | kRawInSelect},
      {"title", kRawText},
      {"track", kVoid},
      {"tt", kFormatting},
      {"u", kFormatting},
      {"wbr", kVoid},
      {"xmp", kRawText},
  };
  const auto* it = std::lower_bound(std::begin(kNames), std::end(kNames), n,
                                    [](const auto& e, std::string_view k) { return e.first < k; });
  return it != std::end(kNames) && it->first == n ? it->second : 0;
}

bool same_name_ignoring_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t k = 0; k < a.size(); ++k)
    if (ascii_lower(a[k]) != ascii_lower(b[k])) return false;
  return true;
}

// Where the raw text that follows the start tag of `name` ends: at its end tag ("</" and the name
// in any case, then white space, '/' or '>'), or at the end of the text.
std::size_t raw_text_end(std::string_view s, std::size_t from, std::string_view name) {
  for (std::size_t k = s.find("</", from); k != npos; k = s.find("</", k + 2)) {
    const std::size_t after = k + 2 + name.size();
    if (after >= s.size()) break;
    if (same_name_ignoring_case(s.substr(k + 2, name.size()), name) &&
        (is_tag_space(s[after]) || s[after] == '/' || s[after] == '>'))
      return k;
  }
  return s.size();
}

// Appends pieces of `in` to `out`, leaving out ranges; untouched until the first range.
class Rewriter {
 public:
  Rewriter(std::string_view in, std::string& out) : in_(in), out_(out) {}

  void replace(std::size_t from, std::size_t to, std::string_view with = {}) {
    if (!changed_) {
      out_.clear();
      out_.reserve(in_.size() + in_.size() / 8);
      changed_ = true;
    }
    out_.append(in_.data() + copied_, from - copied_);
    out_.append(with);
    copied_ = to;
  }

  // False when nothing was replaced (`out` untouched).
  bool finish() {
    if (changed_) out_.append(in_.data() + copied_, in_.size() - copied_);
    return changed_;
  }

 private:
  std::string_view in_;
  std::string& out_;
  std::size_t copied_ = 0;
  bool changed_ = false;
};

// ---- Foreign content ----
//
// This parser's handling of SVG and MathML content is faulty: with tables, selects, templates,
// html/head/body tags or CDATA sections inside, it fails internal assertions and aborts the
// process (for instance on <table><svg><title><![CDATA[x]]>y). Status content never needs
// those vocabularies, so their start tags are renamed before parsing, wherever they stand: <svg>
// and <math> become unknown HTML elements, whose content is parsed by the HTML rules. A CDATA
// section, which is text only inside them, first becomes that text.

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
  for (std::size_t i = s.find('<'); i != npos; i = s.find('<', i + 1))
    if (is_foreign_root(s, i)) return true;
  return false;
}

void rename_foreign_roots(std::string& s) {
  for (std::size_t i = s.find('<'); i != std::string::npos; i = s.find('<', i + 1))
    if (is_foreign_root(s, i)) s[i + 1] = 'x';
}

bool is_foreign_name(std::string_view name) {
  return same_name_ignoring_case(name, "svg") || same_name_ignoring_case(name, "math");
}

// The CDATA sections inside open svg or math elements as the text they hold, escaped for the
// HTML rules (NUL as U+FFFD, as foreign content reads it).
bool cdata_to_text(std::string_view in, std::string& out) {
  if (in.find("<![CDATA[") == npos) return false;
  Rewriter rw(in, out);
  std::size_t foreign = 0;  // open svg and math elements
  for (std::size_t i = in.find('<'); i != npos && i < in.size(); i = in.find('<', i)) {
    if (foreign > 0 && in.compare(i, 9, "<![CDATA[") == 0) {
      const std::size_t close = in.find("]]>", i + 9);
      const std::size_t end = close == npos ? in.size() : close;
      std::string text;
      for (const char c : in.substr(i + 9, end - i - 9)) {
        if (c == '&')
          text += "&amp;";
        else if (c == '<')
          text += "&lt;";
        else if (c == '\0')
          text += "&#xFFFD;";
        else
          text.push_back(c);
      }
      const std::size_t after = close == npos ? in.size() : close + 3;
      rw.replace(i, after, text);
      i = after;
      continue;
    }
    const Token t = read_markup(in, i);
    i = t.end;
    if (t.kind == Token::EndTag && foreign > 0 && is_foreign_name(t.name(in))) --foreign;
    if (t.kind != Token::StartTag) continue;
    const std::string_view name = t.name(in);
    if (is_foreign_name(name)) {
      foreign += !t.self_closing;
      continue;
    }
    const std::uint8_t flags = name_flags(name);
    if (flags & kPlaintext) break;
    if (flags & kRawText) i = raw_text_end(in, t.end, name);
  }
  return rw.finish();
}

// ---- Overlong numeric references ----
//
// This parser sums the digits of a numeric character reference in an int without an overflow
// check, so a long one wraps round to some other character, or to a lone byte that is not UTF-8
// (or to NUL, which cuts its text node short). Such a reference stands for no character (U+FFFD);
// its digits are rewritten as the smallest value out of range, which the parser reads so.

// For "&#" at s[amp]: the position after its digits and their value, saturated just past the
// parser's int. `digits` is set to the position of the first digit.
std::size_t numeric_reference(std::string_view s, std::size_t amp, std::size_t& digits, bool& hex,
                              std::uint64_t& value) {
  constexpr std::uint64_t kIntMax = 0x7FFFFFFF;
  digits = amp + 2;
  hex = digits < s.size() && (s[digits] == 'x' || s[digits] == 'X');
  if (hex) ++digits;
  value = 0;  // stops growing once past the int range
  std::size_t end = digits;
  for (; end < s.size(); ++end) {
    const char c = s[end];
    int d = -1;
    if (c >= '0' && c <= '9')
      d = c - '0';
    else if (hex && c >= 'a' && c <= 'f')
      d = c - 'a' + 10;
    else if (hex && c >= 'A' && c <= 'F')
      d = c - 'A' + 10;
    if (d < 0) break;
    if (value <= kIntMax) value = value * (hex ? 16 : 10) + static_cast<std::uint64_t>(d);
  }
  return end;
}

bool cap_overlong_references(std::string_view in, std::string& out) {
  Rewriter rw(in, out);
  for (std::size_t i = in.find("&#"); i != npos; i = in.find("&#", i + 1)) {
    std::size_t digits;
    bool hex;
    std::uint64_t value;
    const std::size_t end = numeric_reference(in, i, digits, hex, value);
    if (value > 0x7FFFFFFF) rw.replace(digits, end, hex ? "110000" : "1114112");
  }
  return rw.finish();
}

// ---- Nesting ----
//
// The parser's work per tag grows with the open elements (its scope checks walk them) and with
// the open formatting elements (which it reopens, attributes and all, for every run of text after
// a block closed them), and per attribute with the attributes before it. So the text is read
// here with a model of the open elements that errs on the deep side: an end tag closes an element
// only when it names the current one, and a start tag only its own kind where the parser surely
// does (a paragraph, a list item, a link). Start tags that would open the element number
// kMaxDepth + 1 are left out, and so are the formatting ones beyond kMaxFormatting; the end tag
// that closes such an element in the model goes with it. A line feed right after a pre or
// listing start tag left out goes too, as the parser would have dropped it. Formatting start
// tags lose their attributes, which no text depends on; other tags keep kMaxAttributes. Every
// text that nests less reads as it did, with one exception no server sends: inside a select,
// where the parser ignores them, the raw-text elements other than script and textarea are read
// as markup, so when the parser had closed the select on its own, the attributes of formatting
// tags written as text inside such an element go.

bool limit_nesting(std::string_view in, std::string& out) {
  struct Open {
    std::size_t name_begin, name_end;
    bool kept;
    std::uint8_t flags;
  };
  thread_local std::vector<Open> open;
  open.clear();
  std::size_t depth = 0, formatting = 0, selects = 0;  // of the kept open elements
  const auto pop = [&] {
    const Open o = open.back();
    open.pop_back();
    if (o.kept) {
      --depth;
      formatting -= (o.flags & kFormatting) != 0;
      selects -= (o.flags & kSelect) != 0;
    }
    return o;
  };
  const auto is_current = [&](const Token& t) {
    return !open.empty() &&
           same_name_ignoring_case(
               in.substr(open.back().name_begin, open.back().name_end - open.back().name_begin),
               t.name(in));
  };

  Rewriter rw(in, out);
  for (std::size_t i = in.find('<'); i != npos && i < in.size(); i = in.find('<', i)) {
    const Token t = read_markup(in, i);
    i = t.end;
    if (t.kind != Token::StartTag && t.kind != Token::EndTag) continue;
    const std::uint8_t flags = name_flags(t.name(in));
    bool drop = false;
    std::size_t drop_end = t.end;
    if (t.kind == Token::EndTag) {
      if (is_current(t)) drop = !pop().kept;
    } else if ((flags & kRawText) && (selects == 0 || (flags & kRawInSelect))) {
      i = raw_text_end(in, t.end, t.name(in));
    } else if ((flags & kPlaintext) && selects == 0) {
      i = in.size();
    } else if (!(flags & kVoid)) {
      if ((flags & kClosesSame) && is_current(t)) pop();
      drop = depth >= kMaxDepth || ((flags & kFormatting) && formatting >= kMaxFormatting);
      open.push_back({t.name_begin, t.name_end, !drop, flags});
      if (!drop) {
        ++depth;
        formatting += (flags & kFormatting) != 0;
        selects += (flags & kSelect) != 0;
      } else if (flags & kNewlineAfter) {
        if (in.compare(drop_end, 1, "\r") == 0) ++drop_end;  // CR, CR LF and LF are one line end
        if (in.compare(drop_end, 1, "\n") == 0) ++drop_end;
        i = drop_end;
      }
    }
    if (drop)
      rw.replace(t.begin, drop_end);
    else if (t.kind == Token::StartTag && (flags & kFormatting) && t.name_end + 1 < t.end)
      rw.replace(t.name_end, t.end - 1);  // the '>' stays
    else if (t.attributes_cut != npos)
      rw.replace(t.attributes_cut, t.end - 1);
  }
  if (open.capacity() > 4096) std::vector<Open>().swap(open);
  return rw.finish();
}

// ---- Stand-ins ----
//
// The parser replaces controls other than white space and NUL, and noncharacters, by U+FFFD,
// where HTML5 keeps them. Each one present is swapped for a private-use character that neither
// stands in the text nor can come out of a numeric reference in it, and swapped back in the text
// nodes. The stand-ins come from planes 15 and 16, then the unassigned planes 4 to 14; a text
// holding nearly all of those keeps its remaining controls as the parser makes them.

std::size_t first_of_planes(std::string_view s) {  // a lead byte of planes 4 to 16
  for (std::size_t i = 0; i < s.size(); ++i)
    if (static_cast<unsigned char>(s[i]) >= 0xF1) return i;
  return npos;
}

// The character of a special_at index.
std::uint32_t special_character(std::size_t special) {
  if (special < 8) return static_cast<std::uint32_t>(0x01 + special);
  if (special == 8) return 0x0B;
  if (special < 27) return static_cast<std::uint32_t>(0x0E + special - 9);
  if (special < 60) return static_cast<std::uint32_t>(0x7F + special - 27);
  if (special < 92) return static_cast<std::uint32_t>(0xFDD0 + special - 60);
  const std::size_t k = special - 92;
  return static_cast<std::uint32_t>(((k / 2) << 16) | 0xFFFE | (k & 1));
}

}  // namespace

int special_at(std::string_view s, std::size_t i, std::size_t& len) {
  const auto c = static_cast<unsigned char>(s[i]);
  len = 1;
  if (c < 0x80) {
    if (c >= 0x01 && c <= 0x08) return c - 0x01;
    if (c == 0x0B) return 8;
    if (c >= 0x0E && c <= 0x1F) return 9 + (c - 0x0E);
    if (c == 0x7F) return 27;
    return -1;
  }
  if (c != 0xC2 && c != 0xEF && (c < 0xF0 || c > 0xF4)) return -1;
  std::uint32_t cp;
  std::size_t bad;
  len = utf8::decode(s, i, cp, bad);
  if (len == 0) {
    len = 1;
    return -1;
  }
  if (cp >= 0x80 && cp <= 0x9F) return 28 + static_cast<int>(cp - 0x80);
  if (cp >= 0xFDD0 && cp <= 0xFDEF) return 60 + static_cast<int>(cp - 0xFDD0);
  if ((cp & 0xFFFE) == 0xFFFE) return 92 + static_cast<int>(2 * (cp >> 16) + (cp & 1));
  return -1;
}

std::string& ParserInput::other_buffer() { return text_.data() == a_.data() ? b_ : a_; }

void ParserInput::prepare(std::string_view text) {
  text_ = text;
  originals_.clear();
  if (has_foreign_root(text_)) {
    std::string& out = other_buffer();
    if (!cdata_to_text(text_, out)) out.assign(text_);
    rename_foreign_roots(out);
    text_ = out;
  }
  if (text_.find("&#") != npos) {
    std::string& out = other_buffer();
    if (cap_overlong_references(text_, out)) text_ = out;
  }
  if (text_.find('<') != npos) {
    std::string& out = other_buffer();
    if (limit_nesting(text_, out)) text_ = out;
  }
  if (!choose_stand_ins(text_)) return;
  std::array<std::string, 126> encoded;
  for (std::size_t k = 0; k < encoded.size(); ++k)
    if (stand_in_[k] != 0) utf8::append(encoded[k], stand_in_[k]);
  std::string& out = other_buffer();
  Rewriter rw(text_, out);
  for (std::size_t i = 0; i < text_.size();) {
    std::size_t len;
    const int special = special_at(text_, i, len);
    if (special >= 0 && stand_in_[static_cast<std::size_t>(special)] != 0)
      rw.replace(i, i + len, encoded[static_cast<std::size_t>(special)]);
    i += len;
  }
  if (rw.finish()) text_ = out;
}

bool ParserInput::choose_stand_ins(std::string_view text) {
  stand_in_.fill(0);
  std::vector<int> present;
  for (std::size_t i = 0; i < text.size();) {
    std::size_t len;
    const int special = special_at(text, i, len);
    if (special >= 0 && stand_in_[static_cast<std::size_t>(special)] == 0) {
      stand_in_[static_cast<std::size_t>(special)] = 1;
      present.push_back(special);
    }
    i += len;
  }
  if (present.empty()) return false;

  // Code points of planes 4 to 16 that the text holds or that a reference in it stands for.
  std::vector<std::uint32_t> taken;
  for (std::size_t i = first_of_planes(text); i != npos && i < text.size();) {
    std::uint32_t cp;
    std::size_t bad;
    const std::size_t len = utf8::decode(text, i, cp, bad);
    if (len == 4) taken.push_back(cp);
    i += len == 0 ? bad : len;
    const std::size_t next = first_of_planes(text.substr(i));
    i = next == npos ? npos : i + next;
  }
  for (std::size_t i = text.find("&#"); i != npos; i = text.find("&#", i + 1)) {
    std::size_t digits;
    bool hex;
    std::uint64_t value;
    numeric_reference(text, i, digits, hex, value);
    if (value >= 0x40000 && value <= 0x10FFFF) taken.push_back(static_cast<std::uint32_t>(value));
  }
  std::sort(taken.begin(), taken.end());

  std::size_t next = 0;  // of `present`
  for (const std::uint32_t plane : {15u, 16u, 4u, 5u, 6u, 7u, 8u, 9u, 10u, 11u, 12u, 13u, 14u}) {
    for (std::uint32_t cp = plane << 16; cp < (plane << 16) + 0xFFFE && next < present.size();
         ++cp) {
      if (std::binary_search(taken.begin(), taken.end(), cp)) continue;
      const auto special = static_cast<std::size_t>(present[next++]);
      stand_in_[special] = cp;
    }
  }
  // Specials without a stand-in (a text holding nearly every candidate) stay as they are.
  for (std::size_t k = next; k < present.size(); ++k)
    stand_in_[static_cast<std::size_t>(present[k])] = 0;
  if (next == 0) return false;

  for (std::size_t k = 0; k < next; ++k) {
    const auto special = static_cast<std::size_t>(present[k]);
    originals_.emplace_back(stand_in_[special], special_character(special));
  }
  std::sort(originals_.begin(), originals_.end());
  return true;
}

std::string_view ParserInput::restore(std::string_view node, std::string& buf) const {
  if (originals_.empty()) return node;
  std::size_t i = first_of_planes(node);
  if (i == npos) return node;
  buf.clear();
  std::size_t copied = 0;
  while (i != npos && i < node.size()) {
    std::uint32_t cp;
    std::size_t bad;
    const std::size_t len = utf8::decode(node, i, cp, bad);
    if (len == 4) {
      const auto it = std::lower_bound(originals_.begin(), originals_.end(),
                                       std::make_pair(cp, std::uint32_t{0}));
      if (it != originals_.end() && it->first == cp) {
        buf.append(node.data() + copied, i - copied);
        utf8::append(buf, it->second);
        copied = i + 4;
      }
    }
    i += len == 0 ? bad : len;
    const std::size_t next = first_of_planes(node.substr(i));
    i = next == npos ? npos : i + next;
  }
  buf.append(node.data() + copied, node.size() - copied);
  return buf;
}

void ParserInput::trim() {
  for (std::string* s : {&a_, &b_})
    if (s->capacity() > (std::size_t{1} << 20)) std::string().swap(*s);
  text_ = {};
}

}  // namespace vellumtide::core::html
