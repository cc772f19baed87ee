/*
 * Tests normalize_status, which turns an upstream status payload parsed by simdjson into a
 * NormalizedEvent. The helpers fill a StatusInput with a fixed host, time and software, then
 * return either the result or the event, recording a failure if the status is rejected. encoded
 * adds encode_event_json so that whole events can be compared as text. Cases cover kinds, boosts,
 * rejection reasons, fallbacks for malformed optional members, handle qualification, tag
 * lower-casing, repeated keys, delete payloads and the raw copy.
 */
#include "vellumtide/core/normalizer.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace vellumtide::core {
namespace {

// The receiving instance. It becomes source_instance, qualifies bare handles, and is the base of
// delete URLs.
constexpr std::string_view kHost = "h.example";

// The result outlives the local parser, so everything normalize_status puts into the event must be
// copied out of the parsed document.
Result<NormalizedEvent, CoreError> normalize(std::string_view json,
                                             UpstreamKind kind = UpstreamKind::Update,
                                             bool retain_raw = false) {
  simdjson::dom::parser parser;
  StatusInput input;
  input.instance = kHost;
  // Every encoded event therefore shows time_us 42 and source_software mastodon.
  input.time_us = 42;
  input.payload = parser.parse(json.data(), json.size()).value();
  input.source_software = SourceSoftware::Mastodon;
  input.kind = kind;
  input.retain_raw = retain_raw;
  return normalize_status(input);
}

// On rejection, the failure is recorded and an empty event is returned, so the calling test keeps
// going and its other expectations fail visibly.
NormalizedEvent event_of(std::string_view json, UpstreamKind kind = UpstreamKind::Update,
                         bool retain_raw = false) {
  auto r = normalize(json, kind, retain_raw);
  if (!r) ADD_FAILURE() << "rejected: " << r.error().to_string();
  return r ? std::move(r).value() : NormalizedEvent{};
}

std::string encoded(std::string_view json, UpstreamKind kind = UpstreamKind::Update,
                    bool retain_raw = false) {
  return encode_event_json(event_of(json, kind, retain_raw)).value();
}

// The three members normalize_status requires; the rejection cases show that the absence of any
// one of them is an error.
constexpr std::string_view kMinimal =
    R"({"url":"https://h.example/@u/1","id":"1","account":{"acct":"u"}})";

// Even with content absent, text is written as an empty string. The bare acct gains the receiving
// host, which also becomes author_instance.
TEST(Normalizer, MinimalStatus) {
  EXPECT_EQ(encoded(kMinimal),
            R"({"time_us":42,"kind":"create","source_instance":"h.example",)"
            R"("author_instance":"h.example","account":"u@h.example","source_software":"mastodon",)"
            R"("url":"https://h.example/@u/1","id":"1","text":"","languages":[],"sensitive":false,)"
            R"("visibility":"other","tags":[],"mention_handles":[],"media_count":0})");
}

// Kind follows the upstream kind (create for an update, edit for a status update) unless the
// status has an object reblog. An object reblog makes it a boost even on a status update, while a
// null reblog counts as none.
TEST(Normalizer, Kinds) {
  const std::string boost =
      R"({"id":"2","reblog":{"url":"u","id":"1","account":{"acct":"a"}},"url":"w"})";
  const std::string null_reblog = R"({"url":"u","id":"1","account":{"acct":"a"},"reblog":null})";
  EXPECT_EQ(event_of(kMinimal).kind, EventKind::Create);
  EXPECT_EQ(event_of(kMinimal, UpstreamKind::StatusUpdate).kind, EventKind::Edit);
  EXPECT_EQ(event_of(null_reblog).kind, EventKind::Create);
  EXPECT_FALSE(event_of(null_reblog).boost_of_url);
  EXPECT_EQ(event_of(boost).kind, EventKind::Boost);
  EXPECT_EQ(event_of(boost, UpstreamKind::StatusUpdate).kind, EventKind::Boost);
}

// A boost reports the boosted status's url, author, content, visibility and metadata but keeps the
// outer id, and it drops the outer tags. HTML is stripped from the content and tags are
// lower-cased. Mentions are qualified with the receiving host, not the boosted author's instance,
// and media_count counts the attachments.
TEST(Normalizer, BoostTakesTheBoostedStatusButItsOwnId) {
  const std::string payload =
      R"({"id":"900","url":"https://h.example/@b/900/activity","content":"","visibility":"unlisted",)"
      R"("account":{"acct":"b"},"tags":[{"name":"outer"}],"reblog":{"id":"5",)"
      R"("url":"https://r.example/@a/5","content":"<p>Hi <b>there</b></p>",)"
      R"("account":{"acct":"a@r.example"},"visibility":"public","sensitive":true,)"
      R"("spoiler_text":"cw","language":"en","in_reply_to_url":null,"tags":[{"name":"Café"}],)"
      R"("mentions":[{"acct":"c"}],"media_attachments":[{},{}]}})";
  EXPECT_EQ(encoded(payload),
            R"({"time_us":42,"kind":"boost","source_instance":"h.example",)"
            R"("author_instance":"r.example","account":"a@r.example","source_software":"mastodon",)"
            R"("url":"https://r.example/@a/5","id":"900","boost_of_url":"https://r.example/@a/5",)"
            R"("text":"Hi there","languages":["en"],"sensitive":true,"spoiler_text":"cw",)"
            R"("visibility":"public","tags":["café"],"mention_handles":["c@h.example"],)"
            R"("media_count":2})");
}

// Checks run in the order url, id, account, acct, and the first failure is reported. A member of
// the wrong type counts as missing. For a boost, url and account come from the reblog while id
// comes from the outer status. A reblog that is neither an object nor null is reported as a
// missing url. A delete payload must be a string or a number.
TEST(Normalizer, Rejections) {
  struct Case {
    const char* payload;
    UpstreamKind kind;
    const char* reason;
  } cases[] = {
      {R"("not an object")", UpstreamKind::Update, "status missing url"},
      {R"([])", UpstreamKind::Update, "status missing url"},
      {R"({})", UpstreamKind::StatusUpdate, "status missing url"},
      {R"({"account":{"acct":"u"}})", UpstreamKind::Update, "status missing url"},
      {R"({"url":5,"id":"1","account":{"acct":"u"}})", UpstreamKind::Update, "status missing url"},
      {R"({"url":null,"id":"1","account":{"acct":"u"}})", UpstreamKind::Update,
       "status missing url"},
      {R"({"id":"1","reblog":"x","url":"u","account":{"acct":"u"}})", UpstreamKind::Update,
       "status missing url"},
      {R"({"id":"1","reblog":{"id":"2","account":{"acct":"u"}},"url":"u","account":{"acct":"u"}})",
       UpstreamKind::Update, "status missing url"},
      {R"({"url":"u","account":{"acct":"u"}})", UpstreamKind::Update, "status missing id"},
      {R"({"url":"u","id":1,"account":{"acct":"u"}})", UpstreamKind::Update, "status missing id"},
      {R"({"reblog":{"url":"u","id":"5","account":{"acct":"a"}},"url":"w"})", UpstreamKind::Update,
       "status missing id"},
      {R"({"url":"u","id":"1"})", UpstreamKind::Update, "status missing account"},
      {R"({"id":"1","reblog":{"url":"u"},"url":"u","account":{"acct":"u"}})", UpstreamKind::Update,
       "status missing account"},
      {R"({"url":"u","id":"1","account":null})", UpstreamKind::Update, "account missing acct"},
      {R"({"url":"u","id":"1","account":"u"})", UpstreamKind::Update, "account missing acct"},
      {R"({"url":"u","id":"1","account":{"acct":7}})", UpstreamKind::Update,
       "account missing acct"},
      {R"({"url":"u","id":"1","account":{"username":"u"}})", UpstreamKind::Update,
       "account missing acct"},
      {R"({"url":"u","id":"1"})", UpstreamKind::Delete, "delete payload was not a status id"},
      {R"(null)", UpstreamKind::Delete, "delete payload was not a status id"},
      {R"(true)", UpstreamKind::Delete, "delete payload was not a status id"},
      {R"(["1"])", UpstreamKind::Delete, "delete payload was not a status id"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.payload);
    const auto r = normalize(c.payload, c.kind);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), CoreError::normalize(c.reason));
  }
}

