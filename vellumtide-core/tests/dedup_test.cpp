#include "vellumtide/core/dedup.hpp"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "support/capture_stdout.hpp"

namespace vellumtide::core {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

using vt_test::StdoutCapture;

std::vector<std::string> lines_with(const std::string& text, const std::string& needle) {
  std::vector<std::string> out;
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t end = text.find('\n', pos);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(pos, end - pos);
    if (line.find(needle) != std::string::npos) out.push_back(line);
    pos = end + 1;
  }
  return out;
}

std::string url(int i) { return "https://a.example/@u/" + std::to_string(i); }

DedupCfg cfg_of(std::uint64_t n, double p = 0.01, std::uint64_t secs = 21600) {
  DedupCfg c;
  c.expected_urls_24h = n;
  c.false_positive_rate = p;
  c.generation_rotation_secs = secs;
  return c;
}

TEST(Dedup, GenerationSizing) {
  struct Case {
    std::uint64_t n;
    double p;
    std::uint64_t bytes;
    std::uint32_t k;
  };
  const Case cases[] = {
      {10000000, 0.01, 11981323, 7},  // the defaults: 95,850,584 bits
      {1000, 0.001, 1798, 10},       {100, 0.1, 60, 3}, {1, 0.5, 1, 6}, {1, 0.999999, 1, 6},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "n=" << c.n << " p=" << c.p);
    const DedupGeneration g = DedupGeneration::New(c.n, c.p);
    EXPECT_EQ(g.bitmap_bytes(), c.bytes);
    EXPECT_EQ(g.hash_count(), c.k);
  }
}

TEST(Dedup, FirstOfferIsNewSecondIsDuplicate) {
  auto f = DedupFilter::New(cfg_of(1000));
  EXPECT_EQ(f->fill_ratio(), 0.0);
  EXPECT_FALSE(f->check_and_insert(url(1)));
  EXPECT_DOUBLE_EQ(f->fill_ratio(), 0.001);
  EXPECT_TRUE(f->check_and_insert(url(1)));
  EXPECT_DOUBLE_EQ(f->fill_ratio(), 0.001);
  // The empty URL is a text like any other.
  EXPECT_FALSE(f->check_and_insert(""));
  EXPECT_TRUE(f->check_and_insert(""));
  EXPECT_DOUBLE_EQ(f->fill_ratio(), 0.002);
}

TEST(Dedup, RotationKeepsUrlsThatGoOnArriving) {
  auto f = DedupFilter::New(cfg_of(1000));
  EXPECT_FALSE(f->check_and_insert(url(1)));
  EXPECT_FALSE(f->check_and_insert(url(2)));
  f->rotate();
  EXPECT_EQ(f->fill_ratio(), 0.0);
  // Found in previous, and copied forward into current, where it counts as inserted.
  EXPECT_TRUE(f->check_and_insert(url(1)));
  EXPECT_DOUBLE_EQ(f->fill_ratio(), 0.001);
  f->rotate();
  // url(1) was carried into the generation that is now previous; url(2) was not.
  EXPECT_TRUE(f->check_and_insert(url(1)));
  EXPECT_FALSE(f->check_and_insert(url(2)));
}

TEST(Dedup, ForgottenAfterTwoRotationsWithoutOffer) {
  auto f = DedupFilter::New(cfg_of(1000));
  EXPECT_FALSE(f->check_and_insert(url(7)));
  f->rotate();
  f->rotate();
  EXPECT_FALSE(f->check_and_insert(url(7)));
}

TEST(Dedup, FillRatioSaturatesAtOne) {
  auto f = DedupFilter::New(cfg_of(1));
  EXPECT_EQ(f->fill_ratio(), 0.0);
  EXPECT_FALSE(f->check_and_insert(url(1)));
  EXPECT_EQ(f->fill_ratio(), 1.0);
  // With n = 1 the bitmap is one byte, so later URLs may well collide; the ratio stays at 1.
  for (int i = 2; i < 20; ++i) f->check_and_insert(url(i));
  EXPECT_EQ(f->fill_ratio(), 1.0);
  f->rotate();
  EXPECT_EQ(f->fill_ratio(), 0.0);
}

TEST(Dedup, FalsePositiveRateNearTargetAndNoFalseNegatives) {
  constexpr int kN = 20000;
  DedupGeneration g = DedupGeneration::New(kN, 0.01);
  int early = 0;  // false positives while filling, below the final rate on average
  for (int i = 0; i < kN; ++i) early += g.insert(url(i));
  EXPECT_LT(early, kN / 100);
  for (int i = 0; i < kN; ++i) ASSERT_TRUE(g.contains(url(i))) << i;
  int hits = 0;
  constexpr int kProbes = 200000;
  for (int i = kN; i < kN + kProbes; ++i) hits += g.contains(url(i));
  const double rate = static_cast<double>(hits) / kProbes;
  RecordProperty("false_positive_rate", std::to_string(rate));
  EXPECT_LT(rate, 0.02) << hits;
  EXPECT_GT(rate, 0.002) << hits;  // a filter that never answers true would pass the bound above
}

