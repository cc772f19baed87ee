// The command line and the configuration records, filled once at start-up from one TOML file.
// Records are plain values: after loading they are copied or moved, never shared for writing.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vellumtide/core/dedup.hpp"

namespace vellumtide::translator {

// The parsed command line.
struct Args {
  std::filesystem::path config;  // --config, else $VELLUMTIDE_CONFIG, else the default path
};

// Parses argv (program name first). Help and version are printed and end the process with 0; a
// refused command line prints the parser's error and ends it with 2.
Args parse_args(int argc, char** argv);

// What parse_args does, without printing or exiting: `env_config` is the value of
// VELLUMTIDE_CONFIG (nullptr when unset). Either `args` is set, or the process ends with
// `exit_status` after writing `out` to standard output and `err` to standard error.
struct ArgsOutcome {
  std::optional<Args> args;
  int exit_status = 0;
  std::string out;
  std::string err;
};
ArgsOutcome try_parse_args(int argc, const char* const* argv, const char* env_config);

using core::DedupCfg;  // the `dedup` table

struct Metrics {
  boost::asio::ip::tcp::endpoint bind;  // required: listener of /metrics and /health
};

struct Instance {
  std::string host;                          // required: used exactly as written
  std::string stream = "public";             // streaming timeline name
  std::string access_token;                  // required (may be empty); never logged
  std::optional<std::string> software_hint;  // replaces the NodeInfo probe when present
  std::uint64_t reconnect_min_delay_ms = 500;
  std::uint64_t reconnect_max_delay_ms = 30000;
  std::uint32_t gap_fill_max_pages = 5;
};

struct Translator {
  std::filesystem::path ipc_socket_path;   // required: Unix socket of the event stream
  std::filesystem::path cursor_path;       // required: the cursor file
  std::uint64_t cursor_flush_secs = 5;     // period of the cursor flusher
  std::uint64_t broadcast_buffer = 10000;  // channel capacity, raised to a power of two
  bool retain_raw = false;                 // keep each payload in the event's raw field
  DedupCfg dedup;
  Metrics metrics;                  // required
  std::vector<Instance> instances;  // required (may be empty), in configuration order
};

struct Logging {
  std::string level = "info";   // read and checked, no effect
  std::string format = "json";  // read and checked, no effect
};

struct Config {
  Logging logging;
  Translator translator;  // required
};

// Reads, expands and parses the configuration file. Throws std::runtime_error with nested causes:
// "loading config from {}" above "reading {}" or "parsing TOML" above the reader's message.
Config load_config(const std::filesystem::path& path);

// Fills the records from (already expanded) TOML text. Throws std::runtime_error whose message is
// the reader's, with the line, column and offending line in front where it has a position.
Config parse_config(std::string_view text);

// Replaces every ${NAME} by the environment variable's value; unresolved references expand to
// nothing with one WARN event each. Never fails.
std::string expand_env_vars(std::string_view text);

}  // namespace vellumtide::translator
