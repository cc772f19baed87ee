/*
 * Turns the configuration file into Config records. load_config reads the file, expand_env_vars
 * substitutes ${NAME} references, and parse_config hands the text to toml++ and then walks the
 * resulting tree. Each record type has a constant array of Key entries, each giving a name, a
 * required flag and a reader function. read_record applies such an array to either a TOML table or
 * a positional array, starting from the record's default values. Every failure becomes a
 * std::runtime_error built by TomlReader, which puts the line, the column and the source line in
 * front of the message when the node has a position.
 */
#include "config.hpp"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <toml++/toml.h>

#include <array>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <limits>
#include <memory>
#include <sstream>
#include <stdexcept>

#include "read_errors.hpp"
#include "vellumtide/core/log.hpp"
#include "vellumtide/core/text_file.hpp"
#include "vellumtide/core/utf8.hpp"

namespace vellumtide::translator {

namespace log = core::log;

namespace {

// The value of the variable `name` when it is set to valid UTF-8; names that no variable can
// have (empty, or holding "=" or NUL) are never looked up.
std::optional<std::string_view> env_text(std::string_view name) {
  // Rejecting these names before getenv means a reference such as ${} or ${A=B} always expands to
  // nothing, and the caller logs a warning for it.
  if (name.empty() || name.find('=') != std::string_view::npos ||
      name.find('\0') != std::string_view::npos)
    return std::nullopt;
  const char* value = std::getenv(std::string(name).c_str());
  // A value that is not valid UTF-8 is treated like an unset one, so the expanded text stays valid
  // UTF-8 for the parser.
  if (value == nullptr || !core::utf8::valid(value)) return std::nullopt;
  return std::string_view(value);
}

}  // namespace

// Scans left to right: it copies the text before each ${, looks up the name up to the next }, and
// resumes after that brace. A substituted value is never rescanned, so a value containing ${X}
// stays literal. Example: "a${U}b" with U=x gives "axb", and "a${U" is copied unchanged.
std::string expand_env_vars(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t pos = 0;
  for (;;) {
    const std::size_t ref = text.find("${", pos);
    if (ref == std::string_view::npos) break;
    const std::size_t close = text.find('}', ref + 2);
    // Without a closing brace anywhere after it, no later reference can close either.
    if (close == std::string_view::npos) break;
    out.append(text.substr(pos, ref - pos));
    // The name is everything between the braces, so spaces or a nested ${ become part of the
    // looked-up name.
    const std::string_view name = text.substr(ref + 2, close - ref - 2);
    if (auto value = env_text(name)) {
      out.append(*value);
    } else {
      VT_LOG(log::Level::Warn, "vellumtide_translator::config",
             "config: env var not set; expanding to empty", {"var", name});
    }
    pos = close + 1;
  }
  out.append(text.substr(pos));
  return out;
}

namespace {

// Renders reader errors, positioned in the text that was parsed.
class TomlReader {
 public:
  explicit TomlReader(std::string_view text) : text_(text) {}

  [[noreturn]] void fail(const toml::source_region* at, std::string_view message) const {
    throw std::runtime_error(render(at, message));
  }

  std::string render(const toml::source_region* at, std::string_view message) const {
    if (at == nullptr || at->begin.line == 0) return std::string(message);
    // The column is clamped to at least 1, so the caret never sits on the gutter bar.
    const std::size_t line = at->begin.line, column = std::max<std::size_t>(at->begin.column, 1);
    const std::string gutter(std::to_string(line).size() + 1, ' ');
    return fmt::format("TOML parse error at line {}, column {}\n{}|\n{} | {}\n{}|{}^\n{}", line,
                       column, gutter, line, line_text(line), gutter, std::string(column, ' '),
                       message);
  }

 private:
  // Skips line-1 newlines. A line past the end of the text gives an empty view, and a trailing \r
  // is dropped so CRLF files show their line cleanly.
  std::string_view line_text(std::size_t line) const {
    std::size_t start = 0;
    for (std::size_t n = 1; n < line; ++n) {
      const auto nl = text_.find('\n', start);
      if (nl == std::string_view::npos) return {};
      start = nl + 1;
    }
    std::string_view rest = text_.substr(start);
    rest = rest.substr(0, rest.find('\n'));
    if (!rest.empty() && rest.back() == '\r') rest.remove_suffix(1);
    return rest;
  }

