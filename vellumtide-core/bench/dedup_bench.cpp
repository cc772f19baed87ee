// check_and_insert with the default sizing (10,000,000 URLs, 1 %) on distinct random URLs, alone
// and with 8 threads sharing one filter, beside a plain two-generation Bloom filter that takes k
// independent keyed hashes, each modulo m, and probes them one after the other (the reference).
// Both start as a generation sees its life: `previous` a quarter full (6-hour rotation against a
// 24-hour sizing), `current` empty; both bitmaps are mapped alike (2 MiB aligned, huge pages
// advised), so the figures compare the probing alone. Prints ns per check and the ratio
// reference / ours.
#include <benchmark/benchmark.h>
#include <sys/mman.h>
#include <sys/random.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#define XXH_INLINE_ALL
#include <xxhash.h>

#include "vellumtide/core/dedup.hpp"

namespace {

using vellumtide::core::DedupCfg;
using vellumtide::core::DedupFilter;
using vellumtide::core::DedupGeneration;

// Zero-filled words on 2 MiB-aligned anonymous memory offered for huge pages, as the filter's own
// bitmaps are; never released (the benchmark's filters live as long as the process).
std::uint64_t* huge_bitmap(std::uint64_t bits) {
  constexpr std::size_t kHuge = std::size_t{2} << 20;
  const std::size_t bytes = (bits + 63) / 64 * 8;
  const std::size_t mapped = (bytes + kHuge - 1) / kHuge * kHuge;
  void* p =
      ::mmap(nullptr, mapped + kHuge, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) std::abort();
  auto* base = static_cast<unsigned char*>(p);
  base += (kHuge - reinterpret_cast<std::uintptr_t>(base) % kHuge) % kHuge;
  ::madvise(base, mapped, MADV_HUGEPAGE);
  return reinterpret_cast<std::uint64_t*>(base);
}

// A plain bitmap of m bits probed at k independent positions.
class PlainGeneration {
 public:
  PlainGeneration(std::uint64_t bits, std::uint32_t k) : bits_(bits), words_(huge_bitmap(bits)) {
    for (std::uint32_t i = 0; i < k; ++i) {
      std::uint64_t s;
      if (::getrandom(&s, sizeof s, 0) != sizeof s) std::abort();
      seeds_.push_back(s);
    }
  }
  bool contains(std::string_view url) const {
    for (std::uint64_t s : seeds_) {
      const std::uint64_t b = XXH3_64bits_withSeed(url.data(), url.size(), s) % bits_;
      if ((words_[b / 64] & (std::uint64_t{1} << (b % 64))) == 0) return false;
    }
    return true;
  }
  bool insert(std::string_view url) {
    bool all = true;
    for (std::uint64_t s : seeds_) {
      const std::uint64_t b = XXH3_64bits_withSeed(url.data(), url.size(), s) % bits_;
      const std::uint64_t mask = std::uint64_t{1} << (b % 64);
      all &= (words_[b / 64] & mask) != 0;
      words_[b / 64] |= mask;
    }
    return all;
  }

 private:
  std::uint64_t bits_;
  std::vector<std::uint64_t> seeds_;
  std::uint64_t* words_;
};

class PlainFilter {
 public:
  PlainFilter(std::uint64_t bits, std::uint32_t k) : current_(bits, k), previous_(bits, k) {}
  bool check_and_insert(std::string_view url) {
    std::lock_guard<std::mutex> guard(lock_);
    const bool seen_previous = previous_.contains(url);
    const bool seen_current = current_.insert(url);
    if (!seen_current) ++inserted_;
    return seen_previous || seen_current;
  }
  PlainGeneration& previous() { return previous_; }

 private:
  std::mutex lock_;
  PlainGeneration current_, previous_;
  std::uint64_t inserted_ = 0;
};

// Distinct URLs of a realistic shape, made on the fly from a per-thread counter.
class UrlMaker {
 public:
  explicit UrlMaker(std::uint64_t stream) : state_(stream * 0x9E3779B97F4A7C15ull) {
    std::memcpy(buf_, kPrefix, sizeof kPrefix - 1);
  }
  std::string_view next() {
    std::uint64_t z = (state_ += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    z ^= z >> 31;
    char* p = buf_ + sizeof kPrefix - 1;
    for (int i = 0; i < 16; ++i) p[i] = "0123456789abcdef"[(z >> (4 * i)) & 15];
    return {buf_, sizeof kPrefix - 1 + 16};
  }

 private:
  static constexpr char kPrefix[] = "https://mastodon.example.social/@someone/";
  std::uint64_t state_;
  char buf_[sizeof kPrefix + 16];
};

// URLs in `previous` at the start: a quarter of the design load.
constexpr std::uint64_t kPreviousFill = DedupCfg{}.expected_urls_24h / 4;

DedupFilter& ours() {
  static std::shared_ptr<DedupFilter> f = [] {
    std::shared_ptr<DedupFilter> filter = DedupFilter::New(DedupCfg{});
    UrlMaker urls(0);
    for (std::uint64_t i = 0; i < kPreviousFill; ++i) filter->check_and_insert(urls.next());
    filter->rotate();
    return filter;
  }();
  return *f;
}

PlainFilter& reference() {
  static std::unique_ptr<PlainFilter> f = [] {
    const DedupGeneration g =
        DedupGeneration::New(DedupCfg{}.expected_urls_24h, DedupCfg{}.false_positive_rate);
    auto filter = std::make_unique<PlainFilter>(g.bitmap_bytes() * 8, g.hash_count());
    UrlMaker urls(0);
    for (std::uint64_t i = 0; i < kPreviousFill; ++i) filter->previous().insert(urls.next());
    return filter;
  }();
  return *f;
}

template <class Filter>
void run(benchmark::State& state, Filter& filter) {
  UrlMaker urls(static_cast<std::uint64_t>(state.thread_index()) + 1 +
                static_cast<std::uint64_t>(state.threads()) * 1000);
  for (auto _ : state) benchmark::DoNotOptimize(filter.check_and_insert(urls.next()));
  state.SetItemsProcessed(state.iterations());
}

void BM_Ours(benchmark::State& state) { run(state, ours()); }
void BM_Reference(benchmark::State& state) { run(state, reference()); }

BENCHMARK(BM_Ours)->Threads(1)->UseRealTime();
BENCHMARK(BM_Reference)->Threads(1)->UseRealTime();
BENCHMARK(BM_Ours)->Threads(8)->UseRealTime();
BENCHMARK(BM_Reference)->Threads(8)->UseRealTime();

// Keeps the throughput of every run to print wall-clock ns per check and the ratios at the end.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  using ConsoleReporter::ConsoleReporter;
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& r : runs) {
      auto it = r.counters.find("items_per_second");
      if (it != r.counters.end()) ns_[r.benchmark_name()] = 1e9 / it->second.value;
    }
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    for (const char* threads : {"threads:1", "threads:8"}) {
      const auto o = ns_.find(std::string("BM_Ours/real_time/") + threads);
      const auto r = ns_.find(std::string("BM_Reference/real_time/") + threads);
      if (o == ns_.end() || r == ns_.end()) continue;
      std::printf("%s: ours %.1f ns per check, reference %.1f ns per check, reference/ours %.2f\n",
                  threads, o->second, r->second, r->second / o->second);
    }
  }

 private:
  std::map<std::string, double> ns_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  // Colours only on a terminal, so that figures piped into a file stay plain text.
  RatioReporter reporter(::isatty(STDOUT_FILENO) != 0 ? RatioReporter::OO_Defaults
                                                      : RatioReporter::OO_Tabular);
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