// Status URLs of one account on one server: long shared prefix, only the last digits differ.
std::string status_url(std::uint64_t i) {
  return "https://mastodon.social/@someone/" + std::to_string(110000000000000000ull + i);
}

TEST(Dedup, FalsePositiveRateFollowsTheBloomFormulaAtEveryFill) {
  // A generation spends most of its life well below its design load (6-hour rotation against a
  // 24-hour sizing), so the rate is checked at a quarter and a half of it as well as at full load.
  // The key is fixed, so the counts are the same on every run; each case probes enough unseen URLs
  // to expect about 600 false positives, which puts the 20 % bound many standard deviations out.
  // At 1 % a quarter-filled generation would need some 1e8 probes; the 5 % cases cover that fill.
  constexpr std::uint64_t kDesign = 10000;
  std::array<unsigned char, 32> seed;
  for (std::size_t i = 0; i < seed.size(); ++i) seed[i] = static_cast<unsigned char>(i * 37 + 11);
  struct Case {
    double p;
    double fill;
  };
  const Case cases[] = {{0.05, 0.25}, {0.05, 0.5}, {0.05, 1.0}, {0.01, 0.5}, {0.01, 1.0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "p=" << c.p << " fill=" << c.fill);
    DedupGeneration g = DedupGeneration::with_seed(kDesign, c.p, seed);
    const auto n = static_cast<std::uint64_t>(c.fill * kDesign);
    for (std::uint64_t i = 0; i < n; ++i) g.insert(status_url(i));
    const double m = static_cast<double>(g.bitmap_bytes()) * 8;
    const double k = g.hash_count();
    const double expected = std::pow(1 - std::exp(-k * static_cast<double>(n) / m), k);
    const auto probes = static_cast<std::uint64_t>(std::ceil(600 / expected));
    std::uint64_t hits = 0;
    for (std::uint64_t i = n; i < n + probes; ++i) hits += g.contains(status_url(i));
    const double rate = static_cast<double>(hits) / static_cast<double>(probes);
    EXPECT_NEAR(rate, expected, 0.2 * expected) << hits << " of " << probes;
  }
}

TEST(Dedup, ConcurrentOffersOfOneUrlReportItNewExactlyOnce) {
  // Sized so that a false positive among these few URLs is out of the question (about 1e-12).
  auto f = DedupFilter::New(cfg_of(1000000, 1e-6));
  constexpr int kThreads = 8;
  constexpr int kUrls = 2000;
  std::vector<int> fresh(kUrls);  // per URL, how many offers were answered "new"
  std::mutex fresh_lock;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      // Each thread walks the URLs from its own starting point so that offers really collide.
      for (int j = 0; j < kUrls; ++j) {
        const int i = (j + t * kUrls / kThreads) % kUrls;
        if (!f->check_and_insert(status_url(i))) {
          std::lock_guard<std::mutex> guard(fresh_lock);
          ++fresh[i];
        }
      }
    });
  }
  for (std::thread& th : threads) th.join();
  for (int i = 0; i < kUrls; ++i) ASSERT_EQ(fresh[i], 1) << i;
  EXPECT_DOUBLE_EQ(f->fill_ratio(), kUrls / 1e6);
}

TEST(Dedup, GenerationsHaveTheirOwnKeys) {
  // Equal contents, different keys: the false positives of the two generations hardly overlap.
  DedupGeneration a = DedupGeneration::New(200, 0.05);
  DedupGeneration b = DedupGeneration::New(200, 0.05);
  for (int i = 0; i < 200; ++i) {
    a.insert(url(i));
    b.insert(url(i));
  }
  std::set<int> fa, fb, both;
  for (int i = 1000; i < 21000; ++i) {
    if (a.contains(url(i))) fa.insert(i);
    if (b.contains(url(i))) fb.insert(i);
    if (a.contains(url(i)) && b.contains(url(i))) both.insert(i);
  }
  ASSERT_GT(fa.size(), 100u);
  ASSERT_GT(fb.size(), 100u);
  EXPECT_LT(both.size(), fa.size() / 4);
}

TEST(Dedup, SettingsOutsideTheLimitsAreRefused) {
  struct Case {
    DedupCfg cfg;
    std::string message;
  };
  const Case cases[] = {
      {cfg_of(0), "dedup: expected_urls_24h must be at least 1 (got 0)"},
      {cfg_of(1000, 0.0), "dedup: false_positive_rate must lie strictly between 0 and 1 (got 0)"},
      {cfg_of(1000, 1.0), "dedup: false_positive_rate must lie strictly between 0 and 1 (got 1)"},
      {cfg_of(1000, -0.5),
       "dedup: false_positive_rate must lie strictly between 0 and 1 (got -0.5)"},
      {cfg_of(1000, std::nan("")),
       "dedup: false_positive_rate must lie strictly between 0 and 1 (got nan)"},
      {cfg_of(1000, 0.01, 0), "dedup: generation_rotation_secs must be at least 1 (got 0)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    try {
      DedupFilter::New(c.cfg);
      ADD_FAILURE() << "accepted";
    } catch (const std::invalid_argument& e) {
      EXPECT_EQ(std::string(e.what()), c.message);
    }
  }
}