  // Only a view: the text must outlive the reader, which parse_config ensures by keeping both in
  // the same scope.
  std::string_view text_;
};

// A text quoted with its special characters escaped, as in "a \"b\"\n".
std::string debug_quoted(std::string_view s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\0':
        out += "\\0";
        break;
      default:
        if (c < 0x20 || c == 0x7f)
          out += fmt::format("\\u{{{:x}}}", c);
        else
          out.push_back(static_cast<char>(c));
    }
  }
  out += '"';
  return out;
}

// A float in plain decimal with its shortest digits; integral values keep ".0".
std::string float_text(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v < 0 ? "-inf" : "inf";
  char buf[400];
  // Fixed format with no precision gives the shortest digits that round-trip, never in exponent
  // form, so 1e20 prints as 100000000000000000000.
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  std::string out(buf, end);
  // An integral value such as 3.0 prints as "3" and becomes "3.0" here, so it reads as a float in
  // messages.
  if (out.find('.') == std::string::npos) out += ".0";
  return out;
}

// How an unexpected value is described in type and value errors.
std::string unexpected(const toml::node& n) {
  switch (n.type()) {
    case toml::node_type::string:
      return "string " + debug_quoted(n.as_string()->get());
    case toml::node_type::integer:
      return fmt::format("integer `{}`", n.as_integer()->get());
    case toml::node_type::floating_point:
      return fmt::format("floating point `{}`", float_text(n.as_floating_point()->get()));
    case toml::node_type::boolean:
      return fmt::format("boolean `{}`", n.as_boolean()->get() ? "true" : "false");
    // Tables and arrays are described as map and sequence, the same words used for expected types
    // such as "a sequence".
    case toml::node_type::table:
      return "map";
    case toml::node_type::array:
      return "sequence";
    // Only the date and time kinds reach this branch. visit writes whichever one the node holds,
    // using toml++'s stream operator.
    default: {
      std::ostringstream text;
      n.visit([&](const auto& v) {
        if constexpr (toml::is_date<decltype(v)> || toml::is_time<decltype(v)> ||
                      toml::is_date_time<decltype(v)>)
          text << v;
      });
      return fmt::format("datetime `{}`", text.str());
    }
  }
}

[[noreturn]] void invalid_type(const TomlReader& rd, const toml::node& n,
                               std::string_view expected) {
  rd.fail(&n.source(), invalid_type_text(unexpected(n), expected));
}

// Each read_* function returns a value only when the node has the matching TOML type. Otherwise
// invalid_type throws, and because it is [[noreturn]], no return is needed after it.
std::string read_string(const TomlReader& rd, const toml::node& n) {
  if (const auto* s = n.as_string()) return s->get();
  invalid_type(rd, n, "a string");
}

std::filesystem::path read_path(const TomlReader& rd, const toml::node& n) {
  if (const auto* s = n.as_string()) return std::filesystem::path(s->get());
  invalid_type(rd, n, "path string");
}

bool read_bool(const TomlReader& rd, const toml::node& n) {
  if (const auto* b = n.as_boolean()) return b->get();
  invalid_type(rd, n, "a boolean");
}

template <class UInt>
UInt read_unsigned(const TomlReader& rd, const toml::node& n, std::string_view type_name) {
  const auto* i = n.as_integer();
  if (i == nullptr) invalid_type(rd, n, type_name);
  const std::int64_t v = i->get();
  // toml++ holds every integer as int64. A negative value, or one above UInt's maximum, is
  // reported as an invalid value rather than an invalid type. For u32, 4294967295 passes and
  // 4294967296 fails. The negative check runs first, so the cast only sees non-negative values.
  if (v < 0 || static_cast<std::uint64_t>(v) > std::numeric_limits<UInt>::max())
    rd.fail(&n.source(), invalid_value_text(unexpected(n), type_name));
  return static_cast<UInt>(v);
}

std::uint64_t read_u64(const TomlReader& rd, const toml::node& n) {
  return read_unsigned<std::uint64_t>(rd, n, "u64");
}

double read_f64(const TomlReader& rd, const toml::node& n) {
  if (const auto* f = n.as_floating_point()) return f->get();
  // An integer is accepted where a float is expected, so false_positive_rate = 1 reads as 1.0.
  if (const auto* i = n.as_integer()) return static_cast<double>(i->get());
  invalid_type(rd, n, "f64");
}

