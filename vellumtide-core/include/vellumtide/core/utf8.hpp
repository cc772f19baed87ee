// UTF-8 at the byte level, shared by every reader and writer of text: validating a text, encoding
// a code point, decoding one well-formed sequence, and finding the White_Space characters. Plain
// functions, inline where the normalizer and strip_html call them per character; safe from any
// thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace vellumtide::core::utf8 {

// True when `bytes` is well-formed UTF-8 (no overlong form, surrogate or value beyond U+10FFFF).
// simdjson's validator, out of line so that this header stays light.
bool valid(std::string_view bytes);

// Appends the UTF-8 form of `cp`, which the caller has checked to be at most U+10FFFF (a
// surrogate is encoded like any other value).
inline void append(std::string& out, std::uint32_t cp) {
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

namespace detail {

// Length of the maximal ill-formed prefix at `s[i]`, where no well-formed sequence starts. Out
// of line: inlined, it slows the decoding of well-formed text.
[[gnu::cold, gnu::noinline]] inline std::size_t ill_formed_length(std::string_view s,
                                                                  std::size_t i) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  std::size_t len;
  unsigned lo = 0x80, hi = 0xBF;  // the allowed range of the second byte
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    len = 2;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    len = 3;
    if (b0 == 0xE0) lo = 0xA0;  // overlong below
    if (b0 == 0xED) hi = 0x9F;  // surrogates above
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    len = 4;
    if (b0 == 0xF0) lo = 0x90;  // overlong below
    if (b0 == 0xF4) hi = 0x8F;  // beyond U+10FFFF above
  } else {
    return 1;
  }
  std::size_t k = 1;
  for (; k < len && i + k < s.size(); ++k) {
    const auto c = static_cast<unsigned char>(s[i + k]);
    if (c < lo || c > hi) break;
    lo = 0x80;
    hi = 0xBF;
  }
  return k;
}

}  // namespace detail

// Decodes the sequence that starts at `s[i]` (`i < s.size()`): its length, 1 to 4, with its code
// point in `cp`. Only well-formed UTF-8 decodes: for a continuation byte, an overlong form, a
// surrogate, a value beyond U+10FFFF or a sequence cut short (by a wrong byte or by the end of
// `s`) it returns 0, leaves `cp` alone and sets `bad` to the length of the maximal ill-formed
// prefix there, the bytes that one U+FFFD stands for in a lossy reading.
inline std::size_t decode(std::string_view s, std::size_t i, std::uint32_t& cp, std::size_t& bad) {
  const std::size_t left = s.size() - i;
  const auto b = [&](std::size_t k) -> std::uint32_t {
    return static_cast<unsigned char>(s[i + k]);
  };
  const auto cont = [&](std::size_t k) { return (b(k) & 0xC0) == 0x80; };
  const std::uint32_t b0 = b(0);
  if (b0 < 0x80) {
    cp = b0;
    return 1;
  }
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    if (left >= 2 && cont(1)) {
      cp = (b0 & 0x1F) << 6 | (b(1) & 0x3F);
      return 2;
    }
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    if (left >= 3 && cont(1) && cont(2)) {
      const std::uint32_t v = (b0 & 0x0F) << 12 | (b(1) & 0x3F) << 6 | (b(2) & 0x3F);
      if (v >= 0x800 && (v < 0xD800 || v > 0xDFFF)) {
        cp = v;
        return 3;
      }
    }
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    if (left >= 4 && cont(1) && cont(2) && cont(3)) {
      const std::uint32_t v =
          (b0 & 0x07) << 18 | (b(1) & 0x3F) << 12 | (b(2) & 0x3F) << 6 | (b(3) & 0x3F);
      if (v >= 0x10000 && v <= 0x10FFFF) {
        cp = v;
        return 4;
      }
    }
  }
  bad = detail::ill_formed_length(s, i);
  return 0;
}

// Length of the White_Space character (U+0009..U+000D, U+0020, U+0085, U+00A0, U+1680,
// U+2000..U+200A, U+2028, U+2029, U+202F, U+205F, U+3000) whose encoding starts at `s[i]`, or 0,
// also past the end of `s`. Only those exact encodings count, so ill-formed bytes give 0.
inline std::size_t white_space_at(std::string_view s, std::size_t i) {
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

}  // namespace vellumtide::core::utf8
