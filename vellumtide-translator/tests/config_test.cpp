/*
 * Tests configuration loading end to end: environment-variable expansion, parsing TOML into the
 * Config records with their defaults, the exact error messages and positions, reading from disk,
 * and the command line. ConfigEnv fixes the environment and switches logging to JSON before each
 * test, so that expansion warnings land on the captured stdout and warned_vars can pull their
 * `var` fields back out. reader_message and failure_chain turn a thrown error into comparable
 * text: the last line of a parse error, or the whole nested chain of a load failure. ConfigFile
 * adds a private temporary directory for the file-based cases.
 */
#include "config.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "startup_error.hpp"
#include "support/capture_stdout.hpp"
#include "vellumtide/core/log.hpp"

namespace {

using namespace vellumtide::translator;
namespace log = vellumtide::core::log;

using vt_test::StdoutCapture;

// The `var` fields of the expansion warnings in captured JSON log lines, as JSON text.
std::vector<std::string> warned_vars(const std::string& log_text) {
  // The prefix and suffix must match the logger's JSON line byte for byte, field order included
  // (level, then fields with message before var, then target); any change to the log format makes
  // every warning test see no warnings.
  static const std::string kPrefix =
      "\"level\":\"WARN\",\"fields\":{\"message\":\"config: env var not set; expanding to "
      "empty\",\"var\":\"";
  static const std::string kSuffix = "\"},\"target\":\"vellumtide_translator::config\"}";
  std::vector<std::string> vars;
  std::size_t pos = 0;
  // The name is taken raw from between prefix and suffix, so it stays JSON-escaped: a newline in a
  // name comes back as a backslash and n. Starting the next search at `end` keeps repeated
  // warnings, e.g. two for VT_TEST_B give two entries in text order.
  while ((pos = log_text.find(kPrefix, pos)) != std::string::npos) {
    pos += kPrefix.size();
    const auto end = log_text.find(kSuffix, pos);
    // A line cut off before its suffix ends the scan instead of swallowing the rest of the log.
    if (end == std::string::npos) break;
    vars.push_back(log_text.substr(pos, end - pos));
    pos = end;
  }
  return vars;
}

class ConfigEnv : public testing::Test {
 protected:
  // Runs before every test of this fixture and of ConfigFile. A is set, B is unset, REF holds a
  // literal reference to check that values are not expanded again, EMPTY is set but empty so it
  // must not warn like an unset variable, and NL holds a quote and a newline to shift line numbers
  // in the parsed text.
  void SetUp() override {
    // Must come before any capture, or the warnings would not have the JSON shape that warned_vars
    // looks for.
    log::init_with(nullptr, log::Format::Json, false);
    ::setenv("VT_TEST_A", "x", 1);
    ::unsetenv("VT_TEST_B");
    ::setenv("VT_TEST_REF", "${VT_TEST_A}", 1);
    ::setenv("VT_TEST_BAD", "\xff\xfe", 1);
    ::setenv("VT_TEST_EMPTY", "", 1);
    ::setenv("VT_TEST_NL", "a\"\nz = \"b", 1);
  }
};

TEST_F(ConfigEnv, ExpandEnvVars) {
  struct Case {
    std::string in, out;
    std::vector<std::string> warned;  // JSON-escaped names
  };
  // Only the exact form dollar, open brace, name, close brace is replaced; a lone or doubled
  // dollar stays as it is, so "$${VT_TEST_A}" keeps one literal dollar and gives "$x". In the
  // nesting case the name ends at the first closing brace, "VT_TEST_A${VT_TEST_B", which is unset,
  // so it expands to empty and the second brace is left over.
  const Case cases[] = {
      {"${VT_TEST_A}", "x", {}},
      {"${VT_TEST_B}", "", {"VT_TEST_B"}},
      {"${VT_TEST_B}${VT_TEST_B}", "", {"VT_TEST_B", "VT_TEST_B"}},
      {"${}", "", {""}},
      {"$${VT_TEST_A}", "$x", {}},
      {"$$", "$$", {}},
      {"$VT_TEST_A and $", "$VT_TEST_A and $", {}},
      {"${VT_TEST_A", "${VT_TEST_A", {}},
      {"${VT_TEST_A} then ${ unclosed", "x then ${ unclosed", {}},
      {"}{${VT_TEST_A}}", "}{x}", {}},
      // No nesting and no defaults: the name runs to the first closing brace.
      {"${VT_TEST_A${VT_TEST_B}}", "}", {"VT_TEST_A${VT_TEST_B"}},
      {"${VT_TEST_B:-x}", "", {"VT_TEST_B:-x"}},
      // Values are inserted as they are, never scanned again.
      {"${VT_TEST_REF}", "${VT_TEST_A}", {}},
      {"${VT_TEST_BAD}", "", {"VT_TEST_BAD"}},
      {"${VT_TEST_EMPTY}", "", {}},
      {"${ VT_TEST_A }", "", {" VT_TEST_A "}},
      {"${VT_TEST_A=x}", "", {"VT_TEST_A=x"}},
      {"a ${VT_TEST_A\n} b", "a  b", {"VT_TEST_A\\n"}},
      {"# comment ${VT_TEST_B}\nk = \"${VT_TEST_A}\"", "# comment \nk = \"x\"", {"VT_TEST_B"}},
      {"\xEF\xBB\xBFé${VT_TEST_A}ü", "\xEF\xBB\xBFéxü", {}},
      {"", "", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    // A fresh capture per case keeps each case's warnings apart from the previous one's.
    StdoutCapture captured;
    const std::string out = expand_env_vars(c.in);
    const std::string& logged = captured.text();
    EXPECT_EQ(out, c.out);
    // The raw log is printed on failure so a changed log format shows up at once.
    EXPECT_EQ(warned_vars(logged), c.warned) << logged;
  }
}

// Holds only what has no default: the two paths, metrics.bind, and one instance with host and
// access_token. Everything else takes the defaults pinned in MinimalFileTakesEveryDefault.
constexpr std::string_view kMinimal = R"(
[translator]
ipc_socket_path = "/run/vt/events.sock"
cursor_path = "/var/lib/vt/cursor.json"

[translator.metrics]
bind = "127.0.0.1:9187"

[[translator.instances]]
host = "mastodon.social"
access_token = "tok"
)";

// The message of the reader's error for `text`: its last line (positioned errors put the line,
// column and offending line in front).
std::string reader_message(std::string_view text) {
  // Only std::runtime_error is caught; any other exception escapes and fails the test.
  try {
    parse_config(text);
  } catch (const std::runtime_error& e) {
    std::string m = e.what();
    // Unpositioned messages have no newline and come back whole; positioned ones lose their
    // header, source line and caret.
    const auto nl = m.rfind('\n');
    return nl == std::string::npos ? m : m.substr(nl + 1);
  }
  return "(accepted)";
}

TEST(Config, MinimalFileTakesEveryDefault) {
  const Config c = parse_config(kMinimal);
  const Translator& t = c.translator;
  EXPECT_EQ(t.ipc_socket_path, "/run/vt/events.sock");
  EXPECT_EQ(t.cursor_path, "/var/lib/vt/cursor.json");
  EXPECT_EQ(t.cursor_flush_secs, 5u);
  EXPECT_EQ(t.broadcast_buffer, 10000u);
  EXPECT_FALSE(t.retain_raw);
  EXPECT_EQ(t.dedup.expected_urls_24h, 10000000u);
  // Exact equality on a double holds because the default is a literal, not a computed value.
  EXPECT_EQ(t.dedup.false_positive_rate, 0.01);
  EXPECT_EQ(t.dedup.generation_rotation_secs, 21600u);
  EXPECT_EQ(t.metrics.bind,
            boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 9187));
  ASSERT_EQ(t.instances.size(), 1u);
  const Instance& i = t.instances[0];
  EXPECT_EQ(i.host, "mastodon.social");
  EXPECT_EQ(i.stream, "public");
  EXPECT_EQ(i.access_token, "tok");
  EXPECT_EQ(i.software_hint, std::nullopt);
  EXPECT_EQ(i.reconnect_min_delay_ms, 500u);
  EXPECT_EQ(i.reconnect_max_delay_ms, 30000u);
  EXPECT_EQ(i.gap_fill_max_pages, 5u);
  EXPECT_EQ(c.logging.level, "info");
  EXPECT_EQ(c.logging.format, "json");
}

