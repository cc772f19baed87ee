// How the process reports the two ways its main flow can end badly: a start-up error (an
// exception whose causes are nested with std::throw_with_nested), printed as the "Error: " report
// with exit status 1; and a fatal internal error (a broken invariant), printed with the thread
// and source location and ending the process at once with status 101.
#pragma once

#include <exception>
#include <source_location>
#include <string>
#include <string_view>
#include <vector>

namespace vellumtide::translator {

// The messages of `error` and of its nested causes, outermost first.
std::vector<std::string> error_chain(std::exception_ptr error);

// The start-up error report: "Error: " and the outermost message; then, when there are causes, an
// empty line, "Caused by:" and the causes (numbered when there are two or more), ending in a line
// feed.
std::string error_report(const std::vector<std::string>& chain);

// Names the calling thread in fatal reports ("main" until set otherwise).
void set_thread_name(std::string name);

// Writes "thread '<name>' panicked at <file>:<line>:<column>:" and "<message>: <cause>" (or the
// message alone when `cause` is empty) to standard error and exits with status 101. Safe from
// any thread.
[[noreturn]] void fatal_error(std::string_view message, std::string_view cause = {},
                              std::source_location where = std::source_location::current());

}  // namespace vellumtide::translator
