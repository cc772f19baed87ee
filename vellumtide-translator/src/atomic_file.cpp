/*
 * Provides the pieces for replacing a file atomically: find the target's parent directory, create
 * an exclusive temporary file there, write it fully, fsync it, then rename it over the target. The
 * parent is found by scanning slash-separated components rather than by path algebra. A TempFile
 * owns its descriptor and name together, and the destructor unlinks and closes it unless persist
 * set fd_ to -1. Calls are expected in the order construct, write_all, sync, persist.
 */
#include "atomic_file.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <random>
#include <stdexcept>
#include <utility>
#include <vector>

#include "vellumtide/core/io_error.hpp"

namespace vellumtide::translator {

namespace {

std::string random_name_suffix() {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  // One engine per thread, so TempFiles created on different threads never share generator state.
  thread_local std::mt19937_64 rng{std::random_device{}()};
  // sizeof counts the terminating NUL, so the top index is 61, the last of the 62 characters.
  std::uniform_int_distribution<std::size_t> pick(0, sizeof kAlphabet - 2);
  std::string s(6, ' ');
  for (char& c : s) c = kAlphabet[pick(rng)];
  return s;
}

std::string working_directory() {
  std::string cwd(4096, '\0');
  while (::getcwd(cwd.data(), cwd.size()) == nullptr) {
    if (errno != ERANGE) core::throw_os_error(errno);
    cwd.resize(cwd.size() * 2);
  }
  // getcwd leaves a NUL-terminated string in the larger buffer; this trims the unused fill.
  cwd.resize(std::char_traits<char>::length(cwd.c_str()));
  return cwd;
}

}  // namespace

// Component by component, not std::filesystem::path::parent_path (which gives "a" for "a/" and
// "a/.", and "/" for "/"): which paths have no parent, and the directory a flush names in its
// error, are a kept contract.
std::optional<std::string> parent_directory(const std::string& path) {
  if (path.empty()) return std::nullopt;
  const bool root = path[0] == '/';
  std::vector<std::pair<std::size_t, std::size_t>> parts;  // [begin, end) of each component
  // Trace "a/": "a" is kept, the empty part after the slash is skipped, and i becomes 3, ending
  // the loop.
  for (std::size_t i = 0; i <= path.size();) {
    std::size_t end = path.find('/', i);
    if (end == std::string::npos) end = path.size();
    const std::string_view part(path.data() + i, end - i);
    // Trace "./a": "." is kept as a component, so the parent is "."; in "a/./b" the inner "." is
    // dropped and the parent is "a".
    const bool leading_dot = part == "." && parts.empty() && !root && i == 0;
    if (!part.empty() && (part != "." || leading_dot)) parts.emplace_back(i, end);
    i = end + 1;
  }
  if (parts.empty()) {
    if (root) return std::nullopt;
    return std::string();
  }
  parts.pop_back();
  // Ending at the previous component drops trailing slashes: "/a//b" gives "/a".
  if (!parts.empty()) return path.substr(0, parts.back().second);
  return root ? std::string("/") : std::string();
}

TempFile::TempFile(const std::string& dir) {
  std::string base = dir;
  if (base.empty() || base[0] != '/') {
    const std::string cwd = working_directory();
    base = dir.empty() ? cwd : cwd + "/" + dir;
  }
  if (base.back() != '/') base.push_back('/');
  constexpr int kAttempts = 65536;
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    std::string name = base + ".tmp" + random_name_suffix();
    const int fd = ::open(name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0) {
      fd_ = fd;
      path_ = std::move(name);
      return;
    }
    // Only a name collision is retried with a new suffix; any other error ends the search.
    if (errno == EEXIST) continue;
    throw std::runtime_error(core::os_error_text(errno) + " at path \"" + name + "\"");
  }
  throw std::runtime_error("too many temporary files exist at path \"" + base + "\"");
}

TempFile::~TempFile() {
  if (fd_ >= 0) {
    ::unlink(path_.c_str());
    ::close(fd_);
  }
}

void TempFile::write_all(std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd_, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) core::throw_os_error(errno);
    // A write that reports zero bytes would otherwise loop forever.
    if (n == 0) throw std::runtime_error("failed to write whole buffer");
    data.remove_prefix(static_cast<std::size_t>(n));
  }
}

void TempFile::sync() {
  while (::fsync(fd_) != 0)
    if (errno != EINTR) core::throw_os_error(errno);
}

void TempFile::persist(const std::string& target) {
  if (::rename(path_.c_str(), target.c_str()) != 0)
    throw std::runtime_error("failed to persist temporary file: " + core::os_error_text(errno));
  // Renamed: the name now belongs to the target; only the descriptor is left to close.
  ::close(fd_);
  // With fd_ at -1 the destructor neither unlinks the name, which is now the target, nor closes
  // again.
  fd_ = -1;
}

}  // namespace vellumtide::translator
