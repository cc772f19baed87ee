// The event core's hot path over a corpus of status payloads: (a) normalize + encode per status,
// (b) parsing the same payload bytes alone, (c) strip_html per content. Prints (a)/(b), which
// should stay at or below 3. Also (d) strip_html on a few MB of hostile nesting, whose time must
// grow with the input's size alone (a second or more here meant the parser went quadratic).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "vellumtide/core/html_strip.hpp"
#include "vellumtide/core/json.hpp"
#include "vellumtide/core/normalizer.hpp"

namespace {

using namespace vellumtide::core;
namespace fs = std::filesystem;

// Our own statuses, shaped like what Mastodon servers send: a reply with mention markup and
// invisible link parts, a boost, a plain-text status from another server, a CJK status with a
// content warning, media and tags.
const char* const kOwnStatuses[] = {
    R"({"id":"112233445566778899","created_at":"2025-03-01T09:15:02.000Z","in_reply_to_id":"112233445566770000","in_reply_to_account_id":"109876543210","sensitive":false,"spoiler_text":"","visibility":"public","language":"en","uri":"https://alpha.example/users/ada/statuses/112233445566778899","url":"https://alpha.example/@ada/112233445566778899","replies_count":2,"reblogs_count":5,"favourites_count":17,"edited_at":null,"favourited":false,"reblogged":false,"muted":false,"bookmarked":false,"content":"<p><span class=\"h-card\" translate=\"no\"><a href=\"https://beta.example/@bob\" class=\"u-url mention\" rel=\"nofollow noopener\" target=\"_blank\">@<span>bob</span></a></span> that&#39;s the one &amp; only build flag you need, see <a href=\"https://docs.example/build/flags#lto\" rel=\"nofollow noopener\" target=\"_blank\"><span class=\"invisible\">https://</span><span class=\"ellipsis\">docs.example/build/flag</span><span class=\"invisible\">s#lto</span></a></p><p>It cut our link time in half. <a href=\"https://alpha.example/tags/Compilers\" class=\"mention hashtag\" rel=\"tag\">#<span>Compilers</span></a></p>","filtered":[],"reblog":null,"application":{"name":"Web","website":null},"account":{"id":"109000000000000001","username":"ada","acct":"ada","display_name":"Ada \u2728","locked":false,"bot":false,"discoverable":true,"group":false,"created_at":"2022-11-05T00:00:00.000Z","note":"<p>compilers, trains, tea</p>","url":"https://alpha.example/@ada","uri":"https://alpha.example/users/ada","avatar":"https://files.alpha.example/accounts/avatars/109/000/000/000/000/001/original/a1b2c3.png","avatar_static":"https://files.alpha.example/accounts/avatars/109/000/000/000/000/001/original/a1b2c3.png","header":"https://alpha.example/headers/original/missing.png","header_static":"https://alpha.example/headers/original/missing.png","followers_count":812,"following_count":301,"statuses_count":5120,"last_status_at":"2025-03-01","emojis":[],"fields":[{"name":"web","value":"<a href=\"https://ada.example\" rel=\"nofollow noopener me\" target=\"_blank\">ada.example</a>","verified_at":"2023-01-02T03:04:05.000+00:00"}]},"media_attachments":[],"mentions":[{"id":"109876543210","username":"bob","url":"https://beta.example/@bob","acct":"bob@beta.example"}],"tags":[{"name":"Compilers","url":"https://alpha.example/tags/compilers"}],"emojis":[],"card":null,"poll":null})",
    R"({"id":"112233445566779001","created_at":"2025-03-01T09:16:00.000Z","in_reply_to_id":null,"in_reply_to_account_id":null,"sensitive":false,"spoiler_text":"","visibility":"public","language":null,"uri":"https://alpha.example/users/cy/statuses/112233445566779001/activity","url":"https://alpha.example/users/cy/statuses/112233445566779001/activity","replies_count":0,"reblogs_count":0,"favourites_count":0,"edited_at":null,"content":"","reblog":{"id":"112233445566778899","created_at":"2025-03-01T09:15:02.000Z","in_reply_to_id":null,"in_reply_to_account_id":null,"sensitive":false,"spoiler_text":"","visibility":"public","language":"de","uri":"https://gamma.example/users/dora/statuses/998877","url":"https://gamma.example/@dora/998877","replies_count":3,"reblogs_count":40,"favourites_count":99,"edited_at":null,"content":"<p>Neue Version ist drau\u00dfen! \u00c4nderungen:</p><ul><li>schnellerer Start</li><li>weniger Speicher</li></ul><p><a href=\"https://gamma.example/tags/Release\" class=\"mention hashtag\" rel=\"tag\">#<span>Release</span></a> <a href=\"https://gamma.example/tags/\u00dcBERSICHT\" class=\"mention hashtag\" rel=\"tag\">#<span>\u00dcBERSICHT</span></a></p>","reblog":null,"account":{"id":"110000000000000002","username":"dora","acct":"dora@gamma.example","display_name":"Dora","locked":false,"bot":false,"group":false,"created_at":"2023-01-01T00:00:00.000Z","note":"","url":"https://gamma.example/@dora","avatar":"https://files.alpha.example/cache/accounts/avatars/110/original/d0.png","followers_count":4000,"following_count":10,"statuses_count":900,"emojis":[],"fields":[]},"media_attachments":[{"id":"1","type":"image","url":"https://files.alpha.example/cache/media_attachments/files/1/original/x.png","preview_url":"https://files.alpha.example/cache/media_attachments/files/1/small/x.png","remote_url":"https://gamma.example/media/x.png","meta":{"original":{"width":1200,"height":800,"size":"1200x800","aspect":1.5},"small":{"width":600,"height":400,"size":"600x400","aspect":1.5}},"description":"Screenshot","blurhash":"UFO:@SWB"}],"mentions":[],"tags":[{"name":"Release","url":"https://alpha.example/tags/release"},{"name":"\u00dcBERSICHT","url":"https://alpha.example/tags/ubersicht"}],"emojis":[],"card":null,"poll":null},"account":{"id":"110000000000000003","username":"cy","acct":"cy","display_name":"Cy","locked":false,"bot":false,"group":false,"created_at":"2023-05-05T00:00:00.000Z","note":"<p>hi</p>","url":"https://alpha.example/@cy","avatar":"https://files.alpha.example/accounts/avatars/cy.png","followers_count":10,"following_count":20,"statuses_count":30,"emojis":[],"fields":[]},"media_attachments":[],"mentions":[],"tags":[],"emojis":[],"card":null,"poll":null})",
    R"({"id":"AbCdEfGh123","created_at":"2025-03-01T09:17:00.000Z","in_reply_to_id":null,"sensitive":false,"spoiler_text":"","visibility":"unlisted","language":"en","uri":"https://delta.example/objects/0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0","url":"https://delta.example/objects/0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0","replies_count":0,"reblogs_count":0,"favourites_count":1,"content":"just a plain line from a server that sends no markup at all, with a trailing space ","reblog":null,"account":{"id":"AbCd","username":"eve","acct":"eve@delta.example","display_name":"eve","locked":false,"bot":false,"created_at":"2024-02-02T00:00:00.000Z","note":"","url":"https://delta.example/users/eve","avatar":"https://files.alpha.example/eve.png","followers_count":1,"following_count":2,"statuses_count":3,"emojis":[],"fields":[]},"media_attachments":[],"mentions":[],"tags":[],"emojis":[],"card":null,"poll":null,"pleroma":{"local":false,"conversation_id":123,"content":{"text/plain":"just a plain line"}}})",
    R"({"id":"112233445566779100","created_at":"2025-03-01T09:18:00.000Z","in_reply_to_id":null,"sensitive":true,"spoiler_text":"\u30cd\u30bf\u30d0\u30ec","visibility":"public","language":"ja","uri":"https://epsilon.example/users/fumi/statuses/42","url":"https://epsilon.example/@fumi/42","replies_count":0,"reblogs_count":1,"favourites_count":8,"content":"<p>\u6620\u753b\u3092\u898b\u307e\u3057\u305f\u3002\u6700\u5f8c\u306e\u5834\u9762\u304c\u3068\u3066\u3082\u826f\u304b\u3063\u305f\ud83e\udd7a<br>\u307e\u305f\u898b\u305f\u3044\u3002</p><p><a href=\"https://epsilon.example/tags/\u6620\u753b\" class=\"mention hashtag\" rel=\"tag\">#<span>\u6620\u753b</span></a></p>","reblog":null,"account":{"id":"5","username":"fumi","acct":"fumi@epsilon.example","display_name":"\u3075\u307f","locked":false,"bot":false,"created_at":"2021-01-01T00:00:00.000Z","note":"<p>\u6620\u753b\u3068\u672c</p>","url":"https://epsilon.example/@fumi","avatar":"https://files.alpha.example/fumi.png","followers_count":100,"following_count":100,"statuses_count":1000,"emojis":[],"fields":[]},"media_attachments":[{"id":"9","type":"image","url":"https://files.alpha.example/9.jpg","meta":{"original":{"width":800,"height":600,"aspect":1.3333333333333333}},"description":null},{"id":"10","type":"image","url":"https://files.alpha.example/10.jpg","meta":{"original":{"width":600,"height":800,"aspect":0.75}},"description":null}],"mentions":[],"tags":[{"name":"\u6620\u753b","url":"https://alpha.example/tags/\u6620\u753b"}],"emojis":[],"card":null,"poll":null})",
};

// Gathers the statuses that both parse and normalize. The payloads, parsers and roots vectors grow
// together, one entry per accepted status. Contents grows only when the status, or the status it
// boosts, has non-empty content, so its indices do not line up with roots.
struct Corpus {
  std::vector<simdjson::padded_string> payloads;                // bytes as they arrive
  // Each dom::element points into the memory of the parser that produced it. Holding each parser
  // through a unique_ptr means growing the vector moves only the pointer, not the parser, so every
  // earlier root stays valid.
  std::vector<std::unique_ptr<simdjson::dom::parser>> parsers;  // one live DOM per payload
  // roots[i] reads from parsers[i]'s document. Parsing anything else with that parser would
  // invalidate it.
  std::vector<simdjson::dom::element> roots;
  std::vector<std::string> contents;
  // Sum of the JSON text sizes handed to add for accepted statuses only. For statuses taken from a
  // fixture array, this is the minified size, not the file size.
  std::size_t bytes = 0;
  // own plus shared always equals roots.size(). rejected counts only normalize failures; payloads
  // that fail to parse are counted nowhere.
  std::size_t own = 0, shared = 0, rejected = 0;

