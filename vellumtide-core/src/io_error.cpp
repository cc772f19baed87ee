/*
 * Turns OS error numbers, and both standard and Boost error codes, into text of the form
 * "<strerror text> (os error N)", which the OsError exception carries; codes of any other category
 * use their own message.
 */
#include "vellumtide/core/io_error.hpp"

#include <boost/asio/error.hpp>
#include <cstring>

namespace vellumtide::core {

std::string os_error_text(int err) {
  char buf[256];
  // GNU strerror_r returns the text, which may or may not live in `buf`.
  const char* text = strerror_r(err, buf, sizeof buf);
  return std::string(text) + " (os error " + std::to_string(err) + ")";
}

OsError::OsError(int err)
    : std::system_error(err, std::system_category()), text_(os_error_text(err)) {}

void throw_os_error(int err) { throw OsError(err); }

std::string io_error_text(const std::error_code& ec) {
  // Only system and generic codes hold errno values, so only they go through os_error_text.
  if (ec.category() == std::system_category() || ec.category() == std::generic_category())
    return os_error_text(ec.value());
  return ec.message();
}

std::string io_error_text(const boost::system::error_code& ec) {
  if (ec.category() == boost::system::system_category() ||
      ec.category() == boost::system::generic_category())
    return os_error_text(ec.value());
  return ec.message();
}

}  // namespace vellumtide::core
