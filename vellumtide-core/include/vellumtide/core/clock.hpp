// The wall-clock time stamped on events (`time_us`).
#pragma once

#include <chrono>
#include <cstdint>

namespace vellumtide::core {

// Microseconds since the Unix epoch; 0 for a clock set before it.
inline std::uint64_t now_us() {
  const auto us = std::chrono::duration_cast<std::chrono::microseconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count();
  return us > 0 ? static_cast<std::uint64_t>(us) : 0;
}

}  // namespace vellumtide::core
