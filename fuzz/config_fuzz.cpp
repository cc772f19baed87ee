// The configuration loader on arbitrary file content: read, ${NAME} expansion, TOML parsing and
// filling the records. Checks: no memory or UB fault; a failure is a std::exception whose chain is
// "loading config from {path}" above "reading {path}" (invalid UTF-8 only) or "parsing TOML",
// above the reader's message; text without "${" expands to itself.
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <string>
#include <string_view>
#include <vector>

#include "config.hpp"
#include "fuzz_check.hpp"
#include "vellumtide/core/log.hpp"
#include "vellumtide/core/utf8.hpp"

namespace {

namespace translator = vellumtide::translator;
namespace log = vellumtide::core::log;
namespace utf8 = vellumtide::core::utf8;
using vellumtide::fuzz::escaped;

int g_fd = -1;
std::string g_path;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // An empty filter enables nothing: the unresolved-variable warnings stay out of the output.
  log::init_with("", log::Format::Json, false);
  setenv("VT_HOST", "social.example", 1);
  setenv("VT_QUOTE", "a\"b\nc = 1", 1);
  setenv("VT_BAD", "\xFF\xFE", 1);
  g_fd = memfd_create("config.toml", MFD_CLOEXEC);
  if (g_fd < 0) std::abort();
  g_path = "/proc/self/fd/" + std::to_string(g_fd);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (ftruncate(g_fd, 0) != 0 || pwrite(g_fd, data, size, 0) != static_cast<ssize_t>(size))
    std::abort();

  if (text.find("${") == std::string_view::npos)
    FUZZ_CHECK(translator::expand_env_vars(text) == text, escaped(text));

  try {
    const translator::Config config = translator::load_config(g_path);
    FUZZ_CHECK(utf8::valid(text), escaped(text));
    for (const auto& instance : config.translator.instances)
      FUZZ_CHECK(utf8::valid(instance.host), escaped(instance.host));
  } catch (const std::exception&) {
    const std::vector<std::string> chain = vellumtide::fuzz::error_chain(std::current_exception());
    std::string shown;
    for (const auto& m : chain) shown += escaped(m) + "\n";
    FUZZ_CHECK(chain.size() >= 3, shown);
    FUZZ_CHECK(chain[0] == "loading config from " + g_path, shown);
    if (utf8::valid(text)) {
      FUZZ_CHECK(chain[1] == "parsing TOML", shown);
      FUZZ_CHECK(!chain[2].empty(), shown);
    } else {
      FUZZ_CHECK(chain[1] == "reading " + g_path, shown);
      FUZZ_CHECK(chain[2] == "stream did not contain valid UTF-8", shown);
    }
  } catch (...) {
    FUZZ_CHECK(false && "an exception not derived from std::exception");
  }
  return 0;
}
