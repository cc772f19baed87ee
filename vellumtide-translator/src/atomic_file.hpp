// Replacing a file atomically: write a temporary file in the target's directory, flush it to
// disk, rename it over the target. Plain blocking system calls; one TempFile per thread at a time,
// any number of them concurrently.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace vellumtide::translator {

// The directory that holds `path`: the path without its last component. Repeated and trailing
// slashes and inner "." components are not components; a leading "." is. A bare file name has
// "" (the working directory) as parent; the empty path and the root have none (nullopt).
std::optional<std::string> parent_directory(const std::string& path);

// An open temporary file, named ".tmp" and six random letters or digits, removed and closed on
// destruction unless it was persisted.
class TempFile {
 public:
  // Creates the file in `dir` ("" or relative: below the working directory), exclusively, mode
  // 0600, close-on-exec; a name that exists is replaced by another, up to 65,536 tries. Throws
  // std::runtime_error: the OS error text with ` at path "{}"`, or too many names taken.
  explicit TempFile(const std::string& dir);
  ~TempFile();
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;

  // Writes all of `data` (retrying on EINTR). Throws core::OsError, or std::runtime_error
  // "failed to write whole buffer" for a write that writes nothing.
  void write_all(std::string_view data);
  // fsync of data and metadata (retrying on EINTR). Throws core::OsError.
  void sync();
  // Renames the file over `target` and closes it. Throws std::runtime_error "failed to persist
  // temporary file: " and the OS error text; the file is then still removed on destruction.
  void persist(const std::string& target);

  const std::string& path() const { return path_; }

 private:
  int fd_ = -1;
  std::string path_;
};

}  // namespace vellumtide::translator