// Each case adds one member to a minimal status and checks only the field it affects. Malformed
// values fall back without rejecting the status: text becomes empty, reply url becomes none,
// visibility becomes Other (matching is exact and case-sensitive), sensitive becomes false, and
// lists and media_count become empty or zero. Paragraphs become newline-separated lines. Empty
// strings are kept, except that an empty spoiler_text means none.
TEST(Normalizer, OptionalFieldFallbacks) {
  using Check = std::function<void(const NormalizedEvent&)>;
  using Opt = std::optional<std::string>;
  using List = std::vector<std::string>;
  struct Case {
    const char* extra;  // members added to a minimal status
    Check check;
  } cases[] = {
      {R"("content":"")", [](auto& e) { EXPECT_EQ(e.text, Opt("")); }},
      {R"("content":7)", [](auto& e) { EXPECT_EQ(e.text, Opt("")); }},
      {R"("content":"<br>")", [](auto& e) { EXPECT_EQ(e.text, Opt("")); }},
      {R"("content":"<p>a</p><p>b</p>")", [](auto& e) { EXPECT_EQ(e.text, Opt("a\nb")); }},
      {R"("in_reply_to_url":"")", [](auto& e) { EXPECT_EQ(e.in_reply_to_url, Opt("")); }},
      {R"("in_reply_to_url":"https://x/1")",
       [](auto& e) { EXPECT_EQ(e.in_reply_to_url, Opt("https://x/1")); }},
      {R"("in_reply_to_url":null)", [](auto& e) { EXPECT_EQ(e.in_reply_to_url, std::nullopt); }},
      {R"("in_reply_to_url":5)", [](auto& e) { EXPECT_EQ(e.in_reply_to_url, std::nullopt); }},
      {R"("visibility":"public")", [](auto& e) { EXPECT_EQ(e.visibility, Visibility::Public); }},
      {R"("visibility":"unlisted")",
       [](auto& e) { EXPECT_EQ(e.visibility, Visibility::Unlisted); }},
      {R"("visibility":"Public")", [](auto& e) { EXPECT_EQ(e.visibility, Visibility::Other); }},
      {R"("visibility":"public ")", [](auto& e) { EXPECT_EQ(e.visibility, Visibility::Other); }},
      {R"("visibility":"direct")", [](auto& e) { EXPECT_EQ(e.visibility, Visibility::Other); }},
      {R"("visibility":1)", [](auto& e) { EXPECT_EQ(e.visibility, Visibility::Other); }},
      {R"("sensitive":true)", [](auto& e) { EXPECT_TRUE(e.sensitive); }},
      {R"("sensitive":"true")", [](auto& e) { EXPECT_FALSE(e.sensitive); }},
      {R"("sensitive":1)", [](auto& e) { EXPECT_FALSE(e.sensitive); }},
      {R"("spoiler_text":"")", [](auto& e) { EXPECT_EQ(e.spoiler_text, std::nullopt); }},
      {R"("spoiler_text":null)", [](auto& e) { EXPECT_EQ(e.spoiler_text, std::nullopt); }},
      {R"("spoiler_text":"cw")", [](auto& e) { EXPECT_EQ(e.spoiler_text, Opt("cw")); }},
      {R"("language":"")", [](auto& e) { EXPECT_EQ(e.languages, List{""}); }},
      {R"("language":"de")", [](auto& e) { EXPECT_EQ(e.languages, List{"de"}); }},
      {R"("language":null)", [](auto& e) { EXPECT_EQ(e.languages, List{}); }},
      {R"("language":["de"])", [](auto& e) { EXPECT_EQ(e.languages, List{}); }},
      {R"("tags":{"name":"x"})", [](auto& e) { EXPECT_EQ(e.tags, List{}); }},
      {R"("tags":[{"name":"MixedCase"},{"title":"x"},{"name":5},"bare",{"name":"ÉCOLE"},)"
       R"({"name":""},{"name":"mixedcase"},null])",
       [](auto& e) {
         // Tags keep their order, duplicates and empty names, and are lower-cased; entries without
         // a string name are skipped.
         EXPECT_EQ(e.tags, (List{"mixedcase", "école", "", "mixedcase"}));
       }},
      {R"("mentions":[{"acct":"x"},{"acct":"y@z.example"},{"username":"q"},"w",{"acct":null}])",
       [](auto& e) {
         // Only entries with a string acct contribute, and bare ones gain the receiving host.
         EXPECT_EQ(e.mention_handles, (List{"x@h.example", "y@z.example"}));
       }},
      {R"("mentions":"x")", [](auto& e) { EXPECT_EQ(e.mention_handles, List{}); }},
      {R"("media_attachments":[1,{},null])", [](auto& e) { EXPECT_EQ(e.media_count, 3u); }},
      {R"("media_attachments":{"a":1})", [](auto& e) { EXPECT_EQ(e.media_count, 0u); }},
      {R"("media_attachments":null)", [](auto& e) { EXPECT_EQ(e.media_count, 0u); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.extra);
    const std::string payload =
        std::string(R"({"url":"u","id":"1","account":{"acct":"u"},)") + c.extra + "}";
    c.check(event_of(payload));
  }
}

// A boost's text comes only from the reblog. If the reblog's content is empty, null or absent,
// text is none, even though the outer status has content; a plain status would get an empty string
// instead.
TEST(Normalizer, BoostWithoutContentHasNoText) {
  for (const char* content : {R"(,"content":"")", R"(,"content":null)", ""}) {
    SCOPED_TRACE(content);
    const std::string payload = std::string(R"({"id":"2","url":"w","content":"<p>outer</p>",)") +
                                R"("reblog":{"url":"u","account":{"acct":"a"})" + content + "}}";
    EXPECT_EQ(event_of(payload).text, std::nullopt);
  }
}

// An acct containing @ is kept as it is, and its author instance is everything after the first @,
// even if that is empty or holds another @. Otherwise @ and the receiving host are appended, even
// to an empty acct.
TEST(Normalizer, Handles) {
  struct Case {
    const char* acct;
    const char* handle;
    const char* author_instance;
  } cases[] = {
      {"u", "u@h.example", "h.example"},
      {"u@remote.example", "u@remote.example", "remote.example"},
      {"@u@x.example", "@u@x.example", "u@x.example"},
      {"u@", "u@", ""},
      {"", "@h.example", "h.example"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.acct);
    EXPECT_EQ(qualify_handle(c.acct, kHost), c.handle);
    const std::string payload =
        std::string(R"({"url":"u","id":"1","account":{"acct":")") + c.acct + R"("}})";
    const NormalizedEvent e = event_of(payload);
    EXPECT_EQ(e.account, c.handle);
    EXPECT_EQ(e.author_instance, c.author_instance);
  }
}

// Lower-casing is full Unicode, and some mappings change the byte length. Capital sigma becomes
// final sigma when a cased letter precedes it and no cased letter follows, skipping apostrophes
// and combining marks in both directions. So ΣΣ gives σς, and a lone Σ stays σ. Uncased characters
// pass through unchanged.
TEST(Normalizer, TagNamesUseTheFullUnicodeLowerCase) {
  struct Case {
    const char* name;
    const char* lowered;
  } cases[] = {
      {"ASCII", "ascii"},
      {"ÀÉÎÕÜ", "àéîõü"},
      {"Straße", "straße"},
      {"ẞ", "ß"},
      {"İstanbul", "i\xCC\x87stanbul"},  // dotted capital I becomes i and a combining dot
      {"ǅungla", "ǆungla"},              // title-case digraph
      {"ΟΔΟΣ", "οδος"},                  // final sigma
      {"ΣΑ", "σα"},
      {"Σ", "σ"},  // no cased letter before it
      {"ΑΣ.", "ας."},
      {"ΣΣ", "σς"},
      {"Α'Σ", "α'ς"},                // the apostrophe is skipped going back
      {"ΑΣ'Α", "ασ'α"},              // and going forward
      {"Α\xCC\x81Σ", "α\xCC\x81ς"},  // so is a combining accent
      {"ΑΣ1", "ας1"},
      {"ΆΝΘΡΩΠΟΣ ΚΑΙ", "άνθρωπος και"},
      {"КИРИЛЛИЦА", "кириллица"},
      {"ԱՐԵՎ", "արեվ"},
      {"\xE2\x84\xAA\xE2\x84\xA6", "kω"},        // Kelvin and Ohm signs
      {"ᎠᏴ", "ꭰᏼ"},                          // Cherokee
      {"\xF0\x90\x90\x80", "\xF0\x90\x90\xA8"},  // Deseret, beyond the BMP
      {"日本語タグ", "日本語タグ"},
      {"ⅫⒶ", "ⅻⓐ"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string payload = R"({"url":"u","id":"1","account":{"acct":"u"},"tags":[{"name":")";
    payload += c.name;
    payload += R"("}]})";
    EXPECT_EQ(event_of(payload).tags, std::vector<std::string>{c.lowered});
  }
}

