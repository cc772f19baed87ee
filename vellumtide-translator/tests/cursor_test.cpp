/*
 * Tests for the cursor store (load, get, set, flush), encode_cursor_file and cursor_flusher,
 * driven through real files in a fresh temporary directory per test. Each refusal is checked as an
 * exact chain of messages: an outer context line, usually with one nested cause carrying a line
 * and column or an OS error. Flushes are expected to write a tempfile in the target's directory
 * and rename it over the file, so a failed or killed flush leaves the old file whole and no ".tmp"
 * files behind. Forked children hold the file-size limit and the killed writer apart from the test
 * process.
 */
#include "cursor.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "support/capture_stdout.hpp"

namespace vellumtide::translator {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using Map = std::map<std::string, std::string>;

using vt_test::StdoutCapture;

// The outermost message and the chain of causes of an exception, outermost first.
std::vector<std::string> chain(const std::exception& e) {
  std::vector<std::string> out{e.what()};
  try {
    std::rethrow_if_nested(e);
  } catch (const std::exception& cause) {
    for (auto& m : chain(cause)) out.push_back(m);
  }
  return out;
}

// An empty result means `fn` did not throw, which is why callers check the size with ASSERT before
// indexing.
template <class Fn>
std::vector<std::string> error_of(Fn&& fn) {
  try {
    fn();
  } catch (const std::exception& e) {
    return chain(e);
  }
  return {};
}

// Binary mode keeps "\r\n" and other bytes exact, so tests can compare against the expected text
// byte for byte.
std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// The stream is a temporary, so the file is closed and flushed before the next statement reads or
// loads it.
void write_file(const fs::path& p, std::string_view text) {
  std::ofstream(p, std::ios::binary) << text;
}

// Hosts the store lacks are left out of the map, so listing a host that should be absent checks
// that get() returns nothing for it.
Map contents(const CursorStore& store, const std::vector<std::string>& hosts) {
  Map m;
  for (const auto& h : hosts)
    if (auto id = store.get(h)) m[h] = *id;
  return m;
}

// Names in `dir` that start with ".tmp".
std::vector<std::string> temp_files(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) {
    const std::string name = e.path().filename().string();
    // rfind with start position 0 only matches at the beginning, so this is a starts-with test.
    if (name.rfind(".tmp", 0) == 0) out.push_back(name);
  }
  return out;
}

class CursorFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp fills in the X characters in place, so `tmpl` then names the created directory.
    char tmpl[] = "/tmp/vt-cursor-test-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override {
    std::error_code ec;
    // Some tests strip permissions from the directory; restoring owner access first lets
    // remove_all succeed, and the error_code overloads keep TearDown from throwing.
    fs::permissions(dir_, fs::perms::owner_all, fs::perm_options::add, ec);
    fs::remove_all(dir_, ec);
  }
  fs::path dir_;
};

TEST_F(CursorFiles, MissingFileGivesEmptyStoreCreatesParentsAndFirstFlushWritesBraces) {
  // Two missing directory levels show that load creates all parents, while the file itself appears
  // only on flush.
  const fs::path path = dir_ / "a" / "b" / "cursors.json";
  auto store = CursorStore::load(path);
  EXPECT_EQ(store->get("a.example"), std::nullopt);
  EXPECT_TRUE(fs::is_directory(dir_ / "a" / "b"));
  EXPECT_FALSE(fs::exists(path));
  store->flush();
  EXPECT_EQ(read_file(path), "{}");
}

TEST_F(CursorFiles, BlankTextsMeanNoCursors) {
  // Each text is blank, some using multibyte UTF-8 characters; the same leading bytes before "{}"
  // are refused in the malformed cases, so only a wholly blank text counts as empty.
  const char* texts[] = {"", "  \n\n ", "\xC2\xA0", "\t\r\n\v\f \xE3\x80\x80\xE2\x80\xA8"};
  for (const char* text : texts) {
    SCOPED_TRACE(::testing::PrintToString(std::string(text)));
    write_file(dir_ / "c.json", text);
    auto store = CursorStore::load(dir_ / "c.json");
    store->flush();
    EXPECT_EQ(read_file(dir_ / "c.json"), "{}");
  }
}