// An IP address literal and a port: "a.b.c.d:port" or "[v6]:port" (a numeric "%scope" allowed
// inside the brackets). No name is ever looked up.
// Hand-written on purpose: the accepted forms are a kept contract (numeric scopes only, leading
// zeros in the port), which asio's make_address (interface names) and getaddrinfo would widen.
std::optional<boost::asio::ip::tcp::endpoint> parse_socket_address(std::string_view s) {
  // Accepts digits only, with no sign or spaces. Leading zeros are allowed, so "0080" is 80.
  // Comparing with max after every digit keeps v far from overflowing, since max is at most the
  // u32 maximum.
  auto parse_number = [](std::string_view digits,
                         std::uint64_t max) -> std::optional<std::uint64_t> {
    if (digits.empty()) return std::nullopt;
    std::uint64_t v = 0;
    for (char c : digits) {
      if (c < '0' || c > '9') return std::nullopt;
      v = v * 10 + static_cast<std::uint64_t>(c - '0');
      if (v > max) return std::nullopt;
    }
    return v;
  };
  std::string_view host, port_text;
  if (!s.empty() && s.front() == '[') {
    const auto close = s.find(']');
    // "]:" must follow the address directly, so "[::1]" with no port and "[::1]80" are both
    // refused.
    if (close == std::string_view::npos || close + 1 >= s.size() || s[close + 1] != ':')
      return std::nullopt;
    host = s.substr(1, close - 1);
    port_text = s.substr(close + 2);
    std::uint64_t scope = 0;
    // A numeric zone after % becomes the scope id: "[fe80::1%2]:80" gives scope 2, while a
    // non-numeric zone fails.
    if (const auto pct = host.find('%'); pct != std::string_view::npos) {
      auto parsed = parse_number(host.substr(pct + 1), std::numeric_limits<std::uint32_t>::max());
      if (!parsed) return std::nullopt;
      scope = *parsed;
      host = host.substr(0, pct);
    }
    boost::asio::ip::address_v6::bytes_type bytes;
    // inet_pton returns 1 only for a well-formed address and then fills all 16 bytes.
    if (::inet_pton(AF_INET6, std::string(host).c_str(), bytes.data()) != 1) return std::nullopt;
    auto port = parse_number(port_text, 65535);
    if (!port) return std::nullopt;
    return boost::asio::ip::tcp::endpoint(
        boost::asio::ip::address_v6(bytes, static_cast<unsigned long>(scope)),
        static_cast<unsigned short>(*port));
  }
  // The first colon splits host from port, so an unbracketed IPv6 address is refused: for "::1:80"
  // the host is empty and fails inet_pton.
  const auto colon = s.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  host = s.substr(0, colon);
  port_text = s.substr(colon + 1);
  boost::asio::ip::address_v4::bytes_type bytes;
  if (::inet_pton(AF_INET, std::string(host).c_str(), bytes.data()) != 1) return std::nullopt;
  auto port = parse_number(port_text, 65535);
  if (!port) return std::nullopt;
  return boost::asio::ip::tcp::endpoint(boost::asio::ip::address_v4(bytes),
                                        static_cast<unsigned short>(*port));
}

// A non-string value gives a type error and a bad string gives a syntax error, both positioned at
// the node.
boost::asio::ip::tcp::endpoint read_socket_address(const TomlReader& rd, const toml::node& n) {
  const auto* s = n.as_string();
  if (s == nullptr) invalid_type(rd, n, "socket address");
  auto endpoint = parse_socket_address(s->get());
  if (!endpoint) rd.fail(&n.source(), "invalid socket address syntax");
  return *endpoint;
}

// One key of a record: its name, whether it must be present, and how its value is stored.
template <class R>
struct Key {
  std::string_view name;
  bool required;
  // Stores the value into the record, throwing through the reader on a bad value. Captureless
  // lambdas convert to this plain function pointer.
  void (*read)(const TomlReader&, const toml::node&, R&);
};

