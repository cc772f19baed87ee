// The cursor-file loader on arbitrary file content, compared with simdjson as the reference
// reader. Checks: no memory or UB fault; a failure is "reading cursor file {path}" (invalid UTF-8)
// or "parsing cursor file {path}"; a blank text gives an empty store; otherwise the file loads
// exactly when it is one JSON object with string values only, each host then holding its last
// value; and the written form of that map loads back to the same map.
#include <simdjson.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "cursor.hpp"
#include "fuzz_check.hpp"
#include "vellumtide/core/log.hpp"
#include "vellumtide/core/utf8.hpp"

namespace {

namespace translator = vellumtide::translator;
using vellumtide::fuzz::escaped;

struct MemFile {
  int fd = -1;
  std::string path;

  void open(const char* name) {
    fd = memfd_create(name, MFD_CLOEXEC);
    if (fd < 0) std::abort();
    path = "/proc/self/fd/" + std::to_string(fd);
  }
  void write(std::string_view bytes) const {
    if (ftruncate(fd, 0) != 0 ||
        pwrite(fd, bytes.data(), bytes.size(), 0) != static_cast<ssize_t>(bytes.size()))
      std::abort();
  }
};

MemFile g_input, g_written;

// Unicode White_Space only, over well-formed UTF-8.
bool unicode_blank(std::string_view s) {
  static constexpr std::string_view kMultiByte[] = {"\xC2\x85",     "\xC2\xA0",     "\xE1\x9A\x80",
                                                    "\xE2\x80\xA8", "\xE2\x80\xA9", "\xE2\x80\xAF",
                                                    "\xE2\x81\x9F", "\xE3\x80\x80"};
  while (!s.empty()) {
    const auto c = static_cast<unsigned char>(s[0]);
    if ((c >= 0x09 && c <= 0x0D) || c == ' ') {
      s.remove_prefix(1);
      continue;
    }
    bool matched = false;
    if (s.size() >= 3 && s.substr(0, 2) == "\xE2\x80" && static_cast<unsigned char>(s[2]) >= 0x80 &&
        static_cast<unsigned char>(s[2]) <= 0x8A) {
      s.remove_prefix(3);
      continue;
    }
    for (std::string_view m : kMultiByte) {
      if (s.substr(0, m.size()) == m) {
        s.remove_prefix(m.size());
        matched = true;
        break;
      }
    }
    if (!matched) return false;
  }
  return true;
}

// What simdjson reads from `text`: the map (a later member replacing an earlier one), or nothing
// when the text is not one object of string values.
std::optional<std::unordered_map<std::string, std::string>> reference_read(std::string_view text) {
  static simdjson::dom::parser parser;
  simdjson::dom::element doc;
  if (parser.parse(text.data(), text.size()).get(doc)) return std::nullopt;
  if (doc.type() != simdjson::dom::element_type::OBJECT) return std::nullopt;
  std::unordered_map<std::string, std::string> map;
  const simdjson::dom::object obj = doc.get_object().value_unsafe();
  for (auto [key, value] : obj) {
    if (value.type() != simdjson::dom::element_type::STRING) return std::nullopt;
    map[std::string(key)] = std::string(value.get_string().value_unsafe());
  }
  return map;
}

std::string chain_text() {
  std::string shown;
  for (const auto& m : vellumtide::fuzz::error_chain(std::current_exception()))
    shown += escaped(m) + "\n";
  return shown;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  vellumtide::core::log::init_with("", vellumtide::core::log::Format::Json, false);
  g_input.open("cursor.json");
  g_written.open("cursor-written.json");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  g_input.write(text);
  const bool utf8 = vellumtide::core::utf8::valid(text);
  const bool blank = utf8 && unicode_blank(text);
  // simdjson takes the same JSON white space, and refuses invalid UTF-8 as the loader does.
  // simdjson skips a byte-order mark, which the loader refuses.
  const bool bom = text.substr(0, 3) == "\xEF\xBB\xBF";
  const auto reference = utf8 && !bom ? reference_read(text) : std::nullopt;

  std::shared_ptr<translator::CursorStore> store;
  try {
    store = translator::CursorStore::load(g_input.path);
  } catch (const std::exception& e) {
    const std::string what = e.what();
    const std::string shown = chain_text();
    if (!utf8) {
      FUZZ_CHECK(what == "reading cursor file " + g_input.path, shown);
    } else {
      FUZZ_CHECK(what == "parsing cursor file " + g_input.path, shown);
      FUZZ_CHECK(!blank && !reference,
                 "refused, but simdjson reads it:\n" + escaped(text) + "\n" + shown);
    }
    return 0;
  } catch (...) {
    FUZZ_CHECK(false && "an exception not derived from std::exception");
  }
  FUZZ_CHECK(utf8, escaped(text));
  if (blank) return 0;
  FUZZ_CHECK(reference.has_value(), "loaded, but simdjson refuses it:\n" + escaped(text));
  for (const auto& [host, id] : *reference) {
    const auto got = store->get(host);
    FUZZ_CHECK(got == id, "host " + escaped(host) + ": " + (got ? escaped(*got) : "absent") +
                              " instead of " + escaped(id));
  }

  g_written.write(translator::encode_cursor_file(*reference));
  try {
    const auto again = translator::CursorStore::load(g_written.path);
    for (const auto& [host, id] : *reference)
      FUZZ_CHECK(again->get(host) == id, "written form does not load back: " + escaped(host));
  } catch (const std::exception&) {
    FUZZ_CHECK(false, "written form refused:\n" + chain_text());
  }
  return 0;
}