TEST(Config, EveryKeySet) {
  // Exercises the edges: an unknown top-level table is ignored, dotted keys and inline tables fill
  // the same records, an empty access_token is accepted, and the limits are reached:
  // reconnect_max_delay_ms at the largest signed 64-bit value and gap_fill_max_pages at the
  // largest u32.
  const Config c = parse_config(R"(
server = { anything = [1, 2] }
[logging]
level = "debug"
format = "pretty"
[translator]
ipc_socket_path = "run/é.sock"
cursor_path = "cursor.json"
cursor_flush_secs = 7
broadcast_buffer = 1
retain_raw = true
dedup = { expected_urls_24h = 1000, false_positive_rate = 0, generation_rotation_secs = 60 }
metrics.bind = "[::1]:0"
[[translator.instances]]
host = "a.example"
stream = "public:local"
access_token = ""
software_hint = "akkoma"
reconnect_min_delay_ms = 0
reconnect_max_delay_ms = 9223372036854775807
gap_fill_max_pages = 4294967295
[[translator.instances]]
host = "b.example"
access_token = "t2"
)");
  const Translator& t = c.translator;
  EXPECT_EQ(c.logging.level, "debug");
  EXPECT_EQ(c.logging.format, "pretty");
  EXPECT_EQ(t.ipc_socket_path, "run/é.sock");
  EXPECT_EQ(t.cursor_flush_secs, 7u);
  EXPECT_EQ(t.broadcast_buffer, 1u);
  EXPECT_TRUE(t.retain_raw);
  EXPECT_EQ(t.dedup.expected_urls_24h, 1000u);
  EXPECT_EQ(t.dedup.false_positive_rate, 0.0);
  EXPECT_EQ(t.dedup.generation_rotation_secs, 60u);
  EXPECT_EQ(t.metrics.bind,
            boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address("::1"), 0));
  ASSERT_EQ(t.instances.size(), 2u);
  EXPECT_EQ(t.instances[0].stream, "public:local");
  EXPECT_EQ(t.instances[0].access_token, "");
  EXPECT_EQ(t.instances[0].software_hint, "akkoma");
  EXPECT_EQ(t.instances[0].reconnect_min_delay_ms, 0u);
  EXPECT_EQ(t.instances[0].reconnect_max_delay_ms, 9223372036854775807u);
  EXPECT_EQ(t.instances[0].gap_fill_max_pages, 4294967295u);
  EXPECT_EQ(t.instances[1].host, "b.example");
}

