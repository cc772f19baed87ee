// The two output formats of a log event, JSON lines and the pretty block (format_json and
// format_pretty, declared in log.hpp), and the lossy UTF-8 reading that every text they write
// goes through. Internal to the library; plain functions, safe from any thread.
#pragma once

#include <string>
#include <string_view>

#include "vellumtide/core/log.hpp"

namespace vellumtide::core::log {

// Appends `bytes` read as UTF-8, every ill-formed sequence replaced by U+FFFD.
void append_lossy(std::string& out, std::string_view bytes);

}  // namespace vellumtide::core::log
