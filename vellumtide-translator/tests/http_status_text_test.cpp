/*
 * Checks that status_text joins each code to its standard phrase (418 included) and falls back to
 * "<unknown status code>" for unlisted codes such as 299 or 444, while reason_phrase gives the
 * bare phrase, or an empty string for an unknown code.
 */
#include "http_status_text.hpp"

#include <gtest/gtest.h>

#include <utility>

namespace vellumtide::translator {
namespace {

TEST(HttpStatusText, UsesTheStandardPhrases) {
  const std::pair<unsigned, const char*> cases[] = {
      {101, "101 Switching Protocols"},
      {200, "200 OK"},
      {203, "203 Non Authoritative Information"},
      {401, "401 Unauthorized"},
      {404, "404 Not Found"},
      {429, "429 Too Many Requests"},
      {503, "503 Service Unavailable"},
      {418, "418 I'm a teapot"},
      {299, "299 <unknown status code>"},
      {444, "444 <unknown status code>"},
      {499, "499 <unknown status code>"},
      {599, "599 <unknown status code>"},
  };
  for (const auto& [code, text] : cases) {
    SCOPED_TRACE(code);
    EXPECT_EQ(status_text(code), text);
  }
  EXPECT_EQ(reason_phrase(404), "Not Found");
  EXPECT_EQ(reason_phrase(444), "");
}

}  // namespace
}  // namespace vellumtide::translator
