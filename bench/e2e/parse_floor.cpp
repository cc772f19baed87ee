// The floor of the work per event: the time simdjson alone needs, on one core, to parse a
// streaming envelope and the status JSON inside its payload string, for the envelopes of a load
// run (one per line in the file given as argument). Prints nanoseconds per envelope.
//
// Build: g++ -std=c++20 -O2 -o parse_floor parse_floor.cpp -lsimdjson
#include <simdjson.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: parse_floor ENVELOPES_FILE [SECONDS]\n");
    return 2;
  }
  const double seconds = argc > 2 ? std::stod(argv[2]) : 2.0;
  std::vector<simdjson::padded_string> envelopes;
  std::ifstream in(argv[1]);
  for (std::string line; std::getline(in, line);)
    if (!line.empty()) envelopes.emplace_back(line);
  if (envelopes.empty()) return 1;

  simdjson::dom::parser outer;
  simdjson::dom::parser inner;
  std::size_t bytes = 0;
  auto pass = [&] {
    std::size_t sink = 0;
    for (const auto& text : envelopes) {
      simdjson::dom::element env = outer.parse(text);
      std::string_view payload = env["payload"].get_string();
      simdjson::dom::element status = inner.parse(payload.data(), payload.size());
      sink += status.is_object();
      bytes += text.size();
    }
    return sink;
  };
  pass();  // warm up
  std::size_t events = 0;
  std::size_t sink = 0;
  bytes = 0;
  const auto start = std::chrono::steady_clock::now();
  std::chrono::duration<double> elapsed{};
  do {
    sink += pass();
    events += envelopes.size();
    elapsed = std::chrono::steady_clock::now() - start;
  } while (elapsed.count() < seconds);
  const double ns = elapsed.count() * 1e9 / static_cast<double>(events);
  std::printf("{\"ns_per_event\": %.1f, \"bytes_per_event\": %.0f, \"events\": %zu, \"ok\": %zu}\n",
              ns, static_cast<double>(bytes) / static_cast<double>(events), events, sink);
  return 0;
}
