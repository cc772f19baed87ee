/*
 * Keeps the host-to-id cursor map. load fills it from the JSON cursor file; get and set touch it
 * only under the mutex. flush writes a snapshot to a temporary file beside the target, syncs it
 * and renames it over the target. cursor_flusher spawns a coroutine that calls flush on a fixed
 * schedule and logs failures instead of stopping. A missing file and a blank file both give an
 * empty store, so a first run needs no file.
 */
#include "cursor.hpp"

#include <sys/stat.h>

#include <boost/asio/this_coro.hpp>
#include <chrono>
#include <exception>
#include <stdexcept>
#include <utility>
#include <vector>

#include "atomic_file.hpp"
#include "cursor_reader.hpp"
#include "vellumtide/core/log.hpp"
#include "vellumtide/core/model.hpp"
#include "vellumtide/core/schedule.hpp"
#include "vellumtide/core/task.hpp"
#include "vellumtide/core/text_file.hpp"
#include "vellumtide/core/utf8.hpp"

namespace vellumtide::translator {

namespace {

// Nothing but Unicode White_Space.
bool blank(std::string_view s) {
  // A zero length means the character at i is not white space, which ends the scan as not blank.
  // An empty text counts as blank.
  for (std::size_t i = 0; i < s.size();) {
    const std::size_t len = core::utf8::white_space_at(s, i);
    if (len == 0) return false;
    i += len;
  }
  return true;
}

boost::asio::awaitable<void> cursor_flusher_task(std::shared_ptr<CursorStore> store,
                                                 std::chrono::steady_clock::duration period) {
  // Ticks missed during a slow flush fire back to back.
  core::FixedSchedule ticks(co_await boost::asio::this_coro::executor, period);
  co_await ticks.next();  // the first tick, due at once, flushes nothing
  for (;;) {
    co_await ticks.next();
    // A failed flush is logged and the loop continues, so one bad write does not stop later
    // flushes.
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
  // Any stat failure, not only a missing file, is treated as absence.
  if (::stat(p.c_str(), &st) != 0) {
    // Missing (or unreachable): start empty, and prepare the directory for the first flush.
    if (const auto parent = parent_directory(p); parent && !parent->empty()) {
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
  // A file of only white space gives an empty store instead of a parse error.
  if (blank(text)) return store;

  std::vector<std::pair<std::string, std::string>> members;
  try {
    members = read_cursor_map(text);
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
  // Both strings are built before the lock is taken, so their allocation happens outside it.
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

// Entries follow unordered_map iteration order, which is unspecified, so two flushes may list
// hosts differently. One entry a=1 gives "{", a newline, two spaces and "a": "1", then a newline
// and "}".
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
    // Copying under the lock lets set and get proceed while the slower encoding and file I/O run.
    copy = cursors_;
  }
  std::string bytes;
  try {
    bytes = encode_cursor_file(copy);
  } catch (const std::exception&) {
    std::throw_with_nested(std::runtime_error("serializing cursors"));
  }

  const std::string& target = path_.native();
  const std::optional<std::string> dir = parent_directory(target);
  // The temporary file is created in the target's directory, so a target without one cannot be
  // flushed.
  if (!dir) throw std::runtime_error("cursor path has no parent directory");

  // The optional lets construction sit in its own try block with its own context message.
  std::optional<TempFile> tmp;
  try {
    tmp.emplace(*dir);
  } catch (const std::exception&) {
    std::throw_with_nested(std::runtime_error("creating tempfile in " + *dir));
  }
  try {
    tmp->write_all(bytes);
  } catch (const std::exception&) {
    std::throw_with_nested(std::runtime_error("writing cursor tempfile"));
  }
  try {
    // The data is synced before the rename, so the target is replaced only by a file whose bytes
    // were flushed.
    tmp->sync();
  } catch (const std::exception&) {
    std::throw_with_nested(std::runtime_error("fsync cursor tempfile"));
  }
  try {
    tmp->persist(target);
  } catch (const std::exception& e) {
    // One message, no nested cause: the rename's reason is part of its own text.
    throw std::runtime_error(std::string("renaming cursor tempfile: ") + e.what());
  }
}

void cursor_flusher(const boost::asio::any_io_executor& executor,
                    std::shared_ptr<CursorStore> store, std::uint64_t period_secs) {
  // Checked before spawning, so a zero period fails in the caller instead of inside the task.
  if (period_secs == 0) throw std::invalid_argument("cursor_flush_secs must be at least 1 (got 0)");
  core::spawn_task(executor,
                   cursor_flusher_task(std::move(store), core::period_of_secs(period_secs)),
                   "cursor flusher");
}

}  // namespace vellumtide::translator