  // Parses and normalizes first and stores nothing until both succeed, so a failed status leaves
  // every vector and counter except rejected unchanged.
  void add(std::string_view json, bool is_own) {
    auto parser = std::make_unique<simdjson::dom::parser>();
    // Copies the text into a buffer with the trailing padding simdjson's parser needs. The same
    // bytes are parsed again in BM_ParsePayload.
    simdjson::padded_string bytes_in(json);
    simdjson::dom::element root;
    // get returns a non-zero error code on failure; the status is then dropped without being
    // counted.
    if (parser->parse(bytes_in).get(root)) return;
    StatusInput input;
    input.instance = "bench.example";
    input.payload = root;
    // Only statuses the normalizer accepts here are stored, so the timed loops run over payloads
    // it has already taken once.
    if (!normalize_status(input)) {
      ++rejected;
      return;
    }
    simdjson::dom::element status = root, reblog, content;
    // A boost carries its text in the reblog object. A missing reblog key (get fails) or a null
    // reblog keeps the root. For the second own status, the root's content is "" and the boosted
    // status's content is taken instead.
    if (!root["reblog"].get(reblog) && !reblog.is_null()) status = reblog;
    // Non-string and empty content are skipped, so BM_StripHtml times only real markup or text.
    if (!status["content"].get(content) && content.is_string() &&
        !content.get_string().value().empty())
      contents.emplace_back(content.get_string().value());
    bytes += json.size();
    payloads.push_back(std::move(bytes_in));
    parsers.push_back(std::move(parser));
    roots.push_back(root);
    ++(is_own ? own : shared);
  }
};

// Builds the corpus once, on first call, through a function-local static, whose initialization C++
// makes thread-safe. main calls this before any benchmark runs, so loading fixtures is never
// timed. The own statuses come first, then fixture files in sorted path order.
Corpus& corpus() {
  static Corpus c = [] {
    Corpus c;
    for (const char* s : kOwnStatuses) c.add(s, true);
    // The fixture root comes from the VELLUMTIDE_SHARED_FIXTURES macro.
    const fs::path root = VELLUMTIDE_SHARED_FIXTURES;
    std::vector<fs::path> files;
    for (const char* dir : {"statuses", "timelines"}) {
      // A missing directory is skipped without error. If neither exists, files stays empty and the
      // notice below is printed.
      if (!fs::is_directory(root / dir)) continue;
      // Takes regular .json files at any depth whose file name does not contain
      // "response-headers".
      for (const auto& e : fs::recursive_directory_iterator(root / dir))
        if (e.is_regular_file() && e.path().extension() == ".json" &&
            e.path().filename().string().find("response-headers") == std::string::npos)
          files.push_back(e.path());
    }
    // The directory iterator's order is unspecified; sorting gives the same corpus order on every
    // run.
    std::sort(files.begin(), files.end());
    for (const auto& f : files) {
      // This parser only splits the file and is discarded. add gives each status a parser of its
      // own.
      simdjson::dom::parser p;
      simdjson::dom::element doc;
      // A file that cannot be loaded or is not valid JSON is skipped silently.
      if (p.load(f.string()).get(doc)) continue;
      if (doc.is_array()) {
        const simdjson::dom::array page = doc.get_array().value();
        // An array is a page of statuses. Each element is minified back to text and added as a
        // separate payload.
        for (simdjson::dom::element s : page) c.add(simdjson::minify(s), false);
      } else {
        // A single status: the file is read again as raw bytes, so its bytes count is the file
        // size.
        c.add(simdjson::padded_string::load(f.string()).value(), false);
      }
    }
    // Printed only when no fixture file was found; the corpus then holds the accepted own statuses
    // alone.
    if (files.empty())
      std::fprintf(stderr, "shared fixtures not found at %s; own statuses only\n",
                   root.string().c_str());
    return c;
  }();
  return c;
}

// Scales per-pass counts by the number of iterations. For example, 4 statuses over 10 iterations
// gives 40 items.
void set_counters(benchmark::State& state, std::size_t items, std::size_t bytes) {
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * items));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
}

