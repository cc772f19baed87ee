#include "cursor.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/this_coro.hpp>
#include <cerrno>
#include <chrono>
#include <exception>
#include <random>
#include <stdexcept>
#include <utility>
#include <vector>

#include "vellumtide/core/io_error.hpp"
#include "vellumtide/core/log.hpp"
#include "vellumtide/core/model.hpp"
#include "vellumtide/core/schedule.hpp"
#include "vellumtide/core/task.hpp"
#include "vellumtide/core/text_file.hpp"
#include "vellumtide/core/utf8.hpp"

namespace vellumtide::translator {

namespace {

[[noreturn]] void throw_os_error(int err) { throw std::runtime_error(core::os_error_text(err)); }

// Nothing but Unicode White_Space.
bool blank(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    const std::size_t len = core::utf8::white_space_at(s, i);
    if (len == 0) return false;
    i += len;
  }
  return true;
}

// A strict reader for the cursor file: one JSON object whose member values are all strings, with
// only JSON white space around it. Errors name the line and column (1-based, in bytes) where the
// reader stopped.
class CursorMapReader {
 public:
  explicit CursorMapReader(std::string_view text) : s_(text) {}

  std::vector<std::pair<std::string, std::string>> read() {
    skip_space();
    if (at_end()) fail("EOF while parsing a value");
    if (peek() != '{') fail_type(describe_value(), "struct CursorMap");
    ++i_;
    std::vector<std::pair<std::string, std::string>> members;
    skip_space();
    if (!at_end() && peek() == '}') {
      ++i_;
    } else {
      for (;;) {
        if (at_end()) fail("EOF while parsing an object");
        if (peek() != '"') fail("key must be a string");
        std::string key = read_string();
        skip_space();
        if (at_end()) fail("EOF while parsing an object");
        if (peek() != ':') fail("expected `:`");
        ++i_;
        skip_space();
        if (at_end()) fail("EOF while parsing a value");
        if (peek() != '"') fail_type(describe_value(), "a string");
        members.emplace_back(std::move(key), read_string());
        skip_space();
        if (at_end()) fail("EOF while parsing an object");
        if (peek() == '}') {
          ++i_;
          break;
        }
        if (peek() != ',') fail("expected `,` or `}`");
        ++i_;
        skip_space();
        if (!at_end() && peek() == '}') fail("trailing comma");
      }
    }
    skip_space();
    if (!at_end()) fail("trailing characters");
    return members;
  }

 private:
  bool at_end() const { return i_ >= s_.size(); }
  char peek() const { return s_[i_]; }

  void skip_space() {
    while (!at_end() && (peek() == ' ' || peek() == '\t' || peek() == '\n' || peek() == '\r')) ++i_;
  }

  [[noreturn]] void fail(const std::string& what) const {
    // At the end of the text the position is that of its last byte.
    const std::size_t pos = std::min(i_, s_.size() - 1);
    std::size_t line = 1, line_start = 0;
    for (std::size_t j = 0; j < pos; ++j)
      if (s_[j] == '\n') ++line, line_start = j + 1;
    throw std::runtime_error(what + " at line " + std::to_string(line) + " column " +
                             std::to_string(pos - line_start + 1));
  }

  [[noreturn]] void fail_type(const std::string& found, const char* expected) const {
    fail("invalid type: " + found + ", expected " + expected);
  }

  // Names the value at the current position, the way a type mismatch reports it, and leaves the
  // position there; a malformed scalar fails where it goes wrong.
  std::string describe_value() {
    const std::size_t start = i_;
    std::string found = read_scalar_or_kind();
    i_ = start;
    return found;
  }

  std::string read_scalar_or_kind() {
    const std::size_t start = i_;
    switch (peek()) {
      case '{':
        return "map";
      case '[':
        return "sequence";
      case '"':
        return "string \"" + read_string() + "\"";
      case 't':
        expect_word("true");
        return "boolean `true`";
      case 'f':
        expect_word("false");
        return "boolean `false`";
      case 'n':
        expect_word("null");
        return "null";
      default:
        break;
    }
    if (peek() != '-' && !digit()) fail("expected value");
    bool integer = true;
    if (peek() == '-') ++i_;
    if (at_end() || !digit()) fail("invalid number");
    if (peek() == '0') {
      ++i_;
    } else {
      while (!at_end() && digit()) ++i_;
    }
    if (!at_end() && peek() == '.') {
      integer = false;
      ++i_;
      if (at_end() || !digit()) fail("invalid number");
      while (!at_end() && digit()) ++i_;
    }
    if (!at_end() && (peek() == 'e' || peek() == 'E')) {
      integer = false;
      ++i_;
      if (!at_end() && (peek() == '+' || peek() == '-')) ++i_;
      if (at_end() || !digit()) fail("invalid number");
      while (!at_end() && digit()) ++i_;
    }
    return (integer ? "integer `" : "floating point `") +
           std::string(s_.substr(start, i_ - start)) + "`";
  }

  bool digit() const { return peek() >= '0' && peek() <= '9'; }

