/*
 * Tests the event model's JSON output: member order and omission of unset optional members in
 * encode_event_json, string escaping in append_json_string, and the number format of
 * append_json_double. It also covers how software names map to SourceSoftware, the three text
 * forms of that type, and CoreError's display text.
 */
#include "vellumtide/core/model.hpp"

#include <gtest/gtest.h>

namespace vellumtide::core {
namespace {

// Sets only the identifying strings and time. The first test's expected output shows the defaults
// of everything else: create, unknown, other, empty lists and zero.
NormalizedEvent minimal_event() {
  NormalizedEvent e;
  e.time_us = 0;
  e.source_instance = "a.example";
  e.author_instance = "b.example";
  e.account = "u@b.example";
  e.url = "https://b.example/@u/1";
  e.id = "1";
  return e;
}

// Unset optional members (in_reply_to_url, boost_of_url, text, spoiler_text, raw) are left out
// entirely rather than written as null.
TEST(Model, MinimalEventHasFourteenMembersInOrder) {
  EXPECT_EQ(encode_event_json(minimal_event()).value(),
            R"({"time_us":0,"kind":"create","source_instance":"a.example",)"
            R"("author_instance":"b.example","account":"u@b.example","source_software":"unknown",)"
            R"("url":"https://b.example/@u/1","id":"1","languages":[],"sensitive":false,)"
            R"("visibility":"other","tags":[],"mention_handles":[],"media_count":0})");
}

// An optional member set to an empty string is still written. raw is embedded as JSON rather than
// quoted. time_us and media_count of 2^64-1 and 2^32-1 are written in full.
TEST(Model, OptionalMembersListsAndRaw) {
  NormalizedEvent e = minimal_event();
  e.time_us = 18446744073709551615ull;
  e.kind = EventKind::Boost;
  e.source_software = SourceSoftware::GoToSocial;
  e.in_reply_to_url = "";
  e.boost_of_url = e.url;
  e.text = "";
  e.languages = {"en"};
  e.sensitive = true;
  e.spoiler_text = "cw";
  e.visibility = Visibility::Unlisted;
  e.tags = {"a", "b"};
  e.mention_handles = {"x@y"};
  e.media_count = 4294967295u;
  e.raw = R"({"a":1})";
  EXPECT_EQ(encode_event_json(e).value(),
            R"({"time_us":18446744073709551615,"kind":"boost","source_instance":"a.example",)"
            R"("author_instance":"b.example","account":"u@b.example",)"
            R"("source_software":"go_to_social","url":"https://b.example/@u/1","id":"1",)"
            R"("in_reply_to_url":"","boost_of_url":"https://b.example/@u/1","text":"",)"
            R"("languages":["en"],"sensitive":true,"spoiler_text":"cw","visibility":"unlisted",)"
            R"("tags":["a","b"],"mention_handles":["x@y"],"media_count":4294967295,)"
            R"("raw":{"a":1}})");
}

TEST(Model, StringEscapes) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"a\nb\tc\"d", R"("a\nb\tc\"d")"},     {std::string("\x01", 1), R"("\u0001")"},
      {std::string("\0", 1), R"("\u0000")"}, {"\b\f\r\\", R"("\b\f\r\\")"},
      {"\x1f\x7f/", "\"\\u001f\x7f/\""},     {"é😀", "\"é😀\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    std::string out;
    append_json_string(out, c.in);
    EXPECT_EQ(out, c.out);
  }
}

// A double must read back as a double: digits alone ("1", "-0") read as integers and lose the
// sign of zero.
TEST(Model, DoublesKeepAFormThatReadsAsADouble) {
  const struct {
    double value;
    std::string_view text;
  } cases[] = {
      {1.0, "1.0"},
      {-0.0, "-0.0"},
      {0.0, "0.0"},
      {100.0, "100.0"},
      {1.5, "1.5"},
      {-123.456, "-123.456"},
      {0.1, "0.1"},
      {0.001, "0.001"},
      {1e-5, "0.00001"},
      {1e-6, "1e-6"},
      {2.5e-7, "2.5e-7"},
      {1e15, "1000000000000000.0"},
      {1234567890123456.0, "1234567890123456.0"},
      {1e16, "1e16"},
      {1e20, "1e20"},
      {18446744073709551616.0, "1.8446744073709552e19"},
      {-9223372036854775808.0, "-9.223372036854776e18"},
      {1e300, "1e300"},
      {1.7976931348623157e308, "1.7976931348623157e308"},
      {5e-324, "5e-324"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // Starting from x shows that the function appends rather than overwriting.
    std::string out = "x";
    append_json_double(out, c.value);
    EXPECT_EQ(out, "x" + std::string(c.text));
  }
}

// Matching ignores letter case but not surrounding spaces. Several names map to one value, and an
// unrecognised name, including the empty one, gives Unknown.
TEST(Model, SoftwareNames) {
  struct Case {
    const char* name;
    SourceSoftware::Value want;
  } cases[] = {
      {"GoToSocial", SourceSoftware::GoToSocial}, {"gotosocial", SourceSoftware::GoToSocial},
      {"GOTOSOCIAL", SourceSoftware::GoToSocial}, {"Firefish", SourceSoftware::Misskey},
      {"sharkey", SourceSoftware::Misskey},       {"iceshrimp", SourceSoftware::Misskey},
      {"calckey", SourceSoftware::Misskey},       {"mastodon", SourceSoftware::Mastodon},
      {"mastodon ", SourceSoftware::Unknown},     {"", SourceSoftware::Unknown},
      {"lemmy", SourceSoftware::Unknown},         {"PIXELFED", SourceSoftware::Pixelfed},
      {"ÄKKOMA", SourceSoftware::Unknown},        {"Akkoma", SourceSoftware::Akkoma},
      {"pleroma", SourceSoftware::Pleroma},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(SourceSoftware::from_nodeinfo_name(c.name), c.want);
  }
  // Each value has three spellings: one for event JSON, one for log text and one for metric
  // labels.
  SourceSoftware gts = SourceSoftware::GoToSocial;
  EXPECT_EQ(gts.json_text(), "go_to_social");
  EXPECT_EQ(gts.log_text(), "GoToSocial");
  EXPECT_EQ(gts.metric_label(), "gotosocial");
}

// to_string prefixes the detail with a lower-case label for the error kind; the normalize helper's
// errors carry the normalize label.
TEST(Model, CoreErrorDisplay) {
  EXPECT_EQ(CoreError::normalize("status missing url").to_string(),
            "normalize: status missing url");
  EXPECT_EQ((CoreError{CoreError::Kind::Io, "x"}).to_string(), "io: x");
  EXPECT_EQ((CoreError{CoreError::Kind::IpcFrame, "x"}).to_string(), "ipc frame: x");
  EXPECT_EQ((CoreError{CoreError::Kind::Json, "x"}).to_string(), "json: x");
}

}  // namespace
}  // namespace vellumtide::core
