#include "vellumtide/core/ipc.hpp"

#include <string>

namespace vellumtide::core {

namespace {
class FrameCategory final : public boost::system::error_category {
 public:
  const char* name() const noexcept override { return "vellumtide.frame"; }
  std::string message(int ev) const override {
    switch (static_cast<FrameError>(ev)) {
      case FrameError::too_large: return "frame exceeds MAX_FRAME_BYTES";
      case FrameError::write_zero: return "write zero";
    }
    return "unknown frame error";
  }
  boost::system::error_condition default_error_condition(int ev) const noexcept override {
    if (static_cast<FrameError>(ev) == FrameError::too_large)
      return boost::system::errc::make_error_code(boost::system::errc::invalid_argument)
          .default_error_condition();
    return {ev, *this};
  }
};
}  // namespace

const boost::system::error_category& frame_category() {
  static const FrameCategory category;
  return category;
}

}  // namespace vellumtide::core