  void expect_word(std::string_view word) {
    for (char c : word) {
      if (at_end()) fail("EOF while parsing a value");
      if (peek() != c) fail("expected ident");
      ++i_;
    }
  }

  unsigned hex4() {
    unsigned v = 0;
    for (int n = 0; n < 4; ++n) {
      if (at_end()) fail("EOF while parsing a string");
      const char c = peek();
      unsigned d;
      if (c >= '0' && c <= '9')
        d = c - '0';
      else if (c >= 'a' && c <= 'f')
        d = c - 'a' + 10;
      else if (c >= 'A' && c <= 'F')
        d = c - 'A' + 10;
      else
        fail("invalid escape");
      v = v * 16 + d;
      ++i_;
    }
    return v;
  }

  // Reads a JSON string starting at its opening quote and returns it unescaped.
  std::string read_string() {
    ++i_;
    std::string out;
    for (;;) {
      if (at_end()) fail("EOF while parsing a string");
      const auto c = static_cast<unsigned char>(peek());
      if (c == '"') {
        ++i_;
        return out;
      }
      if (c < 0x20) fail("control character (\\u0000-\\u001F) found while parsing a string");
      if (c != '\\') {
        out.push_back(static_cast<char>(c));
        ++i_;
        continue;
      }
      ++i_;
      if (at_end()) fail("EOF while parsing a string");
      const char e = peek();
      ++i_;
      switch (e) {
        case '"':
          out.push_back('"');
          break;
        case '\\':
          out.push_back('\\');
          break;
        case '/':
          out.push_back('/');
          break;
        case 'b':
          out.push_back('\b');
          break;
        case 'f':
          out.push_back('\f');
          break;
        case 'n':
          out.push_back('\n');
          break;
        case 'r':
          out.push_back('\r');
          break;
        case 't':
          out.push_back('\t');
          break;
        case 'u': {
          unsigned cp = hex4();
          if (cp >= 0xDC00 && cp <= 0xDFFF) fail("lone trailing surrogate in hex escape");
          if (cp >= 0xD800 && cp <= 0xDBFF) {
            if (s_.substr(i_, 2) != "\\u") fail("lone leading surrogate in hex escape");
            i_ += 2;
            const unsigned low = hex4();
            if (low < 0xDC00 || low > 0xDFFF) fail("lone leading surrogate in hex escape");
            cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
          }
          core::utf8::append(out, cp);
          break;
        }
        default:
          --i_;
          fail("invalid escape");
      }
    }
  }

  std::string_view s_;
  std::size_t i_ = 0;
};

// The directory that holds `path`: the path without its last component. Repeated and trailing
// slashes and inner "." components are not components; a leading "." is. No parent for the
// empty path and for the root.
std::optional<std::string> parent_of(const std::string& path) {
  if (path.empty()) return std::nullopt;
  const bool root = path[0] == '/';
  std::vector<std::pair<std::size_t, std::size_t>> parts;  // [begin, end) of each component
  for (std::size_t i = 0; i <= path.size();) {
    std::size_t end = path.find('/', i);
    if (end == std::string::npos) end = path.size();
    const std::string_view part(path.data() + i, end - i);
    const bool leading_dot = part == "." && parts.empty() && !root && i == 0;
    if (!part.empty() && (part != "." || leading_dot)) parts.emplace_back(i, end);
    i = end + 1;
  }
  if (parts.empty()) {
    if (root) return std::nullopt;
    return std::string();
  }
  parts.pop_back();
  if (!parts.empty()) return path.substr(0, parts.back().second);
  return root ? std::string("/") : std::string();
}

std::string random_name_suffix() {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  thread_local std::mt19937_64 rng{std::random_device{}()};
  std::uniform_int_distribution<std::size_t> pick(0, sizeof kAlphabet - 2);
  std::string s(6, ' ');
  for (char& c : s) c = kAlphabet[pick(rng)];
  return s;
}

// An open temporary file, removed and closed unless released.
struct TempFile {
  int fd = -1;
  std::string path;
  ~TempFile() {
    if (fd >= 0) {
      ::unlink(path.c_str());
      ::close(fd);
    }
  }
};

void create_temp(TempFile& tmp, const std::string& dir) {
  std::string base = dir;
  if (base.empty() || base[0] != '/') {
    std::string cwd(4096, '\0');
    while (::getcwd(cwd.data(), cwd.size()) == nullptr) {
      if (errno != ERANGE) throw_os_error(errno);
      cwd.resize(cwd.size() * 2);
    }
    cwd.resize(std::char_traits<char>::length(cwd.c_str()));
    base = dir.empty() ? cwd : cwd + "/" + dir;
  }
  if (base.back() != '/') base.push_back('/');
  constexpr int kAttempts = 65536;
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    std::string name = base + ".tmp" + random_name_suffix();
    const int fd = ::open(name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0) {
      tmp.fd = fd;
      tmp.path = std::move(name);
      return;
    }
    if (errno == EEXIST) continue;
    throw std::runtime_error(core::os_error_text(errno) + " at path \"" + name + "\"");
  }
  throw std::runtime_error("too many temporary files exist at path \"" + base + "\"");
}

