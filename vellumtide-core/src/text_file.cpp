/*
 * Reads a whole file into a string with POSIX calls and retries reads interrupted by signals. It
 * throws through throw_os_error when open or read fails, and std::runtime_error when the bytes are
 * not valid UTF-8.
 */
#include "vellumtide/core/text_file.hpp"

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <stdexcept>

#include "vellumtide/core/io_error.hpp"
#include "vellumtide/core/utf8.hpp"

namespace vellumtide::core {

std::string read_utf8_file(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw_os_error(errno);
  std::string data;
  char buf[1 << 16];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      // errno is saved before close, which may overwrite it.
      const int err = errno;
      ::close(fd);
      throw_os_error(err);
    }
    if (n == 0) break;
    data.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  if (!utf8::valid(data)) throw std::runtime_error("stream did not contain valid UTF-8");
  return data;
}

}  // namespace vellumtide::core
