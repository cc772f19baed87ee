#include "vellumtide/core/dedup.hpp"

#include <fmt/format.h>
#include <sys/mman.h>
#include <sys/random.h>

#include <boost/asio/this_coro.hpp>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <exception>
#include <limits>
#include <new>
#include <stdexcept>
#include <utility>

#define XXH_INLINE_ALL
#include <xxhash.h>

#include "vellumtide/core/log.hpp"
#include "vellumtide/core/schedule.hpp"
#include "vellumtide/core/task.hpp"

// Layout: a plain Bloom filter over the whole bitmap of m bits. One keyed 128-bit hash per
// generation yields the k bit positions by enhanced double hashing: its halves, scaled to [0, m)
// by multiply-shift, give the first position x and a step y in [1, m); each further position
// takes x += y, then y += i, mod m. The growing step keeps the positions apart where plain double
// hashing would cycle early (a step sharing a large factor with m, which is a multiple of 8).
// A check costs one hash per generation. Its k loads, each a likely cache miss, depend on nothing
// but the hash, so the processor overlaps them unaided: an explicit prefetch of all 2k lines
// before the first test measured no faster, alone or with 8 threads, and is left out.
namespace vellumtide::core {

namespace {

constexpr double kMinusEightLn2Squared = -3.843624111345611;
// Beyond this the bit positions no longer fit the 64-bit arithmetic below; far beyond any memory.
constexpr double kMaxBitmapBytes = static_cast<double>(std::uint64_t{1} << 60);

struct Sizing {
  double bytes;  // ceil(n ln p / (-8 ln^2 2)), as a double so that overflow stays visible
  std::uint32_t k;
};

Sizing size_for(std::uint64_t n, double p) {
  Sizing s;
  s.bytes = std::ceil(static_cast<double>(n) * std::log(p) / kMinusEightLn2Squared);
  const double bits = s.bytes * 8.0;
  const double k = std::round(bits / static_cast<double>(n) * std::log(2.0));
  s.k = k < 1.0 ? 1u : static_cast<std::uint32_t>(std::min(k, 1e9));
  return s;
}

std::uint64_t mul_high(std::uint64_t a, std::uint64_t b) {
  return static_cast<std::uint64_t>((static_cast<unsigned __int128>(a) * b) >> 64);
}

}  // namespace

struct DedupGeneration::Impl {
  std::uint64_t bits = 0;
  std::uint32_t k = 0;
  std::uint64_t* words = nullptr;
  std::size_t mapped = 0;
  alignas(64) unsigned char secret[XXH3_SECRET_DEFAULT_SIZE];

  // Where the k bits of one URL lie: the first position and the first step.
  struct Probe {
    std::uint64_t x, y;
  };

  Impl() = default;
  Impl(const Impl&) = delete;
  Impl& operator=(const Impl&) = delete;
  ~Impl() {
    if (words != nullptr) ::munmap(words, mapped);
  }

  Probe probe(std::string_view url) const {
    const XXH128_hash_t h = XXH3_128bits_withSecret(url.data(), url.size(), secret, sizeof secret);
    return Probe{mul_high(h.low64, bits), mul_high(h.high64, bits - 1) + 1};
  }

  // Calls f with each of the k bit positions in turn while f returns true; true when it always
  // did. x + y < 2m and y + i < 2m (k < m), so one subtraction reduces each sum.
  template <class F>
  bool each_bit(Probe p, F&& f) const {
    for (std::uint32_t i = 1;; ++i) {
      if (!f(p.x)) return false;
      if (i == k) return true;
      p.x += p.y;
      if (p.x >= bits) p.x -= bits;
      p.y += i;
      if (p.y >= bits) p.y -= bits;
    }
  }

  bool test(const Probe& p) const {
    return each_bit(
        p, [&](std::uint64_t b) { return (words[b / 64] & (std::uint64_t{1} << (b % 64))) != 0; });
  }

