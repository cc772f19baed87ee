// The envelope handler on arbitrary streaming messages. The first input byte sets retain_raw and
// the instance's software; the rest is split at NUL bytes (which no JSON text holds) into the
// messages of one connection, handled by one handler with a fresh dedup filter per input.
// Checks: no memory or UB fault; a message sends at most one item; every item parses as JSON
// (simdjson) as an object holding the event's fixed members; a URL never goes out twice; after a
// sent status that is no deletion, the cursor holds its id. The RFC 3339 reader also gets each
// message as a whole.
#include <simdjson.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <string_view>

#include "broadcast.hpp"
#include "cursor.hpp"
#include "envelope.hpp"
#include "fuzz_check.hpp"
#include "metrics.hpp"
#include "rfc3339.hpp"
#include "vellumtide/core/dedup.hpp"
#include "vellumtide/core/log.hpp"

namespace {

namespace core = vellumtide::core;
namespace translator = vellumtide::translator;
using simdjson::dom::element_type;
using vellumtide::fuzz::escaped;

struct Harness {
  translator::InstanceContext ctx;
  translator::Receiver receiver;
  std::unique_ptr<translator::EnvelopeHandler> handler;

  explicit Harness(std::pair<translator::Sender, translator::Receiver> channel)
      : ctx{{nullptr, nullptr, std::move(channel.first), nullptr}, translator::Instance{}},
        receiver(std::move(channel.second)) {
    ctx.instance.host = "social.example";
    ctx.instance.access_token = "token";
    ctx.dedup = core::DedupFilter::New({1000, 0.01, 3600});
    // Never flushed: the path is only a name.
    ctx.cursor = std::make_shared<translator::CursorStore>("/nonexistent/cursor.json");
    ctx.connected = std::make_shared<translator::metrics::ConnectedCount>(0);
    handler = std::make_unique<translator::EnvelopeHandler>(ctx);
  }
};

Harness* g_harness = nullptr;

simdjson::dom::parser& item_parser() {
  static simdjson::dom::parser parser = [] {
    simdjson::dom::parser p;
    (void)p.allocate(1 << 16, 2 * simdjson::DEFAULT_MAX_DEPTH);
    return p;
  }();
  return parser;
}

std::string_view string_member(simdjson::dom::object obj, std::string_view key,
                               const std::string& json) {
  std::string_view value;
  FUZZ_CHECK(obj[key].get_string().get(value) == simdjson::SUCCESS,
             "no string member " + std::string(key) + "\n" + escaped(json));
  return value;
}

void handle(std::string_view message, std::set<std::string>& urls) {
  g_harness->handler->handle_envelope(message);
  if (const auto t = translator::parse_rfc3339(message)) FUZZ_CHECK(t->nanos < 1000000000u);

  const auto got = g_harness->receiver.try_recv();
  if (!got) return;
  FUZZ_CHECK(got->status == translator::RecvResult::Status::Item);
  const std::string& json = *got->item;
  FUZZ_CHECK(!g_harness->receiver.try_recv(), "two items for one message: " + escaped(message));

  simdjson::dom::element doc;
  const auto err = item_parser().parse(json).get(doc);
  FUZZ_CHECK(err == simdjson::SUCCESS,
             std::string(simdjson::error_message(err)) + "\n" + escaped(json));
  simdjson::dom::object obj;
  FUZZ_CHECK(doc.get_object().get(obj) == simdjson::SUCCESS, escaped(json));
  for (const std::string_view key :
       {"time_us", "kind", "source_instance", "author_instance", "account", "source_software",
        "url", "id", "languages", "sensitive", "visibility", "tags", "mention_handles",
        "media_count"})
    FUZZ_CHECK(obj[key].error() == simdjson::SUCCESS,
               "no member " + std::string(key) + "\n" + escaped(json));

  const std::string url(string_member(obj, "url", json));
  FUZZ_CHECK(urls.insert(url).second, "URL sent twice: " + escaped(url));
  if (string_member(obj, "kind", json) != "delete") {
    const auto cursor = g_harness->ctx.cursor->get("social.example");
    FUZZ_CHECK(cursor && *cursor == string_member(obj, "id", json), escaped(json));
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  core::log::init_with("", core::log::Format::Json, false);
  g_harness = new Harness(translator::make_broadcast(4));
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  g_harness->ctx.retain_raw = (data[0] & 1) != 0;
  g_harness->ctx.software = static_cast<core::SourceSoftware::Value>((data[0] >> 1) % 7);
  g_harness->ctx.dedup->rotate();  // two rotations forget every URL of the last input
  g_harness->ctx.dedup->rotate();

  std::string_view rest(reinterpret_cast<const char*>(data + 1), size - 1);
  std::set<std::string> urls;
  for (;;) {
    const std::size_t nul = rest.find('\0');
    handle(rest.substr(0, nul), urls);
    if (nul == std::string_view::npos) break;
    rest.remove_prefix(nul + 1);
  }
  return 0;
}