TEST(Config, RecordRules) {
  // The three prefixes build up a translator table one required piece at a time, so each case can
  // leave out exactly one field.
  const std::string paths = "[translator]\nipc_socket_path = \"/s\"\ncursor_path = \"/c\"\n";
  const std::string with_metrics = paths + "metrics = { bind = \"127.0.0.1:1\" }\n";
  const std::string complete = with_metrics + "instances = []\n";
  struct Case {
    std::string text;
    std::string message;  // "(accepted)" when the file loads
    std::function<void(const Config&)> check = nullptr;
  };
  // A single [translator.instances] table is a map, not the array of tables that instances needs,
  // hence the sequence error. "dedup = {}" is accepted because every dedup field has its own
  // default, and unknown keys at any level are ignored.
  const Case cases[] = {
      {"", "missing field `translator`"},
      {"# only a comment\n\n", "missing field `translator`"},
      {paths, "missing field `metrics`"},
      {"[translator]\nmetrics = { bind = \"127.0.0.1:1\" }\ninstances = []\n",
       "missing field `ipc_socket_path`"},
      {with_metrics, "missing field `instances`"},
      {with_metrics + "[[translator.instances]]\nstream = \"x\"\n", "missing field `host`"},
      {with_metrics + "[[translator.instances]]\nhost = \"a\"\n", "missing field `access_token`"},
      {with_metrics + "[translator.instances]\nhost = \"a\"\naccess_token = \"\"\n",
       "invalid type: map, expected a sequence"},
      {with_metrics + "instances = \"a\"\n", "invalid type: string \"a\", expected a sequence"},
      {with_metrics + "instances = [1]\n", "invalid type: integer `1`, expected struct Instance"},
      {complete, "(accepted)",
       [](const Config& c) { EXPECT_TRUE(c.translator.instances.empty()); }},
      {complete + "dedup = {}\n", "(accepted)",
       [](const Config& c) { EXPECT_EQ(c.translator.dedup.expected_urls_24h, 10000000u); }},
      {complete + "cursor_flush_secs = -1\n", "invalid value: integer `-1`, expected u64"},
      {complete + "broadcast_buffer = 1.5\n", "invalid type: floating point `1.5`, expected u64"},
      {complete + "cursor_flush_secs = \"5\"\n", "invalid type: string \"5\", expected u64"},
      {complete + "retain_raw = \"true\"\n", "invalid type: string \"true\", expected a boolean"},
      {"translator = { ipc_socket_path = 3 }\n", "invalid type: integer `3`, expected path string"},
      {complete + "dedup.false_positive_rate = \"0.1\"\n",
       "invalid type: string \"0.1\", expected f64"},
      {complete + "dedup.expected_urls_24h = true\n", "invalid type: boolean `true`, expected u64"},
      {complete + "dedup = 5\n", "invalid type: integer `5`, expected struct DedupCfg"},
      {paths + "metrics = \"127.0.0.1:1\"\ninstances = []\n",
       "invalid type: string \"127.0.0.1:1\", expected struct Metrics"},
      {"translator = 1\n", "invalid type: integer `1`, expected struct Translator"},
      {"logging = \"x\"\n" + complete, "invalid type: string \"x\", expected struct Logging"},
      {"logging = { level = 3 }\n" + complete, "invalid type: integer `3`, expected a string"},
      {"logging = { format = 1979-05-27 }\n" + complete,
       "invalid type: datetime `1979-05-27`, expected a string"},
      {"server = 42\nextra = { x = 1 }\n[other]\ny = 2\n" + complete + "unknown = [1]\n",
       "(accepted)"},
      {paths + "metrics = { bind = \"localhost:9187\" }\ninstances = []\n",
       "invalid socket address syntax"},
      {paths + "metrics = { bind = 9187 }\ninstances = []\n",
       "invalid type: integer `9187`, expected socket address"},
      {paths + "metrics = {}\ninstances = []\n", "missing field `bind`"},
      {with_metrics +
           "[[translator.instances]]\nhost = \"a\"\naccess_token = \"\"\ngap_fill_max_pages = "
           "4294967296\n",
       "invalid value: integer `4294967296`, expected u32"},
      {with_metrics +
           "[[translator.instances]]\nhost = \"a\"\naccess_token = \"\"\nsoftware_hint = false\n",
       "invalid type: boolean `false`, expected a string"},
      // Keys are read in text order, so the first bad value in the file is the one reported.
      {complete + "retain_raw = 1\ncursor_flush_secs = -1\n",
       "invalid type: integer `1`, expected a boolean"},
      {complete + "cursor_flush_secs = -1\nretain_raw = 1\n",
       "invalid value: integer `-1`, expected u64"},
      {"[translator.metrics]\nbind = \"x\"\n[translator]\nipc_socket_path = 1\n",
       "invalid socket address syntax"},
      // Keys are matched exactly.
      {paths + "Metrics = { bind = \"127.0.0.1:1\" }\ninstances = []\n", "missing field `metrics`"},
      // A key defined twice never reaches the records: the TOML parser refuses it.
      {complete + "cursor_path = \"/c\"\n",
       "Error while parsing key-value pair: cannot redefine existing string 'cursor_path'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(reader_message(c.text), c.message);
    // The second parse runs only for accepted texts, where it cannot throw.
    if (c.check && c.message == "(accepted)") c.check(parse_config(c.text));
  }
}

// A record may also be written as an array whose elements fill its fields in order. The accepted
// case shows the Translator order: the two paths, cursor_flush_secs, broadcast_buffer, retain_raw,
// dedup, metrics, instances. Trailing elements that have defaults may be left out, as in the
// three-element instance, and elements past the last field, such as "extra" and "ignored", are
// dropped.
TEST(Config, ArrayForm) {
  struct Case {
    std::string text;
    std::string message;
    std::function<void(const Config&)> check = nullptr;
  };
  const Case cases[] = {
      {"translator = [\"/s\", \"/c\"]\n",
       "invalid length 6, expected struct Translator with 8 elements"},
      {"translator = [\"/s\", \"/c\", 1, 2, true, [], [\"127.0.0.1:5\"], [[\"h\"]]]\n",
       "invalid length 2, expected struct Instance with 7 elements"},
      {"translator = [\"/s\", \"/c\", 1, 2, true, [], [], []]\n",
       "invalid length 0, expected struct Metrics with 1 element"},
      {"translator = [\"/s\", \"/c\", 1, 2, true, [7, 0.5, 9], [\"127.0.0.1:5\"], "
       "[[\"h\", \"s\", \"tok\"], [\"h2\", \"s2\", \"t2\", \"pleroma\", 1, 2, 3, \"extra\"]], "
       "\"ignored\"]\nlogging = [\"warn\"]\n",
       "(accepted)",
       [](const Config& c) {
         const Translator& t = c.translator;
         EXPECT_EQ(t.ipc_socket_path, "/s");
         EXPECT_EQ(t.cursor_flush_secs, 1u);
         EXPECT_EQ(t.broadcast_buffer, 2u);
         EXPECT_TRUE(t.retain_raw);
         EXPECT_EQ(t.dedup.expected_urls_24h, 7u);
         EXPECT_EQ(t.dedup.false_positive_rate, 0.5);
         EXPECT_EQ(t.dedup.generation_rotation_secs, 9u);
         EXPECT_EQ(t.metrics.bind.port(), 5);
         ASSERT_EQ(t.instances.size(), 2u);
         EXPECT_EQ(t.instances[0].access_token, "tok");
         EXPECT_EQ(t.instances[0].software_hint, std::nullopt);
         EXPECT_EQ(t.instances[0].gap_fill_max_pages, 5u);
         EXPECT_EQ(t.instances[1].software_hint, "pleroma");
         EXPECT_EQ(t.instances[1].gap_fill_max_pages, 3u);
         EXPECT_EQ(c.logging.level, "warn");
         // logging given as ["warn"] sets only the level; format keeps its default.
         EXPECT_EQ(c.logging.format, "json");
       }},
      {"translator = [\"/s\", \"/c\", \"5\"]\n", "invalid type: string \"5\", expected u64"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(reader_message(c.text), c.message);
    if (c.check && c.message == "(accepted)") c.check(parse_config(c.text));
  }
}

TEST(Config, SocketAddresses) {
  // Each address parses as a literal with no name lookup. A port written with leading zeros like
  // 0080 is accepted, and IPv4-mapped IPv6 keeps its mapped form.
  const std::pair<const char*, const char*> accepted[] = {
      {"0.0.0.0:9187", "0.0.0.0"},
      {"127.0.0.1:0080", "127.0.0.1"},
      {"[::]:1", "::"},
      {"[2001:db8::1]:65535", "2001:db8::1"},
      {"[::ffff:1.2.3.4]:80", "::ffff:1.2.3.4"},
  };
  for (const auto& [text, address] : accepted) {
    SCOPED_TRACE(text);
    // The array form reaches metrics.bind with nothing else around it, so only the address can
    // fail.
    const std::string toml =
        std::string("translator = [\"/s\", \"/c\", 1, 2, true, [], [\"") + text + "\"], []]\n";
    EXPECT_EQ(parse_config(toml).translator.metrics.bind.address(),
              boost::asio::ip::make_address(address));
  }
  // Rejected: host names, a missing or out-of-range port, a signed port, IPv4 octets with a
  // leading zero or too few octets, unbracketed IPv6, surrounding spaces, a named scope, and the
  // empty string.
  for (const char* text : {"localhost:9187", "127.0.0.1", "127.0.0.1:", "127.0.0.1:65536",
                           "127.0.0.1:+1", "01.2.3.4:1", "1.2.3:1", "::1:80", "[::1]", "[::1]80",
                           "[::1]:x", " 127.0.0.1:1", "127.0.0.1:1 ", "[fe80::1%eth0]:1", ""}) {
    SCOPED_TRACE(text);
    const std::string toml =
        std::string("translator = [\"/s\", \"/c\", 1, 2, true, [], [\"") + text + "\"], []]\n";
    EXPECT_EQ(reader_message(toml), "invalid socket address syntax");
  }
  // A numeric scope is accepted where a named one is not, and it ends up in scope_id.
  const Config scoped =
      parse_config("translator = [\"/s\", \"/c\", 1, 2, true, [], [\"[fe80::1%3]:7\"], []]\n");
  EXPECT_EQ(scoped.translator.metrics.bind.address().to_v6().scope_id(), 3u);
}

TEST(Config, PositionedErrors) {
  struct Case {
    std::string text;
    std::string rendered;
  };
  const Case cases[] = {
      {"a = 1\nb = = 2\n",
       "TOML parse error at line 2, column 5\n  |\n2 | b = = 2\n  |     ^\n"
       "Error while parsing value: could not determine value type"},
      // Columns count characters, not bytes.
      {"\"é\" = \"ü\" x\n",
       "TOML parse error at line 1, column 11\n  |\n1 | \"é\" = \"ü\" x\n  |           ^\n"
       "Error while parsing key-value pair: expected a comment or whitespace, saw 'x'"},
      {"[translator]\nipc_socket_path = \"/s\"\ncursor_path = \"/c\"\n",
       "TOML parse error at line 1, column 1\n  |\n1 | [translator]\n  | ^\n"
       "missing field `metrics`"},
      {std::string(9, '\n') + "translator = [\"/s\", \"/c\", -3]\r\n",
       "TOML parse error at line 10, column 27\n   |\n10 | translator = [\"/s\", \"/c\", -3]\n"
       "   |                           ^\ninvalid value: integer `-3`, expected u64"},
      // The root table has no position of its own.
      {"", "missing field `translator`"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    try {
      parse_config(c.text);
      ADD_FAILURE() << "accepted";
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(e.what(), c.rendered);
    }
  }
}

TEST(Config, ByteOrderMarkIsSkipped) {
  // The byte order mark is dropped before parsing; if it were not, the first key would not be
  // found.
  const Config c = parse_config("\xEF\xBB\xBF" + std::string(kMinimal));
  EXPECT_EQ(c.translator.instances.at(0).host, "mastodon.social");
}

class ConfigFile : public ConfigEnv {
 protected:
  void SetUp() override {
    ConfigEnv::SetUp();
    // Each test gets its own directory from mkdtemp, and TearDown removes it with everything
    // inside.
    char tmpl[] = "/tmp/vt-config-test-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::filesystem::path write(const std::string& name, std::string_view content) {
    const auto path = dir_ / name;
    // The file is opened in binary mode, so the content lands on disk exactly as given.
    std::ofstream(path, std::ios::binary) << content;
    return path;
  }

  // The chain of messages `load_config` throws for `path`, and what it logged meanwhile.
  std::vector<std::string> failure_chain(const std::filesystem::path& path, std::string* logged) {
    // The capture wraps only the load, so `logged` holds what this call printed. On success the
    // chain stays empty.
    StdoutCapture captured;
    std::vector<std::string> chain;
    try {
      load_config(path);
    } catch (...) {
      // error_chain lists the nested messages outermost first, as the expected vectors below show.
      chain = error_chain(std::current_exception());
    }
    *logged = captured.text();
    return chain;
  }

  std::filesystem::path dir_;
};

TEST_F(ConfigFile, LoadsAndExpands) {
  const std::string text = std::string(kMinimal) + "software_hint = \"${VT_TEST_A}\"\n";
  StdoutCapture captured;
  const Config c = load_config(write("ok.toml", text));
  // With every referenced variable set, loading prints nothing.
  EXPECT_TRUE(captured.text().empty());
  EXPECT_EQ(c.translator.instances.at(0).software_hint, "x");
}

TEST_F(ConfigFile, ReadFailures) {
  std::string logged;
  const auto missing = dir_ / "missing.toml";
  // Each layer adds its own context: the load names the path, the read names it again, and the
  // innermost message is the OS text with its error number.
  EXPECT_EQ(failure_chain(missing, &logged),
            (std::vector<std::string>{"loading config from " + missing.string(),
                                      "reading " + missing.string(),
                                      "No such file or directory (os error 2)"}));
  EXPECT_EQ(failure_chain(dir_, &logged),
            (std::vector<std::string>{"loading config from " + dir_.string(),
                                      "reading " + dir_.string(), "Is a directory (os error 21)"}));

  // Not UTF-8: nothing is expanded, so nothing is warned about.
  const auto latin1 = write("latin1.toml", "# caf\xe9 ${VT_TEST_B}\n");
  EXPECT_EQ(failure_chain(latin1, &logged),
            (std::vector<std::string>{"loading config from " + latin1.string(),
                                      "reading " + latin1.string(),
                                      "stream did not contain valid UTF-8"}));
  // The file is rejected as a whole before expansion, so the unset VT_TEST_B in it gives no
  // warning.
  EXPECT_EQ(logged, "");

  // A path that is not UTF-8 is used as it is and shown with replacement characters.
  const auto odd = dir_ / "odd\xff.toml";
  const std::string shown = (dir_ / "odd\xEF\xBF\xBD.toml").string();
  EXPECT_EQ(failure_chain(odd, &logged),
            (std::vector<std::string>{"loading config from " + shown, "reading " + shown,
                                      "No such file or directory (os error 2)"}));
  // The raw byte path still works for opening; only the message shows it with replacement
  // characters.
  write("odd\xff.toml", kMinimal);
  EXPECT_EQ(load_config(odd).translator.instances.size(), 1u);

  // Skipped for root, which can read the file despite mode 0.
  if (::geteuid() != 0) {
    const auto locked = write("locked.toml", kMinimal);
    ::chmod(locked.c_str(), 0);
    EXPECT_EQ(failure_chain(locked, &logged).back(), "Permission denied (os error 13)");
  }
}

TEST_F(ConfigFile, ParseFailuresCountInTheExpandedText) {
  std::string logged;
  // The inserted value closes the string and adds a line, so the bad line is line 3.
  const auto path = write("shifted.toml", "x = \"${VT_TEST_NL}\"\ny = = 1\n");
  const auto chain = failure_chain(path, &logged);
  ASSERT_EQ(chain.size(), 3u);
  EXPECT_EQ(chain[0], "loading config from " + path.string());
  EXPECT_EQ(chain[1], "parsing TOML");
  // Column 5 is where the second equals sign stands on the shifted line.
  EXPECT_EQ(chain[2].substr(0, chain[2].find('\n')), "TOML parse error at line 3, column 5");
  EXPECT_NE(chain[2].find("\n3 | y = = 1\n"), std::string::npos) << chain[2];

  // Unresolved references warn once each, in text order, and loading goes on to the parser.
  const auto empty = write("empty.toml", "# ${VT_TEST_B} and ${}\n");
  const auto empty_chain = failure_chain(empty, &logged);
  EXPECT_EQ(empty_chain.back(), "missing field `translator`");
  EXPECT_EQ(warned_vars(logged), (std::vector<std::string>{"VT_TEST_B", ""}));
}

TEST_F(ConfigEnv, ShippedExampleLoads) {
  // The example lives in the source tree; VELLUMTIDE_SOURCE_DIR has to be defined when this test
  // is built.
  const std::filesystem::path example =
      std::filesystem::path(VELLUMTIDE_SOURCE_DIR) / "examples" / "vellumtide.toml";
  ::setenv("MASTODON_SOCIAL_TOKEN", "t1", 1);
  ::unsetenv("FOSSTODON_TOKEN");
  StdoutCapture captured;
  const Config c = load_config(example);
  // The unset token warns once and expands to an empty access_token instead of failing the load.
  EXPECT_EQ(warned_vars(captured.text()), std::vector<std::string>{"FOSSTODON_TOKEN"});
  ::unsetenv("MASTODON_SOCIAL_TOKEN");
  const Translator& t = c.translator;
  EXPECT_TRUE(t.ipc_socket_path.is_relative());
  EXPECT_TRUE(t.cursor_path.is_relative());
  EXPECT_EQ(t.metrics.bind.port(), 9187);
  ASSERT_EQ(t.instances.size(), 2u);
  EXPECT_EQ(t.instances[0].access_token, "t1");
  EXPECT_EQ(t.instances[1].access_token, "");
}

TEST(Args, CommandLine) {
  struct Case {
    std::vector<const char*> argv;  // after the program name
    const char* env;
    int status;
    std::string config;  // expected path when the process goes on
  };
  // The config path comes from --config first, then the environment value, then the built-in
  // default, and is taken verbatim, with no tilde or dollar expansion and with bytes that are not
  // UTF-8 kept. A repeated option, a stray argument, an unknown flag, an empty value (from the
  // option or from the environment) and a value attached to --help or --version all give status 2.
  const Case cases[] = {
      {{}, nullptr, 0, "/etc/vellumtide/vellumtide.toml"},
      {{}, "rel/from-env.toml", 0, "rel/from-env.toml"},
      {{"--config", "cli.toml"}, "env.toml", 0, "cli.toml"},
      {{"--config=cli.toml"}, nullptr, 0, "cli.toml"},
      {{"--config=a=b"}, nullptr, 0, "a=b"},
      {{"--config", "~/$HOME/x"}, nullptr, 0, "~/$HOME/x"},
      {{"--config", "bad\xff\xfe"}, nullptr, 0, "bad\xff\xfe"},
      {{}, "env\xff", 0, "env\xff"},
      {{"--config", "a", "--config", "b"}, nullptr, 2, ""},
      {{"--config=a", "--config=a"}, nullptr, 2, ""},
      {{"stray"}, nullptr, 2, ""},
      {{"--config", "a", "stray"}, nullptr, 2, ""},
      {{"--", "x"}, nullptr, 2, ""},
      {{"--verbose"}, nullptr, 2, ""},
      {{"-c", "x"}, nullptr, 2, ""},
      {{"--config"}, nullptr, 2, ""},
      {{"--config="}, nullptr, 2, ""},
      {{"--config", ""}, nullptr, 2, ""},
      {{}, "", 2, ""},
      {{"--help=1"}, nullptr, 2, ""},
      {{"--version=1"}, nullptr, 2, ""},
      // As CLI11 reads it, the argument after a bare --config is its value.
      {{"--config", "--help=1"}, nullptr, 0, "--help=1"},
  };
  for (const Case& c : cases) {
    // argv[0] is an unrelated name, and the usage line expected in errors still shows the fixed
    // program name.
    std::vector<const char*> argv = {"/usr/bin/some-other-name"};
    argv.insert(argv.end(), c.argv.begin(), c.argv.end());
    std::string trace;
    for (const char* a : argv) trace += std::string(a) + " ";
    SCOPED_TRACE(trace + "env=" + (c.env ? c.env : "(unset)"));
    // The environment value is passed in directly, so no case depends on the test process's
    // environment.
    const ArgsOutcome r = try_parse_args(static_cast<int>(argv.size()), argv.data(), c.env);
    if (c.status == 0) {
      ASSERT_TRUE(r.args.has_value()) << r.err;
      EXPECT_EQ(r.args->config.native(), c.config);
      EXPECT_EQ(r.out, "");
      EXPECT_EQ(r.err, "");
    } else {
      EXPECT_FALSE(r.args.has_value());
      EXPECT_EQ(r.exit_status, c.status);
      EXPECT_EQ(r.out, "");
      // On error nothing goes to out; err starts with "error: " and contains the usage block.
      EXPECT_EQ(r.err.substr(0, 7), "error: ");
      EXPECT_NE(r.err.find("\nUsage: vellumtide-translator [OPTIONS]\n"), std::string::npos);
    }
  }
}

TEST(Args, HelpAndVersion) {
  const char* help_argv[] = {"x", "--help"};
  // Help is not an error: status 0, no args, so the caller exits. The env bracket shows the value
  // passed in, and is empty when none is passed, as the -h check below confirms.
  const ArgsOutcome help = try_parse_args(2, help_argv, "/srv/v.toml");
  EXPECT_FALSE(help.args.has_value());
  EXPECT_EQ(help.exit_status, 0);
  EXPECT_EQ(help.out,
            "Pulls Mastodon-API streaming feeds from N instances, normalizes, dedupes, broadcasts "
            "over UDS.\n\n"
            "Usage: vellumtide-translator [OPTIONS]\n\n"
            "Options:\n"
            "      --config <CONFIG>  [env: VELLUMTIDE_CONFIG=/srv/v.toml] [default: "
            "/etc/vellumtide/vellumtide.toml]\n"
            "  -h, --help             Print help\n"
            "  -V, --version          Print version\n");
  const char* short_help[] = {"x", "-h"};
  EXPECT_NE(try_parse_args(2, short_help, nullptr).out.find("[env: VELLUMTIDE_CONFIG=] "),
            std::string::npos);

  for (const char* flag : {"-V", "--version"}) {
    const char* argv[] = {"renamed-binary", flag};
    const ArgsOutcome v = try_parse_args(2, argv, nullptr);
    EXPECT_FALSE(v.args.has_value());
    EXPECT_EQ(v.exit_status, 0);
    // The version line uses the fixed program name whatever argv[0] is.
    EXPECT_EQ(v.out, "vellumtide-translator 0.1.0\n");
    EXPECT_EQ(v.err, "");
  }
}

}  // namespace