// At every level, including inside account, tags and mentions, the last occurrence of a repeated
// key decides. A later null reblog therefore cancels an earlier object one, and the status stays a
// create.
TEST(Normalizer, RepeatedKeysTakeTheLaterValue) {
  const NormalizedEvent e = event_of(
      R"({"url":"a","url":"b","id":"1","id":"2","account":{"acct":"x"},)"
      R"("account":{"acct":"x","acct":"y"},"reblog":{"url":"z","id":"9","account":{"acct":"q"}},)"
      R"("reblog":null,"tags":[{"name":"A","name":"B"}],"mentions":[{"acct":"m","acct":"n"}]})");
  EXPECT_EQ(e.kind, EventKind::Create);
  EXPECT_EQ(e.url, "b");
  EXPECT_EQ(e.id, "2");
  EXPECT_EQ(e.account, "y@h.example");
  EXPECT_EQ(e.tags, std::vector<std::string>{"b"});
  EXPECT_EQ(e.mention_handles, std::vector<std::string>{"n@h.example"});

  // The later value wins even when it invalidates the status: a trailing non-string url rejects it
  // despite the valid earlier one.
  const auto r = normalize(R"({"url":"u","id":"1","account":{"acct":"x"},"url":7})");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().detail, "status missing url");
}

TEST(Normalizer, DeletePath) {
  // A delete carries the placeholder account ?@host, a URL built from the host and the id, and no
  // text. raw is not emitted even when retain_raw is set.
  EXPECT_EQ(encoded(R"("123")", UpstreamKind::Delete, true),
            R"({"time_us":42,"kind":"delete","source_instance":"h.example",)"
            R"("author_instance":"h.example","account":"?@h.example","source_software":"mastodon",)"
            R"("url":"https://h.example/web/statuses/123","id":"123","languages":[],)"
            R"("sensitive":false,"visibility":"other","tags":[],"mention_handles":[],)"
            R"("media_count":0})");
  // A numeric id encodes the same way as its string form.
  EXPECT_EQ(encoded("123", UpstreamKind::Delete), encoded(R"("123")", UpstreamKind::Delete));

  struct Case {
    const char* payload;
    const char* id;
  } cases[] = {
      {R"("")", ""},
      {R"("a/b?c d")", "a/b?c d"},
      {"-5", "-5"},
      {"0", "0"},
      {"18446744073709551615", "18446744073709551615"},
      {"-9223372036854775808", "-9223372036854775808"},
      {"1.5", "1.5"},
      {"1.0", "1.0"},
      {"1E2", "100.0"},
      {"0.1", "0.1"},
      {"-0.0", "-0.0"},
      {"1e300", "1e300"},
      {"2.5e-7", "2.5e-7"},
      {"1e20", "1e20"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.payload);
    const NormalizedEvent e = event_of(c.payload, UpstreamKind::Delete);
    EXPECT_EQ(e.id, c.id);
    EXPECT_EQ(e.url, std::string("https://h.example/web/statuses/") + c.id);
  }
}

