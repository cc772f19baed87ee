/*
 * Parses the cursor file's text by hand into an ordered list of name and value string pairs.
 * CursorMapReader walks a borrowed string_view with a single byte index. It skips JSON white
 * space, reads one object whose every value must be a string, and refuses anything after the
 * closing brace. Every failure goes through fail, which turns the current index into a 1-based
 * line and byte column and throws std::runtime_error. Type mismatches first name the offending
 * value through describe_value, which scans it and then rewinds. read_cursor_map builds a fresh
 * reader for each call, so no state outlives one parse.
 */
#include "cursor_reader.hpp"

#include <algorithm>
#include <stdexcept>

#include "read_errors.hpp"
#include "vellumtide/core/ascii.hpp"
#include "vellumtide/core/utf8.hpp"

namespace vellumtide::translator {

namespace {

// Hand-written on purpose: its messages, "at line L column C" included, are a kept contract, and
// it must refuse a byte-order mark that simdjson skips; a library parser would change both.
class CursorMapReader {
 public:
  // Only borrows `text`, so the viewed bytes must outlive the reader.
  explicit CursorMapReader(std::string_view text) : s_(text) {}

  std::vector<std::pair<std::string, std::string>> read() {
    skip_space();
    // Empty or all-white-space text is reported as EOF, not as a type mismatch.
    if (at_end()) fail("EOF while parsing a value");
    // For `[1]` the found text is "sequence", and the position stays on the bracket, giving column
    // 1.
    if (peek() != '{') fail_type(describe_value(), "struct CursorMap");
    ++i_;
    std::vector<std::pair<std::string, std::string>> members;
    skip_space();
    // `{}` yields an empty vector; without this check the loop below would demand a key.
    if (!at_end() && peek() == '}') {
      ++i_;
    } else {
      for (;;) {
        if (at_end()) fail("EOF while parsing an object");
        if (peek() != '"') fail("key must be a string");
        std::string key = read_string();
        skip_space();
        if (at_end()) fail("EOF while parsing an object");
        if (peek() != ':') fail("expected `:`");
        ++i_;
        skip_space();
        if (at_end()) fail("EOF while parsing a value");
        // For `{"a":1}` describe_value names "integer `1`" and rewinds to index 5, so the error
        // reports column 6.
        if (peek() != '"') fail_type(describe_value(), "a string");
        // Duplicates are appended, not merged, so a repeated name appears twice in written order.
        members.emplace_back(std::move(key), read_string());
        skip_space();
        if (at_end()) fail("EOF while parsing an object");
        if (peek() == '}') {
          ++i_;
          break;
        }
        if (peek() != ',') fail("expected `,` or `}`");
        ++i_;
        skip_space();
        // After a comma a key must follow; a `}` here is reported as a trailing comma rather than
        // as a non-string key.
        if (!at_end() && peek() == '}') fail("trailing comma");
      }
    }
    skip_space();
    // Only white space may follow the object; a second value or a stray byte fails at its first
    // character.
    if (!at_end()) fail("trailing characters");
    return members;
  }

 private:
  bool at_end() const { return i_ >= s_.size(); }
  // Unchecked: every caller tests at_end first.
  char peek() const { return s_[i_]; }

  // Only the four JSON white-space bytes are skipped; a form feed or any other byte stays for the
  // caller to refuse.
  void skip_space() {
    while (!at_end() && (peek() == ' ' || peek() == '\t' || peek() == '\n' || peek() == '\r')) ++i_;
  }

  [[noreturn]] void fail(const std::string& what) const {
    // At the end of the text the position is that of its last byte.
    const std::size_t pos = std::min(i_, s_.size() - 1);
    std::size_t line = 1, line_start = 0;
    for (std::size_t j = 0; j < pos; ++j)
      if (s_[j] == '\n') ++line, line_start = j + 1;
    throw std::runtime_error(what + " at line " + std::to_string(line) + " column " +
                             std::to_string(pos - line_start + 1));
  }

  [[noreturn]] void fail_type(const std::string& found, const char* expected) const {
    fail(invalid_type_text(found, expected));
  }

  // Names the value at the current position, the way a type mismatch reports it, and leaves the
  // position there; a malformed scalar fails where it goes wrong.
  std::string describe_value() {
    const std::size_t start = i_;
    // The scan may itself fail on a malformed number or word, reporting the exact byte where it
    // went wrong.
    std::string found = read_scalar_or_kind();
    i_ = start;
    return found;
  }

