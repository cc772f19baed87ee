#include "vellumtide/core/html_strip.hpp"

#include <gumbo.h>
#include <simdjson.h>

#include <cstddef>
#include <cstdlib>
#include <memory>
#include <new>
#include <utility>
#include <vector>

#include "html_input.hpp"
#include "html_text.hpp"

namespace vellumtide::core {

namespace {

using html::append_reference;
using html::is_ascii_alnum;
using html::trim_folded;
using html::WhiteSpaceFolder;
using utf8::white_space_at;

// ---- Line-break marking ----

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

// The text handed to the parser by the five-pass form: line breaks marked, then the rewrites of
// ParserInput.
std::string_view prepare_for_parser(std::string_view html, std::string& buf,
                                    html::ParserInput& input) {
  input.prepare(mark_line_breaks(html, buf) ? std::string_view(buf) : html);
  return input.text();
}

// ---- HTML parsing ----

GumboOptions fragment_options() {
  GumboOptions options = kGumboDefaultOptions;
  options.fragment_context = GUMBO_TAG_DIV;
  options.fragment_namespace = GUMBO_NAMESPACE_HTML;
  // The errors are never read, and each one copies the open elements.
  options.max_errors = 0;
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
  std::string restored;
  html::ParserInput input;
  std::vector<std::pair<const GumboVector*, unsigned>> stack;
};

ThreadScratch& scratch() {
  thread_local ThreadScratch s;
  return s;
}

// How a text can be reduced without changing the result.
enum class Route {
  Plain,   // no markup, no reference: the parser would give the text back with only line ends
           // normalised and NUL dropped
  Markup,  // try the simple-markup reader, which gives up on anything it does not know
  Parser,  // invalid UTF-8, which the parser replaces by U+FFFD
};

Route classify(std::string_view html) {
  bool ascii = true;
  bool markup = false;
  for (const char ch : html) {
    const auto c = static_cast<unsigned char>(ch);
    markup |= c == '<' || c == '&';
    ascii &= c < 0x80;
  }
  if (!ascii && !simdjson::validate_utf8(html.data(), html.size())) return Route::Parser;
  return markup ? Route::Markup : Route::Plain;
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
  s.input.prepare(input);
  input = s.input.text();

  GumboOptions options = fragment_options();
  options.allocator = &ParseArena::allocate;
  options.deallocator = &ParseArena::deallocate;
  options.userdata = &s.arena;
  const GumboOutput* parsed = gumbo_parse_with_options(&options, input.data(), input.size());
  // Serialising the text with its four escapes and decoding them again is the identity, up to a
  // no-break space becoming a space, which folds the same; so the text goes straight to folding.
  WhiteSpaceFolder folder(out);
  for_each_text(parsed->root, s.stack,
                [&](std::string_view text) { folder.feed(s.input.restore(text, s.restored)); });
  s.arena.reset();
  s.input.trim();
  for (std::string* b : {&s.marked, &s.restored})
    if (b->capacity() > (std::size_t{1} << 20)) std::string().swap(*b);

  trim_folded(out);
  return out;
}

namespace detail {

std::string strip_html_full(std::string_view html) {
  if (html.empty()) return {};

  std::string buf, restored;
  html::ParserInput prepared;
  const std::string_view input = prepare_for_parser(html, buf, prepared);

  const GumboOptions options = fragment_options();
  GumboOutput* parsed = gumbo_parse_with_options(&options, input.data(), input.size());
  std::string serialised;
  std::vector<std::pair<const GumboVector*, unsigned>> stack;
  for_each_text(parsed->root, stack, [&](std::string_view text) {
    append_escaped_text(serialised, prepared.restore(text, restored));
  });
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
