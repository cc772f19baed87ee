// The envelope handler per streaming message, beside simdjson parsing the same envelope and its
// payload string alone. Prints the ratio of the two (goal: at most 3).
//
// The corpus is the real "update" frames of the shared fixtures when present (boosts left out,
// since their event URL is the boosted status's), else synthesized statuses shaped like them;
// each copy gets its own status URL so that the handler takes the full road (normalize, cursor,
// dedup, encode, send) rather than stopping at the dedup filter.
#include <benchmark/benchmark.h>
#include <simdjson.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "envelope.hpp"

namespace vt = vellumtide::translator;
namespace core = vellumtide::core;

namespace {

constexpr std::size_t kCorpusSize = 4096;

std::vector<std::string> fixture_updates() {
  std::vector<std::string> out;
  std::ifstream in(std::filesystem::path(VELLUMTIDE_SHARED_FIXTURES) / "streaming" /
                   "assembled_websocket-frames.jsonl");
  for (std::string line; std::getline(in, line);)
    if (line.find(R"("event":"update")") != std::string::npos &&
        line.find(R"(\"reblog\":{)") == std::string::npos)
      out.push_back(line);
  return out;
}

std::string synthesized_update(int i) {
  std::string id = std::to_string(117024236332527350 + i);
  std::string payload =
      R"({"id":")" + id +
      R"(","created_at":"2026-08-02T05:22:17.399Z","in_reply_to_id":null,)"
      R"("in_reply_to_account_id":null,"sensitive":false,"spoiler_text":"","visibility":"public",)"
      R"("language":"en","uri":"https://mastodon.example/users/alice/statuses/)" +
      id + R"(","url":"https://mastodon.example/@alice/)" + id +
      R"(","replies_count":0,"reblogs_count":0,"favourites_count":0,"edited_at":null,)"
      R"("content":"<p>Trying the new <a href=\"https://mastodon.example/tags/streaming\" )"
      R"(class=\"mention hashtag\" rel=\"tag\">#<span>streaming</span></a> API with )"
      R"(<span class=\"h-card\"><a href=\"https://other.example/@bob\" class=\"u-url mention\">)"
      R"(@<span>bob</span></a></span> &amp; friends. Works well!</p>","reblog":null,)"
      R"("application":{"name":"Web","website":null},"account":{"id":"1090","username":"alice",)"
      R"("acct":"alice","display_name":"Alice","locked":false,"bot":false,"group":false,)"
      R"("created_at":"2022-11-01T00:00:00.000Z","note":"<p>Hello</p>",)"
      R"("url":"https://mastodon.example/@alice","avatar":"https://files.example/a.png",)"
      R"("followers_count":120,"following_count":80,"statuses_count":2000,"emojis":[],)"
      R"("fields":[]},"media_attachments":[],"mentions":[{"id":"2","username":"bob",)"
      R"("url":"https://other.example/@bob","acct":"bob@other.example"}],)"
      R"("tags":[{"name":"streaming","url":"https://mastodon.example/tags/streaming"}],)"
      R"("emojis":[],"card":null,"poll":null})";
  std::string frame = R"({"stream":["public"],"event":"update","payload":)";
  core::append_json_string(frame, payload);
  frame += "}";
  return frame;
}

// `frame` with a suffix added to the status URL inside its payload string.
std::string with_unique_url(const std::string& frame, std::size_t n) {
  static const std::string kKey = R"(\"url\":\")";
  auto at = frame.find(kKey);
  if (at == std::string::npos) return frame;
  auto end = frame.find(R"(\")", at + kKey.size());
  std::string out = frame;
  out.insert(end, "-" + std::to_string(n));
  return out;
}

const std::vector<std::string>& corpus() {
  static const std::vector<std::string> frames = [] {
    std::vector<std::string> base = fixture_updates();
    bool real = !base.empty();
    if (!real)
      for (int i = 0; i < 8; ++i) base.push_back(synthesized_update(i));
    std::fprintf(stderr, "corpus: %zu %s update frames, %zu copies\n", base.size(),
                 real ? "fixture" : "synthesized", kCorpusSize);
    std::vector<std::string> out;
    for (std::size_t i = 0; i < kCorpusSize; ++i)
      out.push_back(with_unique_url(base[i % base.size()], i));
    return out;
  }();
  return frames;
}

void BM_HandleEnvelope(benchmark::State& state) {
  const auto& frames = corpus();
  auto [sender, receiver] = vt::make_broadcast(1024);
  core::DedupCfg cfg;
  vt::InstanceContext ctx{
      {core::DedupFilter::New(cfg),
       std::make_shared<vt::CursorStore>("/nonexistent/bench-cursors.json"), sender, nullptr},
      vt::Instance{}};
  ctx.instance.host = "mastodon.example";
  ctx.software = core::SourceSoftware::Mastodon;
  vt::EnvelopeHandler handler(ctx);
  auto& emitted = vt::metrics::EVENTS_EMITTED_TOTAL.with();
  const auto emitted_before = emitted.value();
  std::size_t i = 0;
  for (auto _ : state) {
    handler.handle_envelope(frames[i]);
    if (++i == frames.size()) {
      // Forget every URL so the next pass takes the full road again.
      state.PauseTiming();
      i = 0;
      ctx.dedup->rotate();
      ctx.dedup->rotate();
      state.ResumeTiming();
    }
  }
  // 1 when every message took the full road to the channel.
  state.counters["emitted_share"] = static_cast<double>(emitted.value() - emitted_before) /
                                    static_cast<double>(state.iterations());
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_HandleEnvelope);

void BM_SimdjsonParseOnly(benchmark::State& state) {
  const auto& frames = corpus();
  simdjson::dom::parser outer, inner;
  std::size_t i = 0;
  for (auto _ : state) {
    const std::string& f = frames[i];
    simdjson::dom::element root, payload;
    std::string_view text;
    if (!outer.parse(f.data(), f.size()).get(root) && !root["payload"].get_string().get(text) &&
        !inner.parse(text.data(), text.size()).get(payload))
      benchmark::DoNotOptimize(payload);
    if (++i == frames.size()) i = 0;
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SimdjsonParseOnly);

// Keeps the time per message of every run and prints handler/parse at the end.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const auto& r : runs) {
      // With repetitions, the median stands for the name.
      if (r.run_type == Run::RT_Aggregate && r.aggregate_name != "median") continue;
      times_[r.run_name.str()] = r.GetAdjustedRealTime();
    }
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    auto h = times_.find("BM_HandleEnvelope"), p = times_.find("BM_SimdjsonParseOnly");
    if (h == times_.end() || p == times_.end() || p->second <= 0) return;
    std::printf(
        "handle_envelope %.0f ns/message, simdjson parse %.0f ns/message, ratio %.2f "
        "(goal: at most 3)\n",
        h->second, p->second, h->second / p->second);
  }

 private:
  std::map<std::string, double> times_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
