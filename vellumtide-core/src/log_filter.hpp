// The log filter: the directives of a VELLUMTIDE_LOG value and the decision, per event, whether
// its level and target pass. Internal to the library; a Filter is immutable once built and may be
// read from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vellumtide/core/log.hpp"

namespace vellumtide::core::log {

class Filter {
 public:
  // One directive: events of `target` (a text prefix) pass at `threshold` and above.
  struct Directive {
    std::string target;  // empty for a bare level, which matches every target
    std::uint8_t threshold;
  };

  // The filter of "info", which an unset or unusable value falls back to.
  static Filter info();
  // Parses a comma-separated list of directives; nullopt when any directive is invalid. The
  // empty value and "off" enable nothing.
  [[nodiscard]] static std::optional<Filter> parse(std::string_view value);
  // The filter of an environment value: `value` parsed, or "info" when it is unset (nullptr), not
  // UTF-8, or invalid.
  static Filter from_env(const char* value);

  bool passes(Level level, std::string_view target) const;
  // The most verbose level any directive enables; Error+1 when nothing is enabled.
  std::uint8_t min_level() const { return min_level_; }

 private:
  explicit Filter(std::vector<Directive> directives);

  std::vector<Directive> directives_;  // longest target first; a bare level last
  bool by_target_ = false;             // false: the level comparison alone decides
  std::uint8_t min_level_;
};

}  // namespace vellumtide::core::log