// Fills `out` (which holds the defaults) from a table, taking its keys in text order, or from an
// array, taking its elements in declared key order.
template <class R, std::size_t N>
void read_record(const TomlReader& rd, const toml::node& node, R& out,
                 const std::array<Key<R>, N>& keys, std::string_view record,
                 bool positioned = true) {
  // With positioned false, missing-field and length errors carry no line prefix. parse_config uses
  // this for the root table.
  const toml::source_region* where = positioned ? &node.source() : nullptr;
  if (const auto* table = node.as_table()) {
    std::vector<std::pair<const toml::key*, const toml::node*>> entries;
    entries.reserve(table->size());
    for (const auto& [k, v] : *table) entries.emplace_back(&k, &v);
    // The table's own iteration order is not the order of the text. Sorting by each key's line and
    // column makes the readers run, and report the first bad value, in file order.
    std::stable_sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) {
      const auto &pa = a.first->source().begin, &pb = b.first->source().begin;
      return pa.line != pb.line ? pa.line < pb.line : pa.column < pb.column;
    });
    std::array<bool, N> seen{};
    for (const auto& [k, v] : entries) {
      // A key not in the list is skipped without error, so unknown keys are tolerated.
      for (std::size_t i = 0; i < N; ++i) {
        if (keys[i].name != k->str()) continue;
        keys[i].read(rd, *v, out);
        seen[i] = true;
        break;
      }
    }
    // Missing required keys are reported only after every present key has been read, so a bad
    // value anywhere wins over a missing field.
    for (std::size_t i = 0; i < N; ++i)
      if (!seen[i] && keys[i].required) rd.fail(where, missing_field_text(keys[i].name));
    return;
  }
  // The array form fills keys by position: element i goes to keys[i]. Extra elements are ignored,
  // and missing optional keys keep their defaults. Metrics from [] fails with length 0 for "struct
  // Metrics with 1 element".
  if (const auto* array = node.as_array()) {
    for (std::size_t i = 0; i < N; ++i) {
      if (i < array->size()) {
        keys[i].read(rd, *array->get(i), out);
      } else if (keys[i].required) {
        rd.fail(where, invalid_length_text(i, fmt::format("struct {} with {} element{}", record, N,
                                                          N == 1 ? "" : "s")));
      }
    }
    return;
  }
  invalid_type(rd, node, fmt::format("struct {}", record));
}

// Every dedup key is optional, so an absent or empty dedup table keeps DedupCfg's defaults.
const std::array<Key<DedupCfg>, 3> kDedupKeys{{
    {"expected_urls_24h", false,
     [](const TomlReader& rd, const toml::node& n, DedupCfg& d) {
       d.expected_urls_24h = read_u64(rd, n);
     }},
    {"false_positive_rate", false,
     [](const TomlReader& rd, const toml::node& n, DedupCfg& d) {
       d.false_positive_rate = read_f64(rd, n);
     }},
    {"generation_rotation_secs", false,
     [](const TomlReader& rd, const toml::node& n, DedupCfg& d) {
       d.generation_rotation_secs = read_u64(rd, n);
     }},
}};

const std::array<Key<Metrics>, 1> kMetricsKeys{{
    {"bind", true,
     [](const TomlReader& rd, const toml::node& n, Metrics& m) {
       m.bind = read_socket_address(rd, n);
     }},
}};

// The order of this array is also the element order expected when an instance is written as an
// array.
const std::array<Key<Instance>, 7> kInstanceKeys{{
    {"host", true,
     [](const TomlReader& rd, const toml::node& n, Instance& i) { i.host = read_string(rd, n); }},
    {"stream", false,
     [](const TomlReader& rd, const toml::node& n, Instance& i) { i.stream = read_string(rd, n); }},
    {"access_token", true,
     [](const TomlReader& rd, const toml::node& n, Instance& i) {
       i.access_token = read_string(rd, n);
     }},
    {"software_hint", false,
     [](const TomlReader& rd, const toml::node& n, Instance& i) {
       i.software_hint = read_string(rd, n);
     }},
    {"reconnect_min_delay_ms", false,
     [](const TomlReader& rd, const toml::node& n, Instance& i) {
       i.reconnect_min_delay_ms = read_u64(rd, n);
     }},
    {"reconnect_max_delay_ms", false,
     [](const TomlReader& rd, const toml::node& n, Instance& i) {
       i.reconnect_max_delay_ms = read_u64(rd, n);
     }},
    {"gap_fill_max_pages", false,
     [](const TomlReader& rd, const toml::node& n, Instance& i) {
       i.gap_fill_max_pages = read_unsigned<std::uint32_t>(rd, n, "u32");
     }},
}};

