// Display text of operating-system errors in the service's one form: the system's description
// followed by its number, as in "No such file or directory (os error 2)". Errors of other
// categories show their own message.
#pragma once

#include <string>
#include <system_error>

#include <boost/system/error_code.hpp>

namespace vellumtide::core {

std::string io_error_text(const std::error_code& ec);
std::string io_error_text(const boost::system::error_code& ec);
// The text of errno value `err`: "Permission denied (os error 13)".
std::string os_error_text(int err);

}  // namespace vellumtide::core
