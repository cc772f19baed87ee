// Runs every status of the shared real-server fixtures through normalize_status and
// encode_event_json, when those fixtures are present beside the project.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "vellumtide/core/html_strip.hpp"
#include "vellumtide/core/normalizer.hpp"

namespace vellumtide::core {
namespace {

namespace fs = std::filesystem;
using simdjson::dom::element;

constexpr std::string_view kHost = "fixture.example";

std::optional<element> member(element v, const char* key) {
  element out;
  // get returns a nonzero error code when the key is missing, which also gives nothing.
  if (!v.is_object() || v[key].get(out)) return std::nullopt;
  return out;
}

std::optional<std::string_view> string_member(element v, const char* key) {
  auto m = member(v, key);
  if (!m || !m->is_string()) return std::nullopt;
  return m->get_string().value();
}

// The rejection that the payload should meet, worked out from the fixture directly.
std::optional<std::string> expected_rejection(element payload) {
  // Follows normalize_post's order: url of the status, id of the wrapper, then account and acct of
  // the status.
  auto reblog = member(payload, "reblog");
  const element status = reblog && !reblog->is_null() ? *reblog : payload;
  if (!string_member(status, "url")) return "status missing url";
  // The id must be a JSON string, so a numeric id is expected to be rejected here.
  if (!string_member(payload, "id")) return "status missing id";
  auto account = member(status, "account");
  if (!account) return "status missing account";
  if (!string_member(*account, "acct")) return "account missing acct";
  return std::nullopt;
}

std::vector<std::string> keys_of(element obj) {
  std::vector<std::string> keys;
  const simdjson::dom::object members = obj.get_object().value();
  for (auto [k, v] : members) keys.emplace_back(k);
  return keys;
}

// Facts chosen from individual fixtures, keyed by the start of the file name.
void check_chosen(const std::string& file, const NormalizedEvent& e) {
  // rfind with position 0 succeeds only on a match at the very start, so it tests for a prefix.
  auto starts = [&](std::string_view prefix) { return file.rfind(prefix, 0) == 0; };
  if (starts("01_")) {
    EXPECT_EQ(e.account, "Gargron@fixture.example");
    EXPECT_EQ(e.author_instance, "fixture.example");
    // The first 61 bytes: the quoted sentence and the newline after it.
    EXPECT_EQ(e.text->substr(0, 61),
              "\"I lost my inheritance with one wrong digit on my sort code\"\n");
  } else if (starts("02_")) {
    EXPECT_EQ(e.spoiler_text, "test post for mastodon.py stuff");
    EXPECT_TRUE(e.sensitive);
    EXPECT_EQ(e.tags, std::vector<std::string>{"thisisahashtag"});
    EXPECT_EQ(e.mention_handles, std::vector<std::string>{"halcy@icosahedron.website"});
    EXPECT_EQ(e.media_count, 1u);
    EXPECT_EQ(e.languages, std::vector<std::string>{"de"});
  } else if (starts("03_")) {
    EXPECT_EQ(e.text, "");
    EXPECT_EQ(e.media_count, 1u);
  } else if (starts("05_")) {
    EXPECT_EQ(e.kind, EventKind::Boost);
    EXPECT_EQ(e.id, "117020569768720055");
    EXPECT_EQ(e.url, "http://localhost:3000/@mastodonpy_test_2/117020569685834492");
    EXPECT_EQ(e.text, "rootin tooting and shootin");
  } else if (starts("05b_")) {
    EXPECT_EQ(e.kind, EventKind::Boost);
    EXPECT_EQ(e.visibility, Visibility::Public);  // the boosted status's, not the wrapper's
  } else if (starts("06_")) {
    EXPECT_EQ(e.visibility, Visibility::Unlisted);
    EXPECT_EQ(e.account, "halcy@fixture.example");
    EXPECT_NE(e.text->find("it\xE2\x80\x98s just ads"), std::string::npos);
  } else if (starts("07_")) {
    EXPECT_EQ(e.author_instance, "mstdn.jp");
    EXPECT_NE(e.text->find("\xF0\x9F\xA5\xBA"), std::string::npos);
  } else if (starts("09_") || starts("12_")) {
    EXPECT_TRUE(e.languages.empty());
  } else if (starts("11_")) {
    EXPECT_EQ(e.account, "h4lcy.bsky.social@bsky.brid.gy");
    EXPECT_EQ(e.author_instance, "bsky.brid.gy");
  }
}

// Feeds one payload through normalize_status with raw retention and compares the outcome with
// expected_rejection. It counts each result in outcomes under the rejection reason or
// "normalized".
void check_status(const std::string& file, element payload, std::map<std::string, int>& outcomes) {
  StatusInput input;
  input.instance = kHost;
  input.time_us = 1700000000000000;
  input.payload = payload;
  input.source_software = SourceSoftware::Mastodon;
  input.retain_raw = true;
  const auto result = normalize_status(input);
  const auto rejection = expected_rejection(payload);
  if (rejection) {
    // ASSERT ends only this call, so the remaining statuses in the file are still checked.
    ASSERT_FALSE(result) << "expected " << *rejection;
    EXPECT_EQ(result.error(), CoreError::normalize(*rejection));
    ++outcomes[*rejection];
    return;
  }
  ASSERT_TRUE(result) << result.error().to_string();
  ++outcomes["normalized"];
  const NormalizedEvent& e = result.value();

  auto reblog = member(payload, "reblog");
  const bool boost = reblog && !reblog->is_null();
  const element status = boost ? *reblog : payload;
  EXPECT_EQ(e.kind, boost ? EventKind::Boost : EventKind::Create);
  EXPECT_EQ(e.id, *string_member(payload, "id"));
  EXPECT_EQ(e.url, *string_member(status, "url"));
  EXPECT_EQ(e.boost_of_url.has_value(), boost);
  // The expected handle is built with the same qualify_handle, so only the choice of fields is
  // under test here.
  EXPECT_EQ(e.account, qualify_handle(*string_member(*member(status, "account"), "acct"), kHost));
  EXPECT_EQ(e.author_instance, e.account.substr(e.account.find('@') + 1));
  const auto content = string_member(status, "content");
  if (content && !content->empty()) {
    EXPECT_EQ(e.text, strip_html(*content));
    EXPECT_EQ(e.text->find("</"), std::string::npos);
    EXPECT_EQ(e.text->find("\n\n"), std::string::npos);
  }
  // Every normalized fixture is expected to carry a media_attachments array.
  EXPECT_EQ(e.media_count, member(status, "media_attachments")->get_array().size());
  check_chosen(file, e);

  // The encoded event is valid JSON with the members in their fixed order, and `raw` holds the
  // payload in the same sorted form it would be written in again.
  const EncodedEvent bytes = encode_event_json(e).value();
  simdjson::dom::parser parser;
  element back;
  ASSERT_EQ(parser.parse(bytes).get(back), simdjson::SUCCESS) << bytes;
  // The fixed member order, with the optional members inserted only when they are set.
  std::vector<std::string> want = {
      "time_us", "kind", "source_instance", "author_instance", "account", "source_software",
      "url",     "id"};
  if (e.in_reply_to_url) want.push_back("in_reply_to_url");
  if (boost) want.push_back("boost_of_url");
  if (e.text) want.push_back("text");
  want.insert(want.end(), {"languages", "sensitive"});
  if (e.spoiler_text) want.push_back("spoiler_text");
  want.insert(want.end(), {"visibility", "tags", "mention_handles", "media_count", "raw"});
  EXPECT_EQ(keys_of(back), want);
  std::string raw_again;
  // Sorting the decoded raw again must reproduce it byte for byte, so raw was already sorted and
  // free of repeated keys, and the encoder kept it unchanged.
  append_sorted_json(raw_again, back["raw"].value());
  EXPECT_EQ(raw_again, *e.raw);
}

TEST(Corpus, SharedFixtureStatuses) {
  const fs::path root = VELLUMTIDE_SHARED_FIXTURES;
  if (!fs::is_directory(root / "statuses") || !fs::is_directory(root / "timelines"))
    GTEST_SKIP() << "shared fixtures not found at " << root;

  std::vector<fs::path> files;
  // Only .json files count, and response-header dumps are left out.
  for (const char* dir : {"statuses", "timelines"})
    for (const auto& entry : fs::recursive_directory_iterator(root / dir))
      if (entry.is_regular_file() && entry.path().extension() == ".json" &&
          entry.path().filename().string().find("response-headers") == std::string::npos)
        files.push_back(entry.path());
  // Sorting gives the same order on every run.
  std::sort(files.begin(), files.end());

  std::map<std::string, int> outcomes;
  for (const auto& path : files) {
    const std::string name = path.filename().string();
    SCOPED_TRACE(name);
    std::map<std::string, int> here;
    simdjson::dom::parser parser;
    element doc;
    ASSERT_EQ(parser.load(path.string()).get(doc), simdjson::SUCCESS);
    // Timeline files hold an array of statuses, while status files hold a single object.
    if (doc.is_array()) {
      const simdjson::dom::array page = doc.get_array().value();
      for (element status : page) check_status(name, status, here);
    } else {
      check_status(name, doc, here);
    }
    if (name.rfind("mstdn.jp-2017", 0) == 0) {  // ids are JSON numbers on this old page
      EXPECT_EQ(here, (std::map<std::string, int>{{"status missing id", 20}}));
    }
    for (const auto& [k, n] : here) outcomes[k] += n;
  }
  // At least 25 normalized statuses in total, so a corpus in which everything is rejected fails.
  EXPECT_GE(outcomes["normalized"], 25);
  std::string summary;
  for (const auto& [k, n] : outcomes) summary += k + ": " + std::to_string(n) + "; ";
  // The per-outcome counts go into the test report as a property.
  RecordProperty("outcomes", summary);
}

}  // namespace
}  // namespace vellumtide::core
