#include "vellumtide/core/utf8.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <set>
#include <string>

namespace vellumtide::core {
namespace {

std::string encoded(std::uint32_t cp) {
  std::string s;
  utf8::append(s, cp);
  return s;
}

bool is_scalar(std::uint32_t cp) { return cp < 0xD800 || (cp > 0xDFFF && cp <= 0x10FFFF); }

TEST(Utf8, EveryScalarValueEncodesAndDecodesBack) {
  for (std::uint32_t cp = 0; cp <= 0x10FFFF; ++cp) {
    if (!is_scalar(cp)) continue;
    const std::string s = encoded(cp) + "x";  // decoding stops at the end of the sequence
    const std::size_t want = cp < 0x80 ? 1 : cp < 0x800 ? 2 : cp < 0x10000 ? 3 : 4;
    std::uint32_t got = 0xFFFFFFFF;
    std::size_t bad = 0;
    const std::size_t len = utf8::decode(s, 0, got, bad);
    if (len != want || got != cp || s.size() != want + 1) {
      ADD_FAILURE() << "U+" << std::hex << cp << ": length " << len << ", code point " << got;
      return;
    }
  }
}

TEST(Utf8, IllFormedBytesDecodeToNothingWithTheirMaximalPrefix) {
  const struct {
    std::string bytes;
    std::size_t bad;
  } cases[] = {
      // continuation bytes, overlong forms, surrogates, beyond U+10FFFF, bytes never used
      {"\x80", 1},
      {"\xBF\x80", 1},
      {"\xC0\xAF", 1},
      {"\xC1\xBF", 1},
      {"\xE0\x9F\xBF", 1},
      {"\xF0\x8F\xBF\xBF", 1},
      {"\xED\xA0\x80", 1},
      {"\xED\xBF\xBF", 1},
      {"\xF4\x90\x80\x80", 1},
      {"\xF5\x80\x80\x80", 1},
      {"\xFF", 1},
      // sequences cut short by the end of the text
      {"\xC3", 1},
      {"\xE2\x82", 2},
      {"\xF0\x9F\x98", 3},
      // sequences cut short by a byte that cannot follow
      {"\xC3x", 1},
      {"\xE2\x82x", 2},
      {"\xF0\x9F\x98\xC3", 3},
      {"\xE0\xA0\xC0", 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.bytes));
    std::uint32_t cp = 7;
    std::size_t bad = 0;
    EXPECT_EQ(utf8::decode(c.bytes, 0, cp, bad), 0u);
    EXPECT_EQ(bad, c.bad);
    EXPECT_EQ(cp, 7u);
  }
}

TEST(Utf8, WhiteSpaceIsExactlyTheUnicodeSet) {
  const std::set<std::uint32_t> white = {0x09,   0x0A,   0x0B,   0x0C,   0x0D,   0x20,   0x85,
                                         0xA0,   0x1680, 0x2000, 0x2001, 0x2002, 0x2003, 0x2004,
                                         0x2005, 0x2006, 0x2007, 0x2008, 0x2009, 0x200A, 0x2028,
                                         0x2029, 0x202F, 0x205F, 0x3000};
  for (std::uint32_t cp = 0; cp <= 0x10FFFF; ++cp) {
    if (!is_scalar(cp)) continue;
    const std::string s = encoded(cp);
    const std::size_t want = white.count(cp) ? s.size() : 0;
    if (utf8::white_space_at(s, 0) != want) {
      ADD_FAILURE() << "U+" << std::hex << cp;
      return;
    }
  }
  // Only whole encodings count: a prefix of one, cut by the end of the text, is no space.
  EXPECT_EQ(utf8::white_space_at("\xE3\x80", 0), 0u);
  EXPECT_EQ(utf8::white_space_at("\xC2", 0), 0u);
  EXPECT_EQ(utf8::white_space_at("a", 1), 0u);
  EXPECT_EQ(utf8::white_space_at("a\xE2\x80\xAF", 1), 3u);
}

}  // namespace
}  // namespace vellumtide::core
