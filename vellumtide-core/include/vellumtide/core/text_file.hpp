// Reading a whole file as UTF-8 text (the configuration, the cursor file).
#pragma once

#include <filesystem>
#include <string>

namespace vellumtide::core {

// The bytes of the file at `path`, unchanged (a byte-order mark included). Throws OsError, as in
// "No such file or directory (os error 2)", when the file cannot be opened or read, and
// std::runtime_error "stream did not contain valid UTF-8" when the bytes are not well-formed UTF-8.
std::string read_utf8_file(const std::filesystem::path& path);

}  // namespace vellumtide::core
