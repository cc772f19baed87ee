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

bool starts_line_break_tag(std::string_view rest) {
  static constexpr std::string_view kPrefixes[] = {"<br", "</p", "</div", "</li",
                                                   "</h1", "</h2", "</h3"};
  char lowered[5];
  const std::size_t n = rest.size() < sizeof lowered ? rest.size() : sizeof lowered;
  for (std::size_t i = 0; i < n; ++i) {
    const char c = rest[i];
    lowered[i] = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  }
  const std::string_view head(lowered, n);
  for (std::string_view p : kPrefixes)
    if (head.substr(0, p.size()) == p) return true;
  return false;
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
    case '\t': case '\n': case 0x0B: case '\f': case '\r': case ' ':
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
void for_each_text(const GumboNode* root, std::vector<std::pair<const GumboVector*, unsigned>>& stack,
                   Sink&& sink) {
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
  static void* allocate(void* self, std::size_t n) { return static_cast<ParseArena*>(self)->take(n); }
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
  std::string capped;
  std::vector<std::pair<const GumboVector*, unsigned>> stack;
};

ThreadScratch& scratch() {
  thread_local ThreadScratch s;
  return s;
}

// Bytes that send a text to the parser: markup, references, and the C0 controls and DEL that the
// parser replaces by U+FFFD (NUL, tab, line feed, form feed and carriage return it keeps or drops).
constexpr std::array<bool, 256> kParserByte = [] {
  std::array<bool, 256> t{};
  t['<'] = t['&'] = t[0x0B] = t[0x7F] = true;
  for (unsigned c = 0x01; c <= 0x08; ++c) t[c] = true;
  for (unsigned c = 0x0E; c <= 0x1F; ++c) t[c] = true;
  return t;
}();

// Markup-free text is parsed into itself with only line ends normalised and NUL dropped, so the
// parser can be skipped. Whatever the parser would change otherwise goes to it: invalid UTF-8,
// control characters and noncharacters (all replaced by U+FFFD).
bool needs_parser(std::string_view html) {
  bool ascii = true;
  for (const char ch : html) {
    const auto c = static_cast<unsigned char>(ch);
    if (kParserByte[c]) return true;
    ascii &= c < 0x80;
  }
  if (ascii) return false;
  if (!simdjson::validate_utf8(html.data(), html.size())) return true;
  const auto* b = reinterpret_cast<const unsigned char*>(html.data());
  for (std::size_t i = 0; i < html.size(); ++i) {
    switch (b[i]) {
      case 0xC2:  // U+0080 to U+009F
        if (b[i + 1] <= 0x9F) return true;
        break;
      case 0xEF:  // U+FDD0 to U+FDEF, U+FFFE, U+FFFF
        if ((b[i + 1] == 0xB7 && b[i + 2] >= 0x90 && b[i + 2] <= 0xAF) ||
            (b[i + 1] == 0xBF && b[i + 2] >= 0xBE))
          return true;
        break;
      case 0xF0: case 0xF1: case 0xF2: case 0xF3: case 0xF4:  // U+nFFFE, U+nFFFF
        if ((b[i + 1] & 0x0F) == 0x0F && b[i + 2] == 0xBF && b[i + 3] >= 0xBE) return true;
        break;
      default:
        break;
    }
  }
  return false;
}

void append_escaped_text(std::string& out, std::string_view text) {
  std::size_t run = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    std::string_view esc;
    switch (text[i]) {
      case '&': esc = "&amp;"; break;
      case '<': esc = "&lt;"; break;
      case '>': esc = "&gt;"; break;
      case '\xC2':
        if (i + 1 < text.size() && text[i + 1] == '\xA0') esc = "&nbsp;";
        break;
      default: break;
    }
    if (esc.empty()) continue;
    out.append(text.data() + run, i - run);
    out.append(esc);
    if (esc == "&nbsp;") ++i;
    run = i + 1;
  }
  out.append(text.data() + run, text.size() - run);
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

// gumbo 0.10 sums the digits of a numeric character reference in an int without an overflow check,
// so a long one wraps round to some other character, or to a lone byte that is not UTF-8. Such a
// reference stands for no character (U+FFFD); its digits are rewritten as the smallest value out
// of range, which the parser reads so. Returns false, `out` untouched, when nothing needs it.
bool cap_numeric_refs(std::string_view in, std::string& out) {
  constexpr std::uint64_t kIntMax = 0x7FFFFFFF;
  std::size_t copied = 0;
  bool capped = false;
  for (std::size_t amp = in.find("&#"); amp != std::string_view::npos; amp = in.find("&#", amp + 1)) {
    std::size_t digits = amp + 2;
    const bool hex = digits < in.size() && (in[digits] == 'x' || in[digits] == 'X');
    if (hex) ++digits;
    std::uint64_t value = 0;  // stops growing once past the int range
    std::size_t end = digits;
    for (; end < in.size(); ++end) {
      const int d = hex ? hex_value(in[end]) : (in[end] >= '0' && in[end] <= '9' ? in[end] - '0' : -1);
      if (d < 0) break;
      if (value <= kIntMax) value = value * (hex ? 16 : 10) + static_cast<std::uint64_t>(d);
    }
    if (value <= kIntMax) continue;
    if (!capped) out.clear();
    out.append(in.data() + copied, digits - copied);
    out.append(hex ? "110000" : "1114112");
    copied = end;
    capped = true;
  }
  if (capped) out.append(in.data() + copied, in.size() - copied);
  return capped;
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
  WhiteSpaceFolder folder(out);
  if (!needs_parser(html)) {
    folder.feed_raw(html);
    trim_folded(out);
    return out;
  }

  ThreadScratch& s = scratch();
  s.marked.clear();
  std::string_view input = mark_line_breaks(html, s.marked) ? std::string_view(s.marked) : html;
  if (cap_numeric_refs(input, s.capped)) input = s.capped;

  GumboOptions options = fragment_options();
  options.allocator = &ParseArena::allocate;
  options.deallocator = &ParseArena::deallocate;
  options.userdata = &s.arena;
  options.max_errors = 0;  // the errors are never read
  const GumboOutput* parsed = gumbo_parse_with_options(&options, input.data(), input.size());
  // Serialising the text with its four escapes and decoding them again is the identity, up to a
  // no-break space becoming a space, which folds the same; so the text goes straight to folding.
  for_each_text(parsed->root, s.stack, [&](std::string_view text) { folder.feed(text); });
  s.arena.reset();
  if (s.marked.capacity() > (std::size_t{1} << 20)) std::string().swap(s.marked);
  if (s.capped.capacity() > (std::size_t{1} << 20)) std::string().swap(s.capped);

  trim_folded(out);
  return out;
}

namespace detail {

std::string strip_html_full(std::string_view html) {
  if (html.empty()) return {};

  std::string marked;
  if (!mark_line_breaks(html, marked)) marked.assign(html);
  if (std::string capped; cap_numeric_refs(marked, capped)) marked = std::move(capped);

  const GumboOptions options = fragment_options();
  GumboOutput* parsed = gumbo_parse_with_options(&options, marked.data(), marked.size());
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
