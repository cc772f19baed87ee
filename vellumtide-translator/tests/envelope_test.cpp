// The envelope handler, checked through the metrics, the cursor store and a subscribed receiver.
#include "envelope.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <limits>
#include <thread>

#include "vellumtide/core/log.hpp"

namespace vellumtide::translator {
namespace {

// A text as a JSON string literal.
std::string json_quoted(std::string_view text) {
  std::string out;
  core::append_json_string(out, text);
  return out;
}

// RFC 3339 for now + `offset_s`.
std::string rfc3339_from_now(long offset_s) {
  // The offset is in seconds and may be negative, so rfc3339_from_now(-100) stamps a status 100
  // seconds old. The lag cases then expect a gauge between 100 and 102.
  std::time_t t = std::time(nullptr) + offset_s;
  std::tm tm{};
  // gmtime_r gives UTC, which is why the format below ends in a literal Z. The offset case later
  // replaces that Z to build a +02:00 time.
  gmtime_r(&t, &tm);
  char buf[32];
  // The result is 20 characters with no fractional seconds, for example 2026-12-01T10:00:00Z, well
  // inside the 32-byte buffer.
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

// A status shaped like the ones public servers send; `created_at` is inserted as JSON as given.
std::string status(std::string_view id, std::string_view url,
                   std::string_view created_at = "\"2026-12-01T10:00:00.000Z\"") {
  // Only id, url and created_at vary, and the id also ends the uri. Two statuses with different
  // ids but the same url therefore test deduplication by url, not by id.
  return std::string(R"({"id":")") + std::string(id) + R"(","created_at":)" +
         std::string(created_at) +
         R"(,"in_reply_to_id":null,"sensitive":false,"spoiler_text":"","visibility":"public",)"
         R"("language":"en","uri":"https://a.example/users/alice/statuses/)" +
         std::string(id) + R"(","url":")" + std::string(url) +
         R"(","content":"<p>hello</p>","reblog":null,"account":{"id":"1","username":"alice",)"
         R"("acct":"alice","display_name":"Alice","url":"https://a.example/@alice"},)"
         R"("media_attachments":[],"mentions":[],"tags":[],"emojis":[],"card":null,"poll":null})";
}

// payload_json goes in verbatim as the payload value, so callers can pass an object, null, a bare
// number or an already quoted string. The stream is always public.
std::string envelope(std::string_view event, std::string_view payload_json) {
  return std::string(R"({"stream":["public"],"event":")") + std::string(event) + R"(","payload":)" +
         std::string(payload_json) + "}";
}

// The payload as the server sends it: the JSON text inside a string.
std::string envelope_str(std::string_view event, std::string_view payload_text) {
  return envelope(event, json_quoted(payload_text));
}

// Holds one field per counter a message can move. The fields from envelope_json to normalize are
// parse-error reasons labelled with this harness's host. The drop reasons are labelled by reason
// only, and deduped and emitted carry no label, as counts() reads them.
struct Counts {
  std::uint64_t received = 0, envelope_json = 0, no_payload = 0, payload_inner_json = 0,
                normalize = 0, deduped = 0, serialize_error = 0, emitted = 0, no_subscriber = 0;
  // Defaulted equality compares all nine counters at once, and operator<< below prints both sides
  // when a case fails.
  bool operator==(const Counts&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Counts& c) {
  return os << "{received " << c.received << ", envelope_json " << c.envelope_json
            << ", no_payload " << c.no_payload << ", payload_inner_json " << c.payload_inner_json
            << ", normalize " << c.normalize << ", deduped " << c.deduped << ", serialize_error "
            << c.serialize_error << ", emitted " << c.emitted << ", no_subscriber "
            << c.no_subscriber << "}";
}

// Each harness sets its host's lag gauge to this value before any message. A case whose messages
// must not touch the lag keeps lag_min and lag_max at this value, and so checks the gauge is
// unchanged.
constexpr std::int64_t kUnsetLag = 987654;

// One instance with its own host label, filter, cursor store and channel.
class Harness {
 public:
  // Members initialize in declaration order: host_, then receiver_, then ctx_ (whose make_ctx may
  // emplace into receiver_), then handler_, then before_. So the baseline is read only after
  // everything exists. next_id_ gives each harness a distinct host, so per-host metrics and
  // cursors start apart from other cases'.
  explicit Harness(bool subscribed, bool retain_raw = false)
      : host_("h" + std::to_string(next_id_++) + ".envelope.test"),
        ctx_(make_ctx(host_, subscribed, retain_raw, receiver_)),
        before_(counts()) {
    metrics::INSTANCE_LAG_SECONDS.with({host_}).set(kUnsetLag);
  }

  void handle(std::string_view message) { handler_.handle_envelope(message); }

  // Metrics are process-wide and several are not labelled by host, so only changes since
  // construction are meaningful. Each field is the current value minus the snapshot taken in the
  // constructor.
  Counts delta() const {
    Counts now = counts();
    return {now.received - before_.received,
            now.envelope_json - before_.envelope_json,
            now.no_payload - before_.no_payload,
            now.payload_inner_json - before_.payload_inner_json,
            now.normalize - before_.normalize,
            now.deduped - before_.deduped,
            now.serialize_error - before_.serialize_error,
            now.emitted - before_.emitted,
            now.no_subscriber - before_.no_subscriber};
  }

  // The cursor store is read by host. nullopt means no handled message set a cursor for it.
  std::optional<std::string> cursor() const { return ctx_.cursor->get(host_); }
  std::int64_t lag() const { return metrics::INSTANCE_LAG_SECONDS.with({host_}).value(); }
  const std::string& host() const { return host_; }

  // Every event the subscribed receiver got, in order.
  std::vector<std::string> events() {
    std::vector<std::string> out;
    // An unsubscribed harness has no receiver and reports no events; the case loop then expects
    // zero.
    if (!receiver_) return out;
    // Loops until try_recv gives an empty result, keeping the item of each Item result and
    // skipping any other status.
    while (auto r = receiver_->try_recv())
      if (r->status == RecvResult::Status::Item) out.push_back(*r->item);
    return out;
  }

 private:
  static InstanceContext make_ctx(const std::string& host, bool subscribed, bool retain_raw,
                                  std::optional<Receiver>& receiver) {
    // A capacity of 64 is above any case's message count. The sender always goes into the context,
    // but rx is kept only when subscribed; otherwise it is discarded here. The no-subscriber case
    // then expects its events counted as no_subscriber drops.
    auto [sender, rx] = make_broadcast(64);
    if (subscribed) receiver.emplace(std::move(rx));
    core::DedupCfg cfg;
    // Sized far above the few URLs a case uses, with a low false-positive rate, so distinct URLs
    // are unlikely to be counted as duplicates by chance.
    cfg.expected_urls_24h = 10000;
    cfg.false_positive_rate = 0.0001;
    // The empty path: a store with no file behind it, since these tests never flush.
    InstanceContext ctx{
        {core::DedupFilter::New(cfg), CursorStore::load(""), sender, nullptr, retain_raw},
        Instance{},
        core::SourceSoftware::Mastodon};
    // The host labels the metrics and keys the cursor. It also appears in each emitted event, as
    // the encoding test checks.
    ctx.instance.host = host;
    return ctx;
  }

  Counts counts() const {
    // Each parse-error reason is a separate label pair under this harness's host.
    auto parse = [&](std::string_view reason) {
      return metrics::PARSE_ERRORS_TOTAL.with({host_, reason}).value();
    };
    return {metrics::EVENTS_RECEIVED_TOTAL.with({host_}).value(),
            parse("envelope_json"),
            parse("no_payload"),
            parse("payload_inner_json"),
            parse("normalize"),
            metrics::EVENTS_DEDUPED_TOTAL.with().value(),
            metrics::EVENTS_DROPPED_TOTAL.with({"serialize_error"}).value(),
            metrics::EVENTS_EMITTED_TOTAL.with().value(),
            metrics::EVENTS_DROPPED_TOTAL.with({"no_subscriber"}).value()};
  }

  // Shared by every harness and atomic, because the parser test builds harnesses on a thread of
  // its own.
  static inline std::atomic<int> next_id_{0};
  std::string host_;
  std::optional<Receiver> receiver_;
  InstanceContext ctx_;
  // Declared after ctx_, so ctx_ is fully built when it is passed to the handler.
  EnvelopeHandler handler_{ctx_};
  // Declared last, so the baseline snapshot is taken once the context and handler exist.
  Counts before_;
};

// A message that is received but neither fails nor produces an event moves only this counter, as
// unhandled events do.
Counts received_only(std::uint64_t n = 1) {
  Counts c;
  c.received = n;
  return c;
}

// Copies the counts with emitted replaced, for cases where exactly the emitted counter moves
// besides received.
Counts with_emitted(Counts c, std::uint64_t n) {
  c.emitted = n;
  return c;
}

TEST(HandleEnvelope, EveryOutcomeMovesItsCountersCursorAndLag) {
  const std::string u1 = "https://a.example/@alice/101";
  const std::string u2 = "https://a.example/@alice/102";
  struct Case {
    const char* name;
    std::vector<std::string> messages;
    Counts expected;
    std::optional<std::string> cursor = std::nullopt;  // nullopt: no cursor set
    // A fixed created_at may lie in the past or in the future, and a future one gives a lag of 0.
    // Cases with the default timestamp therefore allow anything from 0 to the maximum.
    std::int64_t lag_min = kUnsetLag, lag_max = kUnsetLag;
    bool subscribed = true;
  };
  // Starts from a Counts and lets a lambda adjust it in place, so each case states only the fields
  // that differ from received_only.
  auto with = [](Counts c, auto&& set) {
    set(c);
    return c;
  };
  const Case cases[] = {
      {"not JSON", {"not json"}, with(received_only(), [](Counts& c) { c.envelope_json = 1; })},
      {"empty text", {""}, with(received_only(), [](Counts& c) { c.envelope_json = 1; })},
      {"text after the value",
       {envelope_str("update", status("101", u1)) + " x"},
       with(received_only(), [](Counts& c) { c.envelope_json = 1; })},
      {"whitespace around the value is fine",
       {" \n" + envelope_str("update", status("101", u1)) + "\t "},
       with(received_only(), [](Counts& c) { c.emitted = 1; }),
       "101",
       0,
       std::numeric_limits<std::int64_t>::max()},
      {"array, number and string messages", {"[1,2]", "42", "\"update\""}, received_only(3)},
      {"events that are not handled",
       {R"({"stream":["user"],"event":"filters_changed"})",
        envelope_str("notification", status("101", u1)), envelope_str("Update", status("101", u1)),
        envelope_str("update ", status("101", u1)), R"({"event":1,"payload":"x"})",
        R"({"payload":"x"})"},
       received_only(6)},
      {"update without payload",
       {R"({"stream":["public"],"event":"update"})"},
       with(received_only(), [](Counts& c) { c.no_payload = 1; })},
      {"update with a null payload is normalized and fails",
       {envelope("update", "null")},
       with(received_only(), [](Counts& c) { c.normalize = 1; })},
      {"update whose payload string is not JSON",
       {envelope_str("update", "{\"id\":")},
       with(received_only(), [](Counts& c) { c.payload_inner_json = 1; })},
      {"status.update whose payload string is not JSON",
       {envelope_str("status.update", "")},
       with(received_only(), [](Counts& c) { c.payload_inner_json = 1; })},
      {"update without url",
       {envelope_str("update", R"({"id":"5","account":{"acct":"alice"}})")},
       with(received_only(), [](Counts& c) { c.normalize = 1; })},
      {"update emitted",
       {envelope_str("update", status("101", u1, json_quoted(rfc3339_from_now(-100))))},
       with(received_only(), [](Counts& c) { c.emitted = 1; }),
       "101",
       100,
       102},
      {"update with an object payload",
       {envelope("update", status("101", u1))},
       with(received_only(), [](Counts& c) { c.emitted = 1; }),
       "101",
       0,
       std::numeric_limits<std::int64_t>::max()},
      {"no subscriber",
       {envelope_str("update", status("101", u1)), envelope_str("update", status("102", u2))},
       with(received_only(2), [](Counts& c) { c.no_subscriber = 2; }),
       "102",
       0,
       std::numeric_limits<std::int64_t>::max(),
       false},
      {"duplicate URL still moves the cursor back and sets the lag",
       {envelope_str("update", status("102", u2, json_quoted(rfc3339_from_now(-10)))),
        envelope_str("status.update", status("101", u2, json_quoted(rfc3339_from_now(-500))))},
       with(received_only(2),
            [](Counts& c) {
              // The second status repeats u2, so it is counted as deduped and not emitted. The
              // expected cursor 101 and lag of 500 still come from it: cursor and lag follow each
              // update that is handled, even one with an older id and timestamp.
              c.emitted = 1;
              c.deduped = 1;
            }),
       "101",
       500,
       502},
      {"delete with an all-digit id",
       {envelope_str("delete", "106692867363994015")},
       with(received_only(), [](Counts& c) { c.emitted = 1; })},
      {"delete whose id is not JSON",
       {envelope_str("delete", "abc"), envelope_str("delete", "0123"), envelope_str("delete", "")},
       with(received_only(3), [](Counts& c) { c.emitted = 3; })},
      {"delete with a number payload",
       {envelope("delete", "77")},
       with(received_only(), [](Counts& c) { c.emitted = 1; })},
      {"delete with an object payload",
       {envelope("delete", R"({"id":"5"})")},
       with(received_only(), [](Counts& c) { c.normalize = 1; })},
      {"the same delete twice is a duplicate",
       {envelope_str("delete", "55"), envelope("delete", "55")},
       with(received_only(2),
            [](Counts& c) {
              // The quoted string "55" and the bare number 55 give the same delete, so the second
              // one is the duplicate.
              c.emitted = 1;
              c.deduped = 1;
            })},
      // The future one last: "just now" may be a second old by the time it is handled.
      {"created_at just now or in the future",
       {envelope_str("update", status("102", u2, json_quoted(rfc3339_from_now(0)))),
        envelope_str("update", status("101", u1, json_quoted(rfc3339_from_now(3600))))},
       with(received_only(2), [](Counts& c) { c.emitted = 2; }),
       "101",
       0,
       0},
      {"created_at with an offset",
       {envelope_str("update", status("101", u1, json_quoted([] {
                                        // now - 60 s written as local time two hours ahead
                                        std::string t = rfc3339_from_now(-60 + 7200);
                                        // The base string is UTC now + 7140 s, ending in Z.
                                        // Replacing the Z with + and appending 02:00 makes it name
                                        // now + 7140 - 7200 = now - 60 s. That is why the expected
                                        // lag is 60 to 62.
                                        t.back() = '+';
                                        return t + "02:00";
                                      }())))},
       with(received_only(), [](Counts& c) { c.emitted = 1; }),
       "101",
       60,
       62},
      {"created_at without offset, not a string, or absent",
       {envelope_str("update", status("101", u1, "\"2026-12-01T10:00:00\"")),
        envelope_str("update", status("102", "https://a.example/@alice/1021", "1796119200")),
        envelope_str("update", status("103", "https://a.example/@alice/1031", "null"))},
       with(received_only(3), [](Counts& c) { c.emitted = 3; }),
       "103"},
      {"a repeated key gives its later value",
       {R"({"event":"delete","payload":"1","event":"update","payload":)" +
        json_quoted(status("101", u1)) + "}"},
       with(received_only(), [](Counts& c) { c.emitted = 1; }),
       "101",
       0,
       std::numeric_limits<std::int64_t>::max()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh harness per case means a new host, so cursor, lag gauge and per-host counters start
    // untouched.
    Harness h(c.subscribed);
    for (const auto& m : c.messages) h.handle(m);
    EXPECT_EQ(h.delta(), c.expected);
    EXPECT_EQ(h.cursor(), c.cursor);
    // The upper bounds allow for the clock moving a second or two between building a message and
    // handling it.
    EXPECT_GE(h.lag(), c.lag_min);
    EXPECT_LE(h.lag(), c.lag_max);
    // Ties the emitted counter to what actually reached the channel; an unsubscribed harness must
    // see nothing.
    EXPECT_EQ(h.events().size(), c.subscribed ? c.expected.emitted : 0u);
  }
}

TEST(HandleEnvelope, SendsTheEncodedEventOfEachKind) {
  // retain_raw makes the encoded create carry a raw member, which is checked below.
  Harness h(true, /*retain_raw=*/true);
  const std::string url = "https://a.example/@alice/101";
  h.handle(envelope_str("update", status("101", url)));
  h.handle(envelope_str("status.update", status("101", url)));
  h.handle(envelope_str("delete", "101"));
  auto events = h.events();
  ASSERT_EQ(events.size(), 2u);  // the edit repeats the URL of the create
  EXPECT_NE(events[0].find("\"create\""), std::string::npos) << events[0];
  EXPECT_NE(events[0].find("\"" + url + "\""), std::string::npos) << events[0];
  // The event names the harness host and the Mastodon source software set in make_ctx.
  EXPECT_NE(events[0].find("\"" + h.host() + "\""), std::string::npos) << events[0];
  EXPECT_NE(events[0].find("\"mastodon\""), std::string::npos) << events[0];
  EXPECT_NE(events[0].find("\"raw\""), std::string::npos) << events[0];
  EXPECT_NE(events[1].find("\"delete\""), std::string::npos) << events[1];
  EXPECT_NE(events[1].find("https://" + h.host() + "/web/statuses/101"), std::string::npos)
      << events[1];
  // The status.update is the duplicate, since it repeats the create's URL.
  EXPECT_EQ(h.delta().deduped, 1u);
}

// An integer beyond the 64-bit ranges anywhere in a message is a double, as every number that is
// not a 64-bit integer: the event goes out with the double in `raw` (the parser refused the whole
// message before).
TEST(HandleEnvelope, IntegersBeyondSixtyFourBitsAreDoubles) {
  const std::string url = "https://a.example/@alice/101";
  // Cuts the status's opening brace and prepends three members. They are one integer just above
  // the unsigned 64-bit maximum, one just below the signed 64-bit minimum, and the first digits
  // again inside a string.
  const std::string big_status =
      R"({"big":18446744073709551616,"neg":-9223372036854775809,"s":"18446744073709551616",)" +
      status("101", url).substr(1);
  // These are the members as the event should show them: both numbers in shortest double form, and
  // the string untouched.
  const std::string big_members[] = {R"("big":1.8446744073709552e19)",
                                     R"("neg":-9.223372036854776e18)",
                                     R"("s":"18446744073709551616")"};
  // Each case places a big integer somewhere different: the status text, a status object, the
  // envelope itself, or a delete id. want lists substrings the single event must contain; for the
  // envelope case, the URL alone shows the message was not refused.
  const struct {
    const char* name;
    std::string message;
    std::vector<std::string> want;  // parts of the event
  } cases[] = {
      {"in the status text",
       envelope_str("update", big_status),
       {big_members[0], big_members[1], big_members[2]}},
      {"in a status object", envelope("status.update", big_status), {big_members[0]}},
      {"in the envelope",
       R"({"n":-99999999999999999999,"event":"update","payload":)" +
           json_quoted(status("101", url)) + "}",
       {R"("url":")" + url + "\""}},
      {"a bare delete id",
       envelope("delete", "18446744073709551616"),
       {R"("id":"1.8446744073709552e19")"}},
      {"a delete id in a string",
       envelope_str("delete", "-9223372036854775809"),
       {R"("id":"-9.223372036854776e18")"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h(true, /*retain_raw=*/true);
    h.handle(c.message);
    // Each case must be received once and emitted once, with no parse error, drop or duplicate.
    EXPECT_EQ(h.delta(), with_emitted(received_only(), 1));
    const auto events = h.events();
    ASSERT_EQ(events.size(), 1u);
    for (const std::string& part : c.want)
      EXPECT_NE(events[0].find(part), std::string::npos) << part << " in " << events[0];
  }
}

TEST(HandleEnvelope, NormalizeFailureIsLoggedAtDebugOnly) {
  const std::string bad = envelope_str("update", R"({"id":"5","account":{"acct":"alice"}})");
  {
    Harness h(true);
    // Initialized without a level, the normalize failure writes nothing to stdout, though the
    // normalize counter still moves.
    core::log::init_with(nullptr, core::log::Format::Json, false);
    testing::internal::CaptureStdout();
    h.handle(bad);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(h.delta().normalize, 1u);
  }
  {
    Harness h(true);
    // With the debug level the same failure becomes one JSON log line on stdout, whose fields are
    // checked below.
    core::log::init_with("debug", core::log::Format::Json, false);
    testing::internal::CaptureStdout();
    h.handle(bad);
    std::string log = testing::internal::GetCapturedStdout();
    // The default is restored right after capturing, before the checks, so later tests do not log
    // at debug.
    core::log::init_with(nullptr, core::log::Format::Json, false);
    EXPECT_NE(log.find("\"level\":\"DEBUG\""), std::string::npos) << log;
    EXPECT_NE(log.find("\"message\":\"normalize failed\""), std::string::npos) << log;
    EXPECT_NE(log.find("\"host\":\"" + h.host() + "\""), std::string::npos) << log;
    // The payload has no url, which is the same normalize failure as the update-without-url case.
    EXPECT_NE(log.find("\"error\":\"normalize: status missing url\""), std::string::npos) << log;
    EXPECT_NE(log.find("\"target\":\"vellumtide_translator::upstream\""), std::string::npos) << log;
  }
}

TEST(HandleEnvelope, OneOffCallsCountLikeTheHandler) {
  Harness h(false);
  // This context has no filter or cursor store and a two-slot channel. Its host is copied from the
  // harness, so the counts of the one-off call land where delta() looks.
  InstanceContext ctx{{nullptr, nullptr, make_broadcast(2).first, nullptr}, Instance{}};
  ctx.instance.host = h.host();
  // The free function must move the same counters as EnvelopeHandler for this input: received plus
  // one envelope_json error.
  handle_envelope(ctx, "not json");
  Counts expected = received_only();
  expected.envelope_json = 1;
  EXPECT_EQ(h.delta(), expected);
}

// The parsers belong to the thread: handlers of different instances reuse them, and a parser grown
// by a huge document gives its memory back after that message. Runs on a thread of its own so that
// the parsers start empty.
TEST(HandleEnvelope, ThreadParsersServeEveryHandlerAndGiveBackHugeDocuments) {
  std::thread([] {
    // A new thread's parsers have not been allocated yet, so their capacity is 0.
    EXPECT_EQ(EnvelopeHandler::thread_parser_capacity(), 0u);
    Harness a(true), b(true);
    a.handle(envelope_str("update", status("301", "https://a.example/@alice/301")));
    // The capacity after one ordinary message is the baseline for what follows.
    const std::size_t normal = EnvelopeHandler::thread_parser_capacity();
    EXPECT_GT(normal, 0u);
    b.handle(envelope_str("update", status("302", "https://a.example/@alice/302")));
    // Harness b reuses the thread's parsers already grown by a, so the capacity stays exactly the
    // same.
    EXPECT_EQ(EnvelopeHandler::thread_parser_capacity(), normal);

    // About 2 MiB: the event still goes out, and neither parser keeps more than 64 KiB after it.
    std::string huge = status("303", "https://a.example/@alice/303");
    // Inserting after the opening brace makes a 2 << 20 = 2,097,152-byte string the status's first
    // member.
    huge.insert(1, R"("padding":")" + std::string(2 << 20, 'x') + R"(",)");
    a.handle(envelope_str("update", huge));
    // The bound is the sum over both thread parsers, 2 × 65,536 = 131,072 bytes.
    EXPECT_LE(EnvelopeHandler::thread_parser_capacity(), std::size_t{2 * (64 << 10)});

    // A delete whose id is not JSON lives in the envelope parser while the payload parse fails.
    b.handle(envelope_str("delete", "not-a-number"));
    auto ea = a.events(), eb = b.events();
    ASSERT_EQ(ea.size(), 2u);
    EXPECT_NE(ea[1].find("https://a.example/@alice/303"), std::string::npos);
    ASSERT_EQ(eb.size(), 2u);
    // The id is put into the URL as given, even though it is not a number.
    EXPECT_NE(eb[1].find("/web/statuses/not-a-number"), std::string::npos) << eb[1];
    // The cursor follows the huge update's id, 303.
    EXPECT_EQ(a.cursor(), "303");
  }).join();
}

// Real streaming frames: every handled event becomes an event or a duplicate, nothing fails.
TEST(HandleEnvelope, RealStreamingFramesAllNormalize) {
  // The directory comes from the VELLUMTIDE_SHARED_FIXTURES macro. Files that cannot be opened add
  // no frames, and with none at all the test is skipped.
  std::filesystem::path dir = std::filesystem::path(VELLUMTIDE_SHARED_FIXTURES) / "streaming";
  std::vector<std::string> frames;
  for (const char* name :
       {"assembled_websocket-frames.jsonl", "docs_websocket-frames_streaming.md.jsonl"}) {
    std::ifstream in(dir / name);
    // Each non-empty line is one frame.
    for (std::string line; std::getline(in, line);)
      if (!line.empty()) frames.push_back(line);
  }
  if (frames.empty()) GTEST_SKIP() << "no streaming fixtures at " << dir;

  Harness h(true);
  std::uint64_t handled = 0;
  for (const auto& f : frames) {
    // A frame counts as handled when its text contains one of these event members as written. The
    // other frames are received but must neither be emitted nor count as errors.
    for (const char* event :
         {R"("event":"update")", R"("event":"status.update")", R"("event":"delete")"})
      if (f.find(event) != std::string::npos) ++handled;
    h.handle(f);
  }
  Counts d = h.delta();
  EXPECT_EQ(d.received, frames.size());
  // No parse-error reason may move for any real frame.
  EXPECT_EQ(d.envelope_json + d.no_payload + d.payload_inner_json + d.normalize, 0u) << d;
  // Every handled frame becomes either an emitted event or a duplicate, never a drop.
  EXPECT_EQ(d.emitted + d.deduped, handled) << d;
  EXPECT_EQ(h.events().size(), d.emitted);
  // At least one real update must have set a cursor.
  EXPECT_TRUE(h.cursor());
}

}  // namespace
}  // namespace vellumtide::translator