TEST(Dedup, BitmapThatCannotBeAllocatedIsRefused) {
  // About a petabyte (mmap refuses it), and a size beyond any address space.
  const std::pair<std::uint64_t, double> cases[] = {{830000000000000ull, 0.01},
                                                    {18446744073709551615ull, 1e-300}};
  for (const auto& [n, p] : cases) {
    SCOPED_TRACE(n);
    try {
      DedupFilter::New(cfg_of(n, p));
      ADD_FAILURE() << "accepted";
    } catch (const std::invalid_argument& e) {
      EXPECT_THAT(e.what(), StartsWith("dedup: expected_urls_24h = " + std::to_string(n) +
                                       " with false_positive_rate = "));
      EXPECT_THAT(e.what(), HasSubstr("bytes per generation, more than can be allocated"));
      EXPECT_THROW(std::rethrow_if_nested(e), std::bad_alloc);
    }
  }
}

TEST(Dedup, RotationTaskSkipsTheFirstTickAndCatchesUpBackToBack) {
  auto f = DedupFilter::New(cfg_of(1, 0.01, 1));
  f->check_and_insert(url(1));
  ASSERT_EQ(f->fill_ratio(), 1.0);

  boost::asio::io_context io;
  StdoutCapture capture;
  DedupFilter::spawn_rotation(f, io.get_executor());
  // Hold the only runtime thread for 2.2 periods: the ticks due at 1 s and 2 s are then late and
  // must both fire at once; a rotation at the start would make it three.
  boost::asio::post(io, [] { std::this_thread::sleep_for(std::chrono::milliseconds(2200)); });
  io.run_for(std::chrono::milliseconds(2500));
  const std::string out = capture.text();

  const auto rotated = lines_with(out, "dedup: generation rotated");
  ASSERT_EQ(rotated.size(), 2u) << out;
  for (const std::string& line : rotated) {
    EXPECT_THAT(line, HasSubstr("\"level\":\"INFO\""));
    EXPECT_THAT(line, HasSubstr("\"target\":\"vellumtide_core::dedup\""));
    EXPECT_THAT(line, HasSubstr("\"fill_ratio\":0"));
  }
  EXPECT_EQ(f->fill_ratio(), 0.0);
}

// Runs `body` in a child process whose address space is capped a few megabytes above its current
// size, so that no further bitmap can be mapped. Returns what the child wrote to its stdout.
std::string run_with_capped_memory(const std::function<int()>& body, int* status) {
  int pipefd[2];
  EXPECT_EQ(::pipe(pipefd), 0);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(pipefd[1], STDOUT_FILENO);
    ::close(pipefd[0]);
    long pages = 0;
    std::ifstream("/proc/self/statm") >> pages;
    const rlim_t cap = static_cast<rlim_t>(pages) * ::sysconf(_SC_PAGESIZE) + (8u << 20);
    const rlimit lim{cap, cap};
    if (::setrlimit(RLIMIT_AS, &lim) != 0) ::_exit(90);
    try {
      ::_exit(body());
    } catch (...) {
      ::_exit(91);
    }
  }
  ::close(pipefd[1]);
  std::string out;
  char buf[4096];
  for (ssize_t n; (n = ::read(pipefd[0], buf, sizeof buf)) > 0;) out.append(buf, n);
  ::close(pipefd[0]);
  ::waitpid(pid, status, 0);
  return out;
}

TEST(Dedup, FailedRotationKeepsBothGenerationsAndLogsError) {
  // Default sizing: 12 MB per generation, more than the cap leaves room for.
  auto f = DedupFilter::New(cfg_of(10000000, 0.01, 1));
  f->check_and_insert(url(1));
  f->rotate();
  f->check_and_insert(url(2));

  int status = 0;
  const std::string out = run_with_capped_memory(
      [&] {
        try {
          f->rotate();
          return 1;
        } catch (const std::bad_alloc&) {
        }
        // Nothing changed: url(1) still in previous, url(2) in current, one insert counted.
        if (!f->check_and_insert(url(1)) || !f->check_and_insert(url(2))) return 2;
        if (f->fill_ratio() != 2e-7) return 3;  // url(1) was copied forward just now
        boost::asio::io_context io;
        DedupFilter::spawn_rotation(f, io.get_executor());
        io.run_for(std::chrono::milliseconds(1300));
        if (!f->check_and_insert(url(1))) return 4;
        return 0;
      },
      &status);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << out;
  const auto failed = lines_with(out, "dedup: generation rotation failed");
  ASSERT_EQ(failed.size(), 1u) << out;
  EXPECT_THAT(failed[0], HasSubstr("\"level\":\"ERROR\""));
  EXPECT_THAT(failed[0], HasSubstr("\"target\":\"vellumtide_core::dedup\""));
  EXPECT_THAT(failed[0],
              HasSubstr("\"error\":\"cannot allocate a fresh bitmap of 11981323 bytes\""));
  EXPECT_THAT(out, Not(HasSubstr("dedup: generation rotated")));
}

}  // namespace
}  // namespace vellumtide::core