// With retain_raw set, raw is the payload re-serialised compactly. Keys are sorted by byte value
// at every level, so uppercase comes first and non-ASCII last. A repeated key keeps only its last
// value, escapes are normalised, integers stay exact and doubles use the append_json_double form.
TEST(Normalizer, RawIsASortedCompactCopyOfThePayload) {
  const std::string payload =
      "{\"url\" : \"u\", \"id\":\"1\",\n \"b\":{\"z\":1},\"account\":{\"acct\":\"u\"},"
      R"("c":{"z":1,"a":[true,null,{"y":"\"q\"","x":-2}]},"a":1.5,"n":18446744073709551615,)"
      R"("m":-9223372036854775808,"e":1E2,"f":1.0,"d":"\u0001\u00e9\/","Z":0,"é":[],)"
      R"("b2":"x","b":{"k":0},"o":{}})";
  EXPECT_EQ(
      event_of(payload, UpstreamKind::Update, true).raw,
      R"({"Z":0,"a":1.5,"account":{"acct":"u"},"b":{"k":0},"b2":"x",)"
      R"("c":{"a":[true,null,{"x":-2,"y":"\"q\""}],"z":1},"d":"\u0001é/","e":100.0,"f":1.0,)"
      R"("id":"1","m":-9223372036854775808,"n":18446744073709551615,"o":{},"url":"u","é":[]})");
  // Without retain_raw, raw is absent.
  EXPECT_EQ(event_of(payload).raw, std::nullopt);

  // For a boost, raw is the whole outer payload, not just the reblog, and in the encoded event it
  // is the final member.
  const std::string boost = R"({"id":"2","url":"w","reblog":{"url":"u","account":{"acct":"a"}}})";
  EXPECT_EQ(event_of(boost, UpstreamKind::Update, true).raw,
            R"({"id":"2","reblog":{"account":{"acct":"a"},"url":"u"},"url":"w"})");
  const std::string enc = encoded(boost, UpstreamKind::Update, true);
  EXPECT_EQ(enc.substr(enc.find(",\"raw\":")),
            R"(,"raw":{"id":"2","reblog":{"account":{"acct":"a"},"url":"u"},"url":"w"}})");
}

}  // namespace
}  // namespace vellumtide::core