  // Sets the URL's bits; true when every one of them was set already.
  bool set(const Probe& p) {
    bool all = true;
    each_bit(p, [&](std::uint64_t b) {
      const std::uint64_t mask = std::uint64_t{1} << (b % 64);
      std::uint64_t& w = words[b / 64];
      all &= (w & mask) != 0;
      w |= mask;
      return true;
    });
    return all;
  }
};

DedupGeneration DedupGeneration::New(std::uint64_t expected_items, double fp_rate) {
  std::array<unsigned char, 32> seed;
  for (std::size_t got = 0; got < seed.size();) {
    const ssize_t n = ::getrandom(seed.data() + got, seed.size() - got, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) throw std::runtime_error("bloom-filter parameters out of range");
    got += static_cast<std::size_t>(n);
  }
  return with_seed(expected_items, fp_rate, seed);
}

DedupGeneration DedupGeneration::with_seed(std::uint64_t expected_items, double fp_rate,
                                           const std::array<unsigned char, 32>& seed) {
  const Sizing s = size_for(expected_items, fp_rate);
  if (!(s.bytes >= 1.0 && s.bytes <= kMaxBitmapBytes)) throw std::bad_alloc();

  auto impl = std::make_unique<Impl>();
  const auto bytes = static_cast<std::uint64_t>(s.bytes);
  impl->bits = bytes * 8;
  impl->k = s.k;
  XXH3_generateSecret(impl->secret, sizeof impl->secret, seed.data(), seed.size());

  // Anonymous pages arrive zero-filled, and the kernel commits them only as URLs touch them,
  // which keeps a rotation cheap. The region is aligned to 2 MiB and offered for transparent huge
  // pages: each probe lands on a random cache line, and with 4 KiB pages nearly every probe
  // would also miss the TLB.
  constexpr std::size_t kHuge = std::size_t{2} << 20;
  const auto want = static_cast<std::size_t>((bytes + 63) / 64 * 64);
  impl->mapped = want >= kHuge ? (want + kHuge - 1) / kHuge * kHuge : want;
  const std::size_t slack = want >= kHuge ? kHuge : 0;
  void* p = ::mmap(nullptr, impl->mapped + slack, PROT_READ | PROT_WRITE,
                   MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) throw std::bad_alloc();
  auto* base = static_cast<unsigned char*>(p);
  if (slack != 0) {
    const std::size_t head = (kHuge - reinterpret_cast<std::uintptr_t>(base) % kHuge) % kHuge;
    if (head != 0) ::munmap(base, head);
    if (slack - head != 0) ::munmap(base + head + impl->mapped, slack - head);
    base += head;
    ::madvise(base, impl->mapped, MADV_HUGEPAGE);  // advice only; failure leaves small pages
  }
  impl->words = reinterpret_cast<std::uint64_t*>(base);
  return DedupGeneration(std::move(impl));
}

DedupGeneration::DedupGeneration(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
DedupGeneration::DedupGeneration(DedupGeneration&&) noexcept = default;
DedupGeneration& DedupGeneration::operator=(DedupGeneration&&) noexcept = default;
DedupGeneration::~DedupGeneration() = default;

std::uint64_t DedupGeneration::bitmap_bytes() const { return impl_->bits / 8; }
std::uint32_t DedupGeneration::hash_count() const { return impl_->k; }
bool DedupGeneration::contains(std::string_view url) const {
  return impl_->test(impl_->probe(url));
}
bool DedupGeneration::insert(std::string_view url) { return impl_->set(impl_->probe(url)); }

namespace {

void check_limits(const DedupCfg& cfg) {
  if (cfg.expected_urls_24h == 0)
    throw std::invalid_argument("dedup: expected_urls_24h must be at least 1 (got 0)");
  if (!(cfg.false_positive_rate > 0.0 && cfg.false_positive_rate < 1.0))
    throw std::invalid_argument(
        fmt::format("dedup: false_positive_rate must lie strictly between 0 and 1 (got {})",
                    cfg.false_positive_rate));
  if (cfg.generation_rotation_secs == 0)
    throw std::invalid_argument("dedup: generation_rotation_secs must be at least 1 (got 0)");
}

DedupGeneration first_generation(const DedupCfg& cfg) {
  check_limits(cfg);
  try {
    return DedupGeneration::New(cfg.expected_urls_24h, cfg.false_positive_rate);
  } catch (const std::bad_alloc&) {
    std::throw_with_nested(std::invalid_argument(fmt::format(
        "dedup: expected_urls_24h = {} with false_positive_rate = {} needs a bitmap of {:.0f} "
        "bytes per generation, more than can be allocated",
        cfg.expected_urls_24h, cfg.false_positive_rate,
        size_for(cfg.expected_urls_24h, cfg.false_positive_rate).bytes)));
  }
}

// `bitmap_bytes` is the size of one generation, for the error text of a failed allocation.
boost::asio::awaitable<void> dedup_rotation_task(std::shared_ptr<DedupFilter> filter,
                                                 std::chrono::steady_clock::duration period,
                                                 double bitmap_bytes) {
  FixedSchedule ticks(co_await boost::asio::this_coro::executor, period);
  co_await ticks.next();  // the first tick, due at once, rotates nothing
  for (;;) {
    co_await ticks.next();
    try {
      filter->rotate();
    } catch (const std::bad_alloc&) {
      VT_LOG(
          log::Level::Error, "vellumtide_core::dedup", "dedup: generation rotation failed",
          {"error", fmt::format("cannot allocate a fresh bitmap of {:.0f} bytes", bitmap_bytes)});
      continue;
    } catch (const std::exception& e) {
      // Both generations stay; the next tick tries again.
      VT_LOG(log::Level::Error, "vellumtide_core::dedup", "dedup: generation rotation failed",
             {"error", log::error_text(e)});
      continue;
    }
    VT_LOG(log::Level::Info, "vellumtide_core::dedup", "dedup: generation rotated",
           {"fill_ratio", filter->fill_ratio()});
  }
}

}  // namespace

DedupFilter::DedupFilter(const DedupCfg& cfg)
    : current_(first_generation(cfg)),
      previous_(first_generation(cfg)),
      expected_items_(cfg.expected_urls_24h),
      fp_rate_(cfg.false_positive_rate),
      rotation_secs_(cfg.generation_rotation_secs) {}

std::shared_ptr<DedupFilter> DedupFilter::New(const DedupCfg& cfg) {
  return std::make_shared<DedupFilter>(cfg);
}

bool DedupFilter::check_and_insert(std::string_view url) {
  std::lock_guard<std::mutex> guard(lock_);
  const bool seen_previous = previous_.contains(url);
  const bool seen_current = current_.insert(url);
  if (!seen_current) ++inserted_;
  return seen_previous || seen_current;
}

void DedupFilter::rotate() {
  // The fresh bitmap is built, and the retired one released, outside the lock: both are
  // system calls that the upstream tasks need not wait for.
  DedupGeneration fresh = DedupGeneration::New(expected_items_, fp_rate_);
  {
    std::lock_guard<std::mutex> guard(lock_);
    std::swap(previous_, current_);
    std::swap(current_, fresh);
    inserted_ = 0;
  }
}

double DedupFilter::fill_ratio() const {
  std::uint64_t inserted, expected;
  {
    std::lock_guard<std::mutex> guard(lock_);
    inserted = inserted_;
    expected = expected_items_;
  }
  return std::min(1.0, static_cast<double>(inserted) /
                           static_cast<double>(std::max<std::uint64_t>(expected, 1)));
}

void DedupFilter::spawn_rotation(std::shared_ptr<DedupFilter> filter,
                                 const boost::asio::any_io_executor& executor) {
  const auto period = period_of_secs(filter->rotation_secs_);
  const double bytes = size_for(filter->expected_items_, filter->fp_rate_).bytes;
  spawn_task(executor, dedup_rotation_task(std::move(filter), period, bytes), "dedup rotation");
}

}  // namespace vellumtide::core