TEST_F(CursorFiles, AcceptedTexts) {
  struct Case {
    std::string text;
    Map expected;
  };
  // The cases cover surrounding whitespace, a duplicate key where the later value wins, escapes
  // including a surrogate pair decoded to one character, and an empty key and value.
  const Case cases[] = {
      {"{}\n", {}},
      {" \t\r\n{\"a.example\":\"1\"}\r\n ", {{"a.example", "1"}}},
      {"{\"a\":\"1\",\"b\":\"x\",\"a\":\"2\"}", {{"a", "2"}, {"b", "x"}}},  // later one wins
      {"{\n  \"h\\u00e9\\\"\\/\" : \"x\\ny\\t\\\\\",\n  \"e\": \"\\ud83d\\ude00\"\n}",
       {{"h\xC3\xA9\"/", "x\ny\t\\"}, {"e", "\xF0\x9F\x98\x80"}}},
      {"{\"\":\"\"}", {{"", ""}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    write_file(dir_ / "c.json", c.text);
    auto store = CursorStore::load(dir_ / "c.json");
    std::vector<std::string> hosts;
    for (const auto& [h, id] : c.expected) hosts.push_back(h);
    // An extra host absent from every case shows that unknown hosts are not reported.
    hosts.push_back("missing");
    EXPECT_EQ(contents(*store, hosts), c.expected);
  }
}

TEST_F(CursorFiles, MalformedTextsAreRefusedWithPosition) {
  struct Case {
    std::string text;
    std::string cause;
  };
  // Causes are compared as exact text, with 1-based line and column positions of where the parser
  // stopped.
  const Case cases[] = {
      {"\xEF\xBB\xBF{}", "expected value at line 1 column 1"},  // a byte order mark
      {"{}\f", "trailing characters at line 1 column 3"},
      {"{} {}", "trailing characters at line 1 column 4"},
      {"\xC2\xA0{}", "expected value at line 1 column 1"},
      {"[]", "invalid type: sequence, expected struct CursorMap at line 1 column 1"},
      {"null", "invalid type: null, expected struct CursorMap at line 1 column 1"},
      {"5", "invalid type: integer `5`, expected struct CursorMap at line 1 column 1"},
      {"-1.5e3",
       "invalid type: floating point `-1.5e3`, expected struct CursorMap at line 1 column 1"},
      {"nul", "EOF while parsing a value at line 1 column 3"},
      {"{\"a\": 1.5}", "invalid type: floating point `1.5`, expected a string at line 1 column 7"},
      {"\"x\"", "invalid type: string \"x\", expected struct CursorMap at line 1 column 1"},
      {"{\"a\": 1}", "invalid type: integer `1`, expected a string at line 1 column 7"},
      {"{\n  \"a\": {}\n}", "invalid type: map, expected a string at line 2 column 8"},
      {"{\"a\": true}", "invalid type: boolean `true`, expected a string at line 1 column 7"},
      {"{\"a\": null}", "invalid type: null, expected a string at line 1 column 7"},
      {"{\n  \"a\": \"1\",\n}", "trailing comma at line 3 column 1"},
      {"{\"a\":\"1\"", "EOF while parsing an object at line 1 column 8"},
      {"{\"a\":\"1", "EOF while parsing a string at line 1 column 7"},
      {"{\"a\" \"1\"}", "expected `:` at line 1 column 6"},
      {"{\"a\":\"1\" \"b\"}", "expected `,` or `}` at line 1 column 10"},
      {"{a:\"1\"}", "key must be a string at line 1 column 2"},
      {"{\"a\":\"\x01\"}",
       "control character (\\u0000-\\u001F) found while parsing a string "
       "at line 1 column 7"},
      {"{\"a\":\"\\x\"}", "invalid escape at line 1 column 8"},
      {"{\"a\":\"\\ud800\"}", "lone leading surrogate in hex escape at line 1 column 13"},
  };
  const fs::path path = dir_ / "c.json";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    write_file(path, c.text);
    const auto err = error_of([&] { CursorStore::load(path); });
    // Stopping on a wrong size keeps err[1] from being read when the cause was not nested.
    ASSERT_EQ(err.size(), 2u);
    EXPECT_EQ(err[0], "parsing cursor file " + path.string());
    EXPECT_EQ(err[1], c.cause);
  }
}

TEST_F(CursorFiles, UnreadableFilesAreRefused) {
  // The invalid byte sits inside a string, yet the outer message says reading rather than parsing,
  // so UTF-8 is checked before JSON parsing.
  write_file(dir_ / "bad.json", "{\"a\":\"\xFF\"}");
  fs::create_directory(dir_ / "dir.json");
  struct Case {
    std::string path;
    std::string cause;
  };
  const Case cases[] = {
      {(dir_ / "bad.json").string(), "stream did not contain valid UTF-8"},
      {(dir_ / "dir.json").string(), "Is a directory (os error 21)"},
      {"/", "Is a directory (os error 21)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    const auto err = error_of([&] { CursorStore::load(c.path); });
    ASSERT_EQ(err.size(), 2u);
    EXPECT_EQ(err[0], "reading cursor file " + c.path);
    EXPECT_EQ(err[1], c.cause);
  }
}

TEST_F(CursorFiles, FileWithoutReadPermissionIsRefused) {
  // Root bypasses permission checks, so the load would succeed and the test could not fail as
  // intended.
  if (::geteuid() == 0) GTEST_SKIP() << "running as root, which ignores file permissions";
  write_file(dir_ / "c.json", "{}");
  fs::permissions(dir_ / "c.json", fs::perms::none);
  const auto err = error_of([&] { CursorStore::load(dir_ / "c.json"); });
  ASSERT_EQ(err.size(), 2u);
  EXPECT_EQ(err[0], "reading cursor file " + (dir_ / "c.json").string());
  EXPECT_EQ(err[1], "Permission denied (os error 13)");
}

TEST(Cursor, EncodesThePrettyForm) {
  // The empty map has no newline; otherwise entries use a two-space indent and ": " with no
  // trailing newline, and order is not fixed, hence either form for two entries.
  EXPECT_EQ(encode_cursor_file({}), "{}");
  EXPECT_EQ(encode_cursor_file({{"a", "1"}}), "{\n  \"a\": \"1\"\n}");
  const std::string two = encode_cursor_file({{"a", "1"}, {"b", "2"}});
  EXPECT_THAT(two, ::testing::AnyOf("{\n  \"a\": \"1\",\n  \"b\": \"2\"\n}",
                                    "{\n  \"b\": \"2\",\n  \"a\": \"1\"\n}"));
  EXPECT_EQ(encode_cursor_file({{"q\"b\\s/", std::string("\x01\x1f\b\f\n\r\t\x7f\xC3\xA9", 10)}}),
            "{\n  \"q\\\"b\\\\s/\": \"\\u0001\\u001f\\b\\f\\n\\r\\t\x7f\xC3\xA9\"\n}");
}

TEST(Cursor, SetReplacesUnconditionally) {
  // No flush happens, so the path is never touched.
  CursorStore store("unused");
  EXPECT_EQ(store.get("a"), std::nullopt);
  store.set("a", "110000000000000000");
  store.set("a", "5");  // older, shorter, smaller: replaces all the same
  EXPECT_EQ(store.get("a"), "5");
  EXPECT_EQ(store.get("A"), std::nullopt);  // exact match only
}

TEST_F(CursorFiles, FlushThenLoadRoundTripsAwkwardTexts) {
  std::string all_controls;
  // Collects every byte from 1 through 31, so all control escapes must round-trip.
  for (char c = 1; c < 0x20; ++c) all_controls.push_back(c);
  const Map entries = {
      {"quote\"host", "back\\slash"},
      {std::string("nul\0byte", 8), all_controls},
      {"tab\there", "\x7f/\xE2\x80\xA8\xF0\x9F\x98\x80"},
      {"a.example", "1"},
  };
  const fs::path path = dir_ / "c.json";
  auto store = CursorStore::load(path);
  for (const auto& [h, id] : entries) store->set(h, id);
  store->flush();
  auto again = CursorStore::load(path);
  std::vector<std::string> hosts;
  for (const auto& [h, id] : entries) hosts.push_back(h);
  EXPECT_EQ(contents(*again, hosts), entries);
  EXPECT_TRUE(temp_files(dir_).empty());
  struct stat st;
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // Group and other permission bits must all be zero.
  EXPECT_EQ(st.st_mode & 0077, 0u) << std::oct << st.st_mode;  // created 0600
}

// Runs the test body with the working directory set to `dir`.
class WorkingDirectory {
 public:
  // The working directory is process-wide, so the destructor restores it for the tests that run
  // afterwards.
  explicit WorkingDirectory(const fs::path& dir) : saved_(fs::current_path()) {
    fs::current_path(dir);
  }
  ~WorkingDirectory() { fs::current_path(saved_); }

 private:
  fs::path saved_;
};

TEST_F(CursorFiles, RelativePathsUseTheWorkingDirectory) {
  WorkingDirectory wd(dir_);
  // Both names have a relative or empty parent, which still flushes, unlike the empty path in the
  // next test.
  for (const char* name : {"bare.json", "./dotted.json"}) {
    SCOPED_TRACE(name);
    auto store = CursorStore::load(name);
    store->set("a", "1");
    store->flush();
    EXPECT_EQ(read_file(dir_ / fs::path(name).filename()), "{\n  \"a\": \"1\"\n}");
  }
  EXPECT_TRUE(temp_files(dir_).empty());
}

TEST_F(CursorFiles, PathsWithoutParentCannotBeFlushed) {
  WorkingDirectory wd(dir_);
  // Neither "" nor "/" gives a directory to put a tempfile in, so flush fails with a single
  // message and no nested cause.
  auto store = CursorStore::load("");  // starts empty and creates nothing
  EXPECT_TRUE(fs::is_empty(dir_));
  const auto err = error_of([&] { store->flush(); });
  EXPECT_EQ(err, std::vector<std::string>{"cursor path has no parent directory"});
  CursorStore root("/");
  EXPECT_EQ(error_of([&] { root.flush(); }),
            std::vector<std::string>{"cursor path has no parent directory"});
}

TEST_F(CursorFiles, TempfileThatCannotBeCreatedNamesTheDirectory) {
  // Constructing directly, unlike load, creates no parent directories, so the tempfile cannot be
  // created.
  CursorStore store(dir_ / "gone" / "c.json");
  const auto err = error_of([&] { store.flush(); });
  ASSERT_EQ(err.size(), 2u);
  EXPECT_EQ(err[0], "creating tempfile in " + (dir_ / "gone").string());
  EXPECT_THAT(err[1], StartsWith("No such file or directory (os error 2) at path \"" +
                                 (dir_ / "gone").string() + "/.tmp"));
}

TEST_F(CursorFiles, ReadOnlyDirectoryKeepsTheOldFile) {
  if (::geteuid() == 0) GTEST_SKIP() << "running as root, which ignores directory permissions";
  const fs::path path = dir_ / "c.json";
  write_file(path, "{\"a\":\"old\"}");
  auto store = CursorStore::load(path);
  store->set("a", "new");
  // Read and execute only: the old file stays readable but no new entry, such as a tempfile, can
  // be created.
  fs::permissions(dir_, fs::perms::owner_read | fs::perms::owner_exec);
  const auto err = error_of([&] { store->flush(); });
  fs::permissions(dir_, fs::perms::owner_all);
  ASSERT_EQ(err.size(), 2u);
  EXPECT_EQ(err[0], "creating tempfile in " + dir_.string());
  EXPECT_THAT(err[1], StartsWith("Permission denied (os error 13) at path"));
  // The old text surviving shows that flush never writes the target in place.
  EXPECT_EQ(read_file(path), "{\"a\":\"old\"}");
}

TEST_F(CursorFiles, FailedRenameRemovesTheTempfile) {
  const fs::path path = dir_ / "c.json";
  auto store = CursorStore::load(path);
  // The rename target is a non-empty directory, so the tempfile is written but cannot be moved
  // into place.
  fs::create_directories(path / "occupied");  // a non-empty directory where the file should go
  const auto err = error_of([&] { store->flush(); });
  EXPECT_EQ(err,
            std::vector<std::string>{"renaming cursor tempfile: failed to persist temporary file: "
                                     "Is a directory (os error 21)"});
  EXPECT_TRUE(temp_files(dir_).empty());
}

TEST_F(CursorFiles, FailedWriteRemovesTheTempfileAndKeepsTheOldFile) {
  // The file-size limit makes the write fail part-way (EFBIG); it runs in a child so that the
  // limit cannot touch this process's own files.
  const fs::path path = dir_ / "c.json";
  write_file(path, "{}");
  int pipefd[2];
  ASSERT_EQ(::pipe(pipefd), 0);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(pipefd[0]);
    // With SIGXFSZ ignored, an oversize write fails with EFBIG instead of killing the child.
    std::signal(SIGXFSZ, SIG_IGN);
    // Eight bytes lets the existing "{}" be read but is far shorter than the encoded entry the
    // flush must write.
    const rlimit lim{8, 8};
    ::setrlimit(RLIMIT_FSIZE, &lim);
    std::string report;
    try {
      auto store = CursorStore::load(path);
      store->set("a.example", "123456789012345678");
      // Joins the error chain with "|"; if load or set throw instead, the child exits 1 and sends
      // an empty report.
      for (const auto& m : error_of([&] { store->flush(); })) report += m + "|";
    } catch (...) {
      ::_exit(1);
    }
    // Results travel through the pipe because expectations made in the child would not reach the
    // parent's test result.
    [[maybe_unused]] auto n = ::write(pipefd[1], report.data(), report.size());
    ::_exit(0);
  }
  ::close(pipefd[1]);
  std::string report;
  char buf[512];
  // Reads until end of file, which comes once the child exits, since the parent has already closed
  // its own write end.
  for (ssize_t n; (n = ::read(pipefd[0], buf, sizeof buf)) > 0;) report.append(buf, n);
  ::close(pipefd[0]);
  ::waitpid(pid, nullptr, 0);
  EXPECT_EQ(report, "writing cursor tempfile|File too large (os error 27)|");
  EXPECT_TRUE(temp_files(dir_).empty());
  EXPECT_EQ(read_file(path), "{}");
}

TEST_F(CursorFiles, KilledWriterLeavesOldOrNewFileOnly) {
  // A child flushes two different maps in turn, as fast as it can; whenever it is killed, the
  // file holds one of them whole.
  const fs::path path = dir_ / "c.json";
  // Three thousand entries make each large flush slow, widening the window in which the kill can
  // land mid-write.
  Map small = {{"a.example", "1"}};
  Map large;
  for (int i = 0; i < 3000; ++i)
    large["host" + std::to_string(i) + ".example"] = std::to_string(100000000000000000ll + i);
  std::vector<std::string> hosts{"a.example"};
  for (const auto& [h, id] : large) hosts.push_back(h);

  write_file(path, "{}");
  // The sleep grows from 5 ms to 82 ms across rounds, so kills land at different points in the
  // flush loop.
  for (int round = 0; round < 12; ++round) {
    SCOPED_TRACE(round);
    const pid_t pid = ::fork();
    if (pid == 0) {
      try {
        // Both stores share the path, so each flush replaces the whole file with that store's map.
        CursorStore a(path), b(path);
        for (const auto& [h, id] : small) a.set(h, id);
        for (const auto& [h, id] : large) b.set(h, id);
        for (;;) {
          a.flush();
          b.flush();
        }
      } catch (...) {
        ::_exit(1);
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5 + 7 * round));
    ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
    // A normal exit would mean the child threw, not that it was killed.
    ASSERT_TRUE(WIFSIGNALED(status));
    const Map found = contents(*CursorStore::load(path), hosts);
    // Empty is accepted because a kill before the first rename completes leaves the initial "{}".
    EXPECT_TRUE(found.empty() || found == small || found == large) << found.size();
  }
}

TEST_F(CursorFiles, FlusherSkipsTheFirstTickCatchesUpAndLogsFailures) {
  auto good = CursorStore::load(dir_ / "c.json");
  good->set("a.example", "42");
  // An empty path has no parent directory, so each of this flusher's ticks logs a failure.
  auto bad = CursorStore::load("");  // every flush fails

  boost::asio::io_context io;
  StdoutCapture capture;
  // A period of one second, the smallest allowed.
  cursor_flusher(io.get_executor(), good, 1);
  cursor_flusher(io.get_executor(), bad, 1);
  // Hold the only runtime thread for 2.2 periods: the ticks due at 1 s and 2 s are then late and
  // must both fire at once; a flush at the start would make it three.
  boost::asio::post(io, [] { std::this_thread::sleep_for(std::chrono::milliseconds(2200)); });
  // The ticks at 1 s and 2 s fire once the sleep ends; the next one, at 3 s, falls after run_for
  // stops.
  io.run_for(std::chrono::milliseconds(2500));
  const std::string out = capture.text();

  EXPECT_EQ(read_file(dir_ / "c.json"), "{\n  \"a.example\": \"42\"\n}");
  std::vector<std::string> warnings;
  std::istringstream lines(out);
  for (std::string line; std::getline(lines, line);)
    if (line.find("cursor flush failed") != std::string::npos) warnings.push_back(line);
  // Two warnings, both from the bad store; the good store's successful flushes log nothing here.
  ASSERT_EQ(warnings.size(), 2u) << out;
  for (const std::string& line : warnings) {
    EXPECT_THAT(line, HasSubstr("\"level\":\"WARN\""));
    EXPECT_THAT(line, HasSubstr("\"target\":\"vellumtide_translator::cursor\""));
    EXPECT_THAT(line, HasSubstr("\"error\":\"cursor path has no parent directory\""));
  }
}

TEST(Cursor, FlusherRefusesAPeriodOfZero) {
  boost::asio::io_context io;
  try {
    // The zero period must be refused at once, before anything is scheduled on `io`.
    cursor_flusher(io.get_executor(), std::make_shared<CursorStore>("c.json"), 0);
    // Reached only when no exception was thrown; an exception of another type escapes and fails
    // the test.
    ADD_FAILURE() << "accepted";
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "cursor_flush_secs must be at least 1 (got 0)");
  }
}

}  // namespace
}  // namespace vellumtide::translator