// One timed iteration is one pass that normalizes and encodes every stored root.
void normalize_and_encode(benchmark::State& state, bool retain_raw) {
  Corpus& c = corpus();
  for (auto _ : state) {
    for (const auto& root : c.roots) {
      StatusInput input;
      input.instance = "bench.example";
      // A fixed time keeps every pass doing identical work.
      input.time_us = 1700000000000000;
      input.payload = root;
      input.source_software = SourceSoftware::Mastodon;
      input.retain_raw = retain_raw;
      auto event = normalize_status(input);
      auto bytes = encode_event_json(event.value());
      // Keeps the encoded bytes observable so the compiler cannot drop the encoding.
      benchmark::DoNotOptimize(bytes);
    }
  }
  // Bytes are JSON input bytes, the same figure BM_ParsePayload reports, so the two throughputs
  // compare directly.
  set_counters(state, c.roots.size(), c.bytes);
}

// (a)
void BM_NormalizeEncode(benchmark::State& state) { normalize_and_encode(state, false); }
// (a) with retain_raw, for information
void BM_NormalizeEncodeRetainRaw(benchmark::State& state) { normalize_and_encode(state, true); }

// (b): one reused parser, as each upstream task holds one.
void BM_ParsePayload(benchmark::State& state) {
  Corpus& c = corpus();
  // A separate parser reused across all payloads. Parsing with it leaves the corpus parsers, and
  // so c.roots, untouched.
  simdjson::dom::parser parser;
  for (auto _ : state) {
    for (const auto& bytes : c.payloads) {
      simdjson::dom::element root;
      auto err = parser.parse(bytes).get(root);
      // Both the error and the root are marked observable so the parse cannot be elided.
      benchmark::DoNotOptimize(err);
      benchmark::DoNotOptimize(root);
    }
  }
  set_counters(state, c.payloads.size(), c.bytes);
}

