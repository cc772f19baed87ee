// The consumer of a load run: one client of the service's Unix socket that splits the stream
// into frames, checks each is one JSON object with a string `url` and `id` (simdjson), counts
// distinct URLs and measures delivery latency from the send time carried in the event's id
// (send_us * 100 + seq % 100). Prints "connected" once connected, and its tallies as one JSON
// line after SIGTERM or the end of the stream.
//
// Build: g++ -std=c++20 -O2 -o reader reader.cpp -lsimdjson
#include <simdjson.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <unordered_set>
#include <vector>

namespace {
volatile std::sig_atomic_t stop_requested = 0;
void on_term(int) { stop_requested = 1; }

std::int64_t now_us() {
  return std::chrono::duration_cast<std::chrono::microseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}
}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  int fd = -1;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, argv[1], sizeof(addr.sun_path) - 1);
  for (int attempt = 0;; ++attempt) {
    fd = socket(AF_UNIX, SOCK_STREAM, 0);
    if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) break;
    close(fd);
    if (attempt > 600) {
      std::fprintf(stderr, "reader: cannot connect to %s\n", argv[1]);
      return 1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  int rcvbuf = 4 << 20;
  setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
  struct sigaction sa {};
  sa.sa_handler = on_term;  // no SA_RESTART: a blocked recv returns EINTR
  sigaction(SIGTERM, &sa, nullptr);
  std::printf("connected\n");
  std::fflush(stdout);

  simdjson::dom::parser parser;
  std::vector<char> buf(8 << 20);
  std::size_t have = 0;
  std::uint64_t frames = 0, invalid = 0, too_large = 0, duplicates = 0;
  // Room for a whole run at the highest rates: a rehash of millions of URLs, or the copy of a
  // grown vector, would stop the reading for long enough to make the service drop for lag.
  std::unordered_set<std::string> urls;
  urls.reserve(1 << 23);
  std::vector<std::int32_t> latency_us;
  latency_us.reserve(1 << 24);
  while (!stop_requested) {
    if (have == buf.size()) buf.resize(buf.size() * 2);
    ssize_t got = recv(fd, buf.data() + have, buf.size() - have, 0);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    have += static_cast<std::size_t>(got);
    const std::int64_t now = now_us();
    std::size_t off = 0;
    while (have - off >= 4) {
      std::uint32_t n;
      std::memcpy(&n, buf.data() + off, 4);  // little-endian host
      if (n > 1048576) ++too_large;
      if (have - off < 4 + static_cast<std::size_t>(n)) break;
      simdjson::dom::element ev;
      std::string_view url, id;
      if (parser.parse(buf.data() + off + 4, n).get(ev) || ev["url"].get(url) || ev["id"].get(id)) {
        ++invalid;
      } else {
        if (!urls.emplace(url).second) ++duplicates;
        std::uint64_t sid = 0;
        std::from_chars(id.data(), id.data() + id.size(), sid);
        latency_us.push_back(static_cast<std::int32_t>(now - static_cast<std::int64_t>(sid / 100)));
      }
      ++frames;
      off += 4 + n;
    }
    std::memmove(buf.data(), buf.data() + off, have - off);
    have -= off;
  }
  std::sort(latency_us.begin(), latency_us.end());
  auto pct = [&](double p) {
    if (latency_us.empty()) return -1.0;
    std::size_t i =
        std::min(latency_us.size() - 1, static_cast<std::size_t>(p * latency_us.size()));
    return latency_us[i] / 1000.0;
  };
  std::printf(
      "{\"frames\": %llu, \"invalid\": %llu, \"too_large\": %llu, \"unique_urls\": %zu, "
      "\"duplicate_urls\": %llu, \"p50_ms\": %.2f, \"p99_ms\": %.2f, \"max_ms\": %.2f, "
      "\"leftover_bytes\": %zu}\n",
      static_cast<unsigned long long>(frames), static_cast<unsigned long long>(invalid),
      static_cast<unsigned long long>(too_large), urls.size(),
      static_cast<unsigned long long>(duplicates), pct(0.5), pct(0.99), pct(1.0), have);
  return 0;
}
