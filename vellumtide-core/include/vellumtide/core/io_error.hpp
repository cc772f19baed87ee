// Display text of operating-system errors in the service's one form: the system's description
// followed by its number, as in "No such file or directory (os error 2)". Errors of other
// categories show their own message. OsError carries that text as an exception.
#pragma once

#include <boost/system/error_code.hpp>
#include <string>
#include <system_error>

namespace vellumtide::core {

std::string io_error_text(const std::error_code& ec);
std::string io_error_text(const boost::system::error_code& ec);
// The text of errno value `err`: "Permission denied (os error 13)".
std::string os_error_text(int err);

// A failed system call: std::system_error in the system category, whose what() is exactly
// os_error_text(err).
class OsError : public std::system_error {
 public:
  explicit OsError(int err);
  const char* what() const noexcept override { return text_.c_str(); }

 private:
  std::string text_;
};

// Throws OsError(err); call with errno right after the failed call.
[[noreturn]] void throw_os_error(int err);

}  // namespace vellumtide::core
