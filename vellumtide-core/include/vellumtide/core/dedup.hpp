// The cross-instance URL dedup filter: two generations of a Bloom filter, `current` receiving every
// URL and `previous` only consulted; a periodic rotation retires `previous`. A URL is remembered
// for one to two rotation periods after it was last seen. Shared by every upstream task, the fill
// sampler and the rotation task; one lock covers one operation.
#pragma once

#include <array>
#include <boost/asio/any_io_executor.hpp>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string_view>
#include <vector>

namespace vellumtide::core {

// Sizing and rotation of the filter (the `dedup` table of the configuration).
struct DedupCfg {
  std::uint64_t expected_urls_24h = 10000000;      // distinct URLs one generation is sized for
  double false_positive_rate = 0.01;               // target false-positive rate of a generation
  std::uint64_t generation_rotation_secs = 21600;  // period of the generation rotation
};

// One Bloom-filter generation with its own random hash keys. Not synchronized: DedupFilter holds
// its lock around every use of its generations.
class DedupGeneration {
 public:
  // Sizes the bitmap to 8 * ceil(n * ln p / -3.843624111345611) bits, k = max(1, round(m/n ln 2)).
  // Throws std::runtime_error("bloom-filter parameters out of range") when the random source
  // fails, std::bad_alloc when the bitmap cannot be allocated.
  static DedupGeneration New(std::uint64_t expected_items, double fp_rate);
  // As New, with the keys derived from `seed` instead of the random source: for tests that need
  // the same bit positions on every run.
  static DedupGeneration with_seed(std::uint64_t expected_items, double fp_rate,
                                   const std::array<unsigned char, 32>& seed);

  std::uint64_t bitmap_bytes() const;
  std::uint32_t hash_count() const;
  bool contains(std::string_view url) const;
  // Sets the URL's bits; returns true when all of them were already set.
  bool insert(std::string_view url);

  // Implementation detail, public for the benchmarks.
  struct Impl;
  DedupGeneration(DedupGeneration&&) noexcept;
  DedupGeneration& operator=(DedupGeneration&&) noexcept;
  ~DedupGeneration();

 private:
  explicit DedupGeneration(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

class DedupFilter {
 public:
  // Two fresh generations (current first) and inserted = 0. Throws std::invalid_argument naming the
  // setting and its limit for expected_urls_24h = 0, a rate not strictly inside (0, 1) or a
  // rotation period of 0; rethrows a generation that cannot be built.
  static std::shared_ptr<DedupFilter> New(const DedupCfg& cfg);

  // True when the URL counts as a duplicate (seen in current or previous). Always records it.
  bool check_and_insert(std::string_view url);
  // Replaces previous by current and current by a fresh generation; inserted = 0.
  void rotate();
  // min(1, inserted / max(expected_items, 1)).
  double fill_ratio() const;

  // Starts the rotation task on `executor`: the first rotation one period after the start, missed
  // periods caught up back to back; INFO "dedup: generation rotated" after each.
  static void spawn_rotation(std::shared_ptr<DedupFilter> filter,
                             const boost::asio::any_io_executor& executor);

  explicit DedupFilter(const DedupCfg& cfg);  // use New

 private:
  mutable std::mutex lock_;
  DedupGeneration current_;
  DedupGeneration previous_;
  std::uint64_t inserted_ = 0;
  const std::uint64_t expected_items_;
  const double fp_rate_;
  const std::uint64_t rotation_secs_;
};

}  // namespace vellumtide::core