void write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw_os_error(errno);
    if (n == 0) throw std::runtime_error("failed to write whole buffer");
    data.remove_prefix(static_cast<std::size_t>(n));
  }
}

void sync_file(int fd) {
  while (::fsync(fd) != 0)
    if (errno != EINTR) throw_os_error(errno);
}

boost::asio::awaitable<void> cursor_flusher_task(std::shared_ptr<CursorStore> store,
                                                 std::chrono::steady_clock::duration period) {
  // Ticks missed during a slow flush fire back to back.
  core::FixedSchedule ticks(co_await boost::asio::this_coro::executor, period);
  co_await ticks.next();  // the first tick, due at once, flushes nothing
  for (;;) {
    co_await ticks.next();
    try {
      store->flush();
    } catch (const std::exception& e) {
      VT_LOG(core::log::Level::Warn, "vellumtide_translator::cursor", "cursor flush failed",
             {"error", core::log::error_text(e)});
    }
  }
}

}  // namespace

CursorStore::CursorStore(std::filesystem::path path) : path_(std::move(path)) {}

std::shared_ptr<CursorStore> CursorStore::load(std::filesystem::path path) {
  auto store = std::make_shared<CursorStore>(std::move(path));
  const std::string& p = store->path_.native();

  struct stat st;
  if (::stat(p.c_str(), &st) != 0) {
    // Missing (or unreachable): start empty, and prepare the directory for the first flush.
    if (const auto parent = parent_of(p); parent && !parent->empty()) {
      std::error_code ignored;
      std::filesystem::create_directories(*parent, ignored);
    }
    return store;
  }

  std::string text;
  try {
    text = core::read_utf8_file(p);
  } catch (const std::exception&) {
    std::throw_with_nested(std::runtime_error("reading cursor file " + p));
  }
  if (blank(text)) return store;

  std::vector<std::pair<std::string, std::string>> members;
  try {
    members = CursorMapReader(text).read();
  } catch (const std::exception&) {
    std::throw_with_nested(std::runtime_error("parsing cursor file " + p));
  }
  // A name given twice keeps its last value.
  for (auto& [host, id] : members) store->cursors_[std::move(host)] = std::move(id);
  return store;
}

std::optional<std::string> CursorStore::get(std::string_view host) const {
  std::lock_guard<std::mutex> guard(lock_);
  const auto it = cursors_.find(std::string(host));
  if (it == cursors_.end()) return std::nullopt;
  return it->second;
}

void CursorStore::set(std::string_view host, std::string_view id) {
  std::string h(host), v(id);
  std::string previous;
  {
    std::lock_guard<std::mutex> guard(lock_);
    std::string& slot = cursors_[std::move(h)];
    previous.swap(slot);
    slot = std::move(v);
  }
  // `previous` is freed here, outside the lock.
}

std::string encode_cursor_file(const std::unordered_map<std::string, std::string>& cursors) {
  std::string out;
  out.reserve(128);
  out.push_back('{');
  bool first = true;
  for (const auto& [host, id] : cursors) {
    out.append(first ? "\n  " : ",\n  ");
    first = false;
    core::append_json_string(out, host);
    out.append(": ");
    core::append_json_string(out, id);
  }
  out.append(first ? "}" : "\n}");
  return out;
}

void CursorStore::flush() const {
  std::unordered_map<std::string, std::string> copy;
  {
    std::lock_guard<std::mutex> guard(lock_);
    copy = cursors_;
  }
  std::string bytes;
  try {
    bytes = encode_cursor_file(copy);
  } catch (const std::exception&) {
    std::throw_with_nested(std::runtime_error("serializing cursors"));
  }

  const std::string& target = path_.native();
  const std::optional<std::string> dir = parent_of(target);
  if (!dir) throw std::runtime_error("cursor path has no parent directory");

  TempFile tmp;
  try {
    create_temp(tmp, *dir);
  } catch (const std::exception&) {
    std::throw_with_nested(std::runtime_error("creating tempfile in " + *dir));
  }
  try {
    write_all(tmp.fd, bytes);
  } catch (const std::exception&) {
    std::throw_with_nested(std::runtime_error("writing cursor tempfile"));
  }
  try {
    sync_file(tmp.fd);
  } catch (const std::exception&) {
    std::throw_with_nested(std::runtime_error("fsync cursor tempfile"));
  }
  if (::rename(tmp.path.c_str(), target.c_str()) != 0)
    throw std::runtime_error("renaming cursor tempfile: failed to persist temporary file: " +
                             core::os_error_text(errno));
  // Renamed: the name now belongs to the cursor file; only the descriptor is left to close.
  ::close(tmp.fd);
  tmp.fd = -1;
}

void cursor_flusher(const boost::asio::any_io_executor& executor,
                    std::shared_ptr<CursorStore> store, std::uint64_t period_secs) {
  if (period_secs == 0) throw std::invalid_argument("cursor_flush_secs must be at least 1 (got 0)");
  core::spawn_task(executor,
                   cursor_flusher_task(std::move(store), core::period_of_secs(period_secs)),
                   "cursor flusher");
}

}  // namespace vellumtide::translator