  std::string read_scalar_or_kind() {
    const std::size_t start = i_;
    switch (peek()) {
      case '{':
        return "map";
      case '[':
        return "sequence";
      case '"':
        return "string \"" + read_string() + "\"";
      case 't':
        expect_word("true");
        return "boolean `true`";
      case 'f':
        expect_word("false");
        return "boolean `false`";
      case 'n':
        expect_word("null");
        return "null";
      default:
        break;
    }
    // Anything else, such as a letter or `+`, starts no JSON value.
    if (peek() != '-' && !digit()) fail("expected value");
    bool integer = true;
    if (peek() == '-') ++i_;
    if (at_end() || !digit()) fail("invalid number");
    // A leading zero ends the integer part, so `01` is named "integer `0`", and the `1` is left
    // for the caller's rewind.
    if (peek() == '0') {
      ++i_;
    } else {
      while (!at_end() && digit()) ++i_;
    }
    if (!at_end() && peek() == '.') {
      integer = false;
      ++i_;
      if (at_end() || !digit()) fail("invalid number");
      while (!at_end() && digit()) ++i_;
    }
    if (!at_end() && (peek() == 'e' || peek() == 'E')) {
      integer = false;
      ++i_;
      if (!at_end() && (peek() == '+' || peek() == '-')) ++i_;
      if (at_end() || !digit()) fail("invalid number");
      while (!at_end() && digit()) ++i_;
    }
    // For `-1.5e3` the scan ends after the 3 and names it floating point `-1.5e3`; the text is
    // quoted as written, not reparsed.
    return (integer ? "integer `" : "floating point `") +
           std::string(s_.substr(start, i_ - start)) + "`";
  }

  bool digit() const { return peek() >= '0' && peek() <= '9'; }

  void expect_word(std::string_view word) {
    for (char c : word) {
      if (at_end()) fail("EOF while parsing a value");
      if (peek() != c) fail("expected ident");
      ++i_;
    }
  }

  // Reads exactly four hex digits, most significant first; `00e9` gives 0xE9.
  unsigned hex4() {
    unsigned v = 0;
    for (int n = 0; n < 4; ++n) {
      if (at_end()) fail("EOF while parsing a string");
      const int d = core::hex_digit_value(peek());
      if (d < 0) fail("invalid escape");
      v = v * 16 + static_cast<unsigned>(d);
      ++i_;
    }
    return v;
  }

  // Reads a JSON string starting at its opening quote and returns it unescaped.
  std::string read_string() {
    ++i_;
    std::string out;
    for (;;) {
      if (at_end()) fail("EOF while parsing a string");
      // The cast keeps bytes of 0x80 and above from comparing as negative and tripping the
      // control-character check.
      const auto c = static_cast<unsigned char>(peek());
      if (c == '"') {
        ++i_;
        return out;
      }
      // Raw bytes below 0x20 must be escaped; bytes of 0x80 and above are copied through without
      // any UTF-8 check here.
      if (c < 0x20) fail("control character (\\u0000-\\u001F) found while parsing a string");
      if (c != '\\') {
        out.push_back(static_cast<char>(c));
        ++i_;
        continue;
      }
      ++i_;
      if (at_end()) fail("EOF while parsing a string");
      const char e = peek();
      ++i_;
      switch (e) {
        case '"':
          out.push_back('"');
          break;
        case '\\':
          out.push_back('\\');
          break;
        case '/':
          out.push_back('/');
          break;
        case 'b':
          out.push_back('\b');
          break;
        case 'f':
          out.push_back('\f');
          break;
        case 'n':
          out.push_back('\n');
          break;
        case 'r':
          out.push_back('\r');
          break;
        case 't':
          out.push_back('\t');
          break;
        case 'u': {
          unsigned cp = hex4();
          // A low surrogate with no high one before it is refused.
          if (cp >= 0xDC00 && cp <= 0xDFFF) fail("lone trailing surrogate in hex escape");
          if (cp >= 0xD800 && cp <= 0xDBFF) {
            if (s_.substr(i_, 2) != "\\u") fail("lone leading surrogate in hex escape");
            i_ += 2;
            const unsigned low = hex4();
            if (low < 0xDC00 || low > 0xDFFF) fail("lone leading surrogate in hex escape");
            cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
          }
          core::utf8::append(out, cp);
          break;
        }
        default:
          // Steps back so the reported column is that of the escape letter, not the byte after it.
          --i_;
          fail("invalid escape");
      }
    }
  }

  std::string_view s_;
  // Index of the next unread byte; it equals s_.size() once the text is used up.
  std::size_t i_ = 0;
};

}  // namespace

std::vector<std::pair<std::string, std::string>> read_cursor_map(std::string_view text) {
  return CursorMapReader(text).read();
}

}  // namespace vellumtide::translator
