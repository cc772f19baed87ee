// Running coroutines to completion in a test, and reading what the log wrote to standard output.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/detached.hpp>

namespace vt_test {

inline void run(boost::asio::awaitable<void> aw) {
  boost::asio::io_context ioc;
  std::exception_ptr error;
  boost::asio::co_spawn(ioc, std::move(aw), [&](std::exception_ptr e) { error = e; });
  ioc.run();
  if (error) std::rethrow_exception(error);
}

// Runs `aw` on a fresh io_context until it and all work it started end; rethrows what escaped.
template <class T>
T run(boost::asio::awaitable<T> aw) {
  std::optional<T> result;
  run([](boost::asio::awaitable<T> a, std::optional<T>& out) -> boost::asio::awaitable<void> {
    out.emplace(co_await std::move(a));
  }(std::move(aw), result));
  return std::move(*result);
}

// Sends standard output to a temporary file from construction until `text()` or destruction.
class StdoutCapture {
 public:
  StdoutCapture() {
    std::fflush(stdout);
    char path[] = "/tmp/vt-stdout-XXXXXX";
    fd_ = ::mkstemp(path);
    ::unlink(path);
    saved_ = ::dup(STDOUT_FILENO);
    ::dup2(fd_, STDOUT_FILENO);
  }
  ~StdoutCapture() {
    restore();
    ::close(fd_);
  }

  // Everything written so far; ends the capture.
  std::string text() {
    restore();
    std::string out;
    ::lseek(fd_, 0, SEEK_SET);
    char buf[4096];
    ssize_t n;
    while ((n = ::read(fd_, buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
    return out;
  }

  // The captured lines that contain `needle`.
  std::vector<std::string> lines_with(std::string_view needle) {
    std::vector<std::string> found;
    const std::string all = text();
    std::size_t pos = 0;
    while (pos < all.size()) {
      std::size_t end = all.find('\n', pos);
      if (end == std::string::npos) end = all.size();
      std::string line = all.substr(pos, end - pos);
      if (line.find(needle) != std::string::npos) found.push_back(line);
      pos = end + 1;
    }
    return found;
  }

 private:
  void restore() {
    if (saved_ < 0) return;
    std::fflush(stdout);
    ::dup2(saved_, STDOUT_FILENO);
    ::close(saved_);
    saved_ = -1;
  }
  int fd_ = -1;
  int saved_ = -1;
};

}  // namespace vt_test
