// Inputs found by the fuzz targets in fuzz/, kept as regression cases on the streaming road: a
// message goes through the envelope handler and what reaches the channel must read as JSON.
#include <gtest/gtest.h>
#include <simdjson.h>

#include <memory>
#include <string>
#include <string_view>

#include "broadcast.hpp"
#include "cursor.hpp"
#include "envelope.hpp"
#include "vellumtide/core/dedup.hpp"

namespace vellumtide::translator {
namespace {

// The one event that handling `message` sends, or an empty text.
std::string event_of(std::string_view message) {
  auto [sender, receiver] = make_broadcast(4);
  core::DedupCfg cfg;
  cfg.expected_urls_24h = 1000;
  InstanceContext ctx{{core::DedupFilter::New(cfg),
                       std::make_shared<CursorStore>("unused-cursor.json"), sender, nullptr,
                       /*retain_raw=*/true},
                      Instance{},
                      core::SourceSoftware::Mastodon};
  ctx.instance.host = "fuzz-regression.example";
  handle_envelope(ctx, message);
  auto got = receiver.try_recv();
  return got && got->status == RecvResult::Status::Item ? *got->item : std::string();
}

// A status with an overlong numeric reference in its content (the HTML parser wrapped its value
// round to a lone byte that is not UTF-8) and, in the retained payload, a double whose shortest
// form was digits beyond the 64-bit range (read back as an integer too large).
TEST(FuzzRegression, StreamedEventWithOverlongReferenceAndHugeDoubleReadsBack) {
  const std::string message =
      R"({"event":"update","payload":"{\"id\":\"7\",\"url\":\"https://fuzz-regression.example/@a/7\",)"
      R"(\"account\":{\"acct\":\"a\"},\"content\":\"<p>x&#xFFFFFFEE;y</p>\",)"
      R"(\"meta\":{\"aspect\":-92233720368547758081.5}}"})";
  const std::string event = event_of(message);
  ASSERT_FALSE(event.empty());

  simdjson::dom::parser parser;
  simdjson::dom::element doc;
  ASSERT_EQ(parser.parse(event).get(doc), simdjson::SUCCESS) << event;
  std::string_view text;
  ASSERT_EQ(doc["text"].get_string().get(text), simdjson::SUCCESS);
  EXPECT_EQ(text, "x\xEF\xBF\xBDy");
  double aspect = 0;
  ASSERT_EQ(doc["raw"]["meta"]["aspect"].get_double().get(aspect), simdjson::SUCCESS) << event;
  EXPECT_EQ(aspect, -92233720368547758081.5);
}

}  // namespace
}  // namespace vellumtide::translator