// Clears the list first so it holds only the configured instances. Each element starts from
// Instance's defaults, so values never carry over from one element to the next.
void read_instances(const TomlReader& rd, const toml::node& n, Translator& t) {
  const auto* array = n.as_array();
  if (array == nullptr) invalid_type(rd, n, "a sequence");
  t.instances.clear();
  t.instances.reserve(array->size());
  for (const toml::node& element : *array) {
    Instance instance;
    read_record(rd, element, instance, kInstanceKeys, "Instance");
    t.instances.push_back(std::move(instance));
  }
}

const std::array<Key<Translator>, 8> kTranslatorKeys{{
    {"ipc_socket_path", true,
     [](const TomlReader& rd, const toml::node& n, Translator& t) {
       t.ipc_socket_path = read_path(rd, n);
     }},
    {"cursor_path", true,
     [](const TomlReader& rd, const toml::node& n, Translator& t) {
       t.cursor_path = read_path(rd, n);
     }},
    {"cursor_flush_secs", false,
     [](const TomlReader& rd, const toml::node& n, Translator& t) {
       t.cursor_flush_secs = read_u64(rd, n);
     }},
    {"broadcast_buffer", false,
     [](const TomlReader& rd, const toml::node& n, Translator& t) {
       t.broadcast_buffer = read_u64(rd, n);
     }},
    {"retain_raw", false,
     [](const TomlReader& rd, const toml::node& n, Translator& t) {
       t.retain_raw = read_bool(rd, n);
     }},
    {"dedup", false,
     [](const TomlReader& rd, const toml::node& n, Translator& t) {
       // Reads into t.dedup in place, so keys missing from the nested table keep the values dedup
       // already holds.
       read_record(rd, n, t.dedup, kDedupKeys, "DedupCfg");
     }},
    {"metrics", true,
     [](const TomlReader& rd, const toml::node& n, Translator& t) {
       read_record(rd, n, t.metrics, kMetricsKeys, "Metrics");
     }},
    {"instances", true, read_instances},
}};

const std::array<Key<Logging>, 2> kLoggingKeys{{
    {"level", false,
     [](const TomlReader& rd, const toml::node& n, Logging& l) { l.level = read_string(rd, n); }},
    {"format", false,
     [](const TomlReader& rd, const toml::node& n, Logging& l) { l.format = read_string(rd, n); }},
}};

// `server` is accepted with any value and never looked at.
const std::array<Key<Config>, 3> kConfigKeys{{
    {"logging", false,
     [](const TomlReader& rd, const toml::node& n, Config& c) {
       read_record(rd, n, c.logging, kLoggingKeys, "Logging");
     }},
    {"translator", true,
     [](const TomlReader& rd, const toml::node& n, Config& c) {
       read_record(rd, n, c.translator, kTranslatorKeys, "Translator");
     }},
    {"server", false, [](const TomlReader&, const toml::node&, Config&) {}},
}};

constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

}  // namespace

Config parse_config(std::string_view text) {
  // A leading byte order mark is dropped before the reader is built, so reported lines and columns
  // refer to the same text toml++ parsed.
  if (text.substr(0, kByteOrderMark.size()) == kByteOrderMark)
    text.remove_prefix(kByteOrderMark.size());
  const TomlReader rd(text);
  toml::table root;
  try {
    root = toml::parse(text);
  } catch (const toml::parse_error& e) {
    // Parse failures keep toml++'s own region and description and are rendered again with the
    // offending source line.
    rd.fail(&e.source(), e.description());
  }
  Config config;
  // Starts from a default Config, so absent optional sections keep their defaults.
  read_record(rd, root, config, kConfigKeys, "Config", /*positioned=*/false);
  return config;
}

// Uses three layers of context: the inner try blocks name the failing step, and the outer one adds
// the path. The chain reads "loading config from P", then "reading P" or "parsing TOML", then the
// cause. Expansion has no step name of its own, so anything it throws is wrapped only by the outer
// layer.
Config load_config(const std::filesystem::path& path) {
  // Converted so that a path that is not valid UTF-8 can still appear in the messages.
  const std::string shown = log::lossy_utf8(path.native());
  try {
    std::string text;
    try {
      text = core::read_utf8_file(path);
    } catch (...) {
      std::throw_with_nested(std::runtime_error("reading " + shown));
    }
    const std::string expanded = expand_env_vars(text);
    try {
      return parse_config(expanded);
    } catch (...) {
      std::throw_with_nested(std::runtime_error("parsing TOML"));
    }
  } catch (...) {
    std::throw_with_nested(std::runtime_error("loading config from " + shown));
  }
}

}  // namespace vellumtide::translator