// (b) through parse_json, which parses a second time only for integers beyond 64 bits: the same.
void BM_ParsePayloadParseJson(benchmark::State& state) {
  Corpus& c = corpus();
  simdjson::dom::parser parser;
  for (auto _ : state) {
    for (const auto& bytes : c.payloads) {
      simdjson::dom::element root;
      // Same loop as BM_ParsePayload, with parse_json in place of parser.parse.
      auto err = parse_json(parser, bytes).get(root);
      benchmark::DoNotOptimize(err);
      benchmark::DoNotOptimize(root);
    }
  }
  set_counters(state, c.payloads.size(), c.bytes);
}

// (c)
void BM_StripHtml(benchmark::State& state) {
  Corpus& c = corpus();
  std::size_t bytes = 0;
  // Content bytes are summed before timing starts. Each content string counts as one item.
  for (const auto& s : c.contents) bytes += s.size();
  for (auto _ : state)
    for (const auto& s : c.contents) benchmark::DoNotOptimize(strip_html(s));
  // With no contents, the loop does nothing and both counters are zero.
  set_counters(state, c.contents.size(), bytes);
}

// (c) through the five separate passes, to show what the shortcuts save.
void BM_StripHtmlFivePasses(benchmark::State& state) {
  Corpus& c = corpus();
  std::size_t bytes = 0;
  for (const auto& s : c.contents) bytes += s.size();
  for (auto _ : state)
    for (const auto& s : c.contents) benchmark::DoNotOptimize(detail::strip_html_full(s));
  // Same counting as BM_StripHtml, so the two rates compare directly.
  set_counters(state, c.contents.size(), bytes);
}

