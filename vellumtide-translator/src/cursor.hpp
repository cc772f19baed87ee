// Remembers, per instance host, the id of the last status seen, and keeps a JSON copy on disk.
// Shared by every upstream task; get/set/flush may run concurrently. The lock covers memory only:
// flush copies the map under it and does all file I/O without it.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace vellumtide::translator {

class CursorStore {
 public:
  // Reads the cursor file at `path`. A file whose metadata cannot be read gives an empty store
  // (its parent directories are created, best effort); a blank file gives an empty store.
  // Unreadable or malformed text throws std::runtime_error "reading cursor file {}" or
  // "parsing cursor file {}" with the cause nested.
  static std::shared_ptr<CursorStore> load(std::filesystem::path path);

  std::optional<std::string> get(std::string_view host) const;
  void set(std::string_view host, std::string_view id);

  // Rewrites the file atomically (temporary file, fsync, rename). Throws std::runtime_error with
  // the outermost context ("writing cursor tempfile", "creating tempfile in {}", ...) as what()
  // and the cause nested. The map is never changed by a flush.
  void flush() const;

  const std::filesystem::path& path() const { return path_; }

  explicit CursorStore(std::filesystem::path path);  // use load

 private:
  std::filesystem::path path_;
  mutable std::mutex lock_;
  std::unordered_map<std::string, std::string> cursors_;
};

// The cursor file's pretty JSON form of `cursors` ("{}" when empty).
std::string encode_cursor_file(const std::unordered_map<std::string, std::string>& cursors);

// Starts the flusher on `executor`: a flush one period after the start and every period after,
// WARN "cursor flush failed" on failure. Throws std::invalid_argument for a period of 0.
void cursor_flusher(const boost::asio::any_io_executor& executor,
                    std::shared_ptr<CursorStore> store, std::uint64_t period_secs);

}  // namespace vellumtide::translator