// (d): `open` repeated to about 3 MB, then a word; `tail` once after it.
void BM_StripHtmlDeepNesting(benchmark::State& state, std::string_view open,
                             std::string_view tail) {
  std::string html;
  while (html.size() < (std::size_t{3} << 20)) html += open;
  // One word of text after all the opened tags, so there is something to emit at full depth.
  html += "x";
  html += tail;
  // The input is built once, outside the timed loop, so only strip_html is measured.
  for (auto _ : state) benchmark::DoNotOptimize(strip_html(html));
  // One input per iteration. Bytes per second shows the rate over the whole document.
  set_counters(state, 1, html.size());
}

// Registered under their function names, which are the keys main looks up in the reporter.
BENCHMARK(BM_NormalizeEncode);
BENCHMARK(BM_NormalizeEncodeRetainRaw);
BENCHMARK(BM_ParsePayload);
BENCHMARK(BM_ParsePayloadParseJson);
BENCHMARK(BM_StripHtml);
BENCHMARK(BM_StripHtmlFivePasses);
// The second argument names the case (for example BM_StripHtmlDeepNesting/b); the rest are passed
// on as open and tail. Milliseconds suit a whole 3 MB document per iteration.
BENCHMARK_CAPTURE(BM_StripHtmlDeepNesting, b, "<b>", "")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_StripHtmlDeepNesting, div, "<div>", "")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_StripHtmlDeepNesting, a, "<a href=\"https://e.example/\">", "")
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_StripHtmlDeepNesting, table, "<table>", "")->Unit(benchmark::kMillisecond);
// Each repetition opens three nested elements, not one.
BENCHMARK_CAPTURE(BM_StripHtmlDeepNesting, table_cells, "<table><tr><td>", "")
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_StripHtmlDeepNesting, svg, "<svg>", "")->Unit(benchmark::kMillisecond);
// Formatting elements that a block closed are reopened for every run of text.
BENCHMARK_CAPTURE(BM_StripHtmlDeepNesting, reopened_formatting, "<b id=1 class=c>", "<p>y<p>y")
    ->Unit(benchmark::kMillisecond);

// Keeps each benchmark's time per corpus pass for the ratio printed at the end.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  // Only iteration runs are kept, not aggregates such as mean or median when repetitions are asked
  // for. A later run with the same name overwrites the earlier value.
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& run : runs)
      if (run.run_type == Run::RT_Iteration && run.iterations > 0)
        ns_[run.benchmark_name()] = run.GetAdjustedRealTime();  // ns per iteration
    // Printing is left to the console reporter unchanged.
    ConsoleReporter::ReportRuns(runs);
  }
  double ns(const std::string& name) const {
    // A name that did not run, for example one excluded by --benchmark_filter, gives 0, which main
    // takes as absent.
    auto it = ns_.find(name);
    return it == ns_.end() ? 0 : it->second;
  }

 private:
  std::map<std::string, double> ns_;
};

}  // namespace

int main(int argc, char** argv) {
  // Initialize removes the flags it knows from argv. Anything left over makes the program exit
  // with status 1 before any work.
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  // Builds the corpus here, before timing, and prints its size so the per-status figures below can
  // be checked.
  const Corpus& c = corpus();
  std::printf(
      "corpus: %zu statuses (%zu own, %zu shared; %zu rejected left out), %zu bytes, "
      "%zu contents\n",
      c.roots.size(), c.own, c.shared, c.rejected, c.bytes, c.contents.size());
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  // Both values are nanoseconds per full corpus pass, so their ratio does not depend on the corpus
  // size. For example, a = 12,000 and b = 4,000 gives 3.00.
  const double a = reporter.ns("BM_NormalizeEncode"), b = reporter.ns("BM_ParsePayload");
  const std::size_t n = c.roots.size();
  // Skips the summary when either benchmark did not run or the corpus is empty, which also keeps
  // the divisions below from dividing by zero.
  if (a > 0 && b > 0 && n > 0) {
    std::printf("per status: normalize+encode %.0f ns, parse %.0f ns, strip_html %.0f ns/content\n",
                a / n, b / n,
                reporter.ns("BM_StripHtml") / std::max<std::size_t>(1, c.contents.size()));
    std::printf("figure of merit (a)/(b) = %.2f (goal <= 3)\n", a / b);
  }
  benchmark::Shutdown();
  return 0;
}
