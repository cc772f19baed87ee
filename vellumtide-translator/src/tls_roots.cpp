#include "tls_roots.hpp"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <mutex>
#include <optional>
#include <set>
#include <string_view>
#include <system_error>
#include <unordered_set>
#include <utility>

#include "vellumtide/core/io_error.hpp"

namespace vellumtide::translator {

namespace {

namespace fs = std::filesystem;
namespace ssl = boost::asio::ssl;

constexpr const char* kSystemBundle = "/etc/ssl/certs/ca-certificates.crt";
constexpr const char* kSystemDir = "/etc/ssl/certs";

// One file that the roots are read from, as stat saw it (symbolic links followed), or why it
// cannot be read. A directory that cannot be listed is an entry too, with its error.
struct SourceFile {
  std::string path;
  std::string error;
  int err = 0;  // the errno behind `error`, where there is one
  dev_t dev = 0;
  ino_t ino = 0;
  off_t size = 0;
  std::int64_t mtime_ns = 0;
  std::int64_t ctime_ns = 0;
  bool operator==(const SourceFile&) const = default;
};

// Everything a reading of the roots depends on. Two equal values read the same certificates.
struct Sources {
  std::optional<std::string> env_file, env_dir;
  std::vector<SourceFile> files;  // in reading order
  // Some file changed within the file system's clock tick before the look: a later change in the
  // same tick would leave its times as they are, so this look cannot vouch for the next one.
  bool racy = false;
  bool operator==(const Sources& o) const {
    return env_file == o.env_file && env_dir == o.env_dir && files == o.files;
  }
};

std::int64_t ns(const struct timespec& t) {
  return static_cast<std::int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec;
}

SourceFile from_stat(std::string path, const struct stat& st) {
  SourceFile f;
  f.path = std::move(path);
  f.dev = st.st_dev;
  f.ino = st.st_ino;
  f.size = st.st_size;
  f.mtime_ns = ns(st.st_mtim);
  f.ctime_ns = ns(st.st_ctim);
  return f;
}

// The regular files of `dir` (symbolic links followed), sorted by name.
void list_directory(const std::string& dir, std::vector<SourceFile>& out) {
  std::error_code ec;
  std::vector<std::string> entries;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
    entries.push_back(it->path().string());
  if (ec) {
    SourceFile f;
    f.path = dir;
    f.error = "could not read directory " + dir + ": " + core::io_error_text(ec);
    if (ec.category() == std::system_category() || ec.category() == std::generic_category())
      f.err = ec.value();
    out.push_back(std::move(f));
    return;
  }
  std::sort(entries.begin(), entries.end());
  for (auto& e : entries) {
    struct stat st {};
    if (::stat(e.c_str(), &st) == 0 && S_ISREG(st.st_mode))
      out.push_back(from_stat(std::move(e), st));
  }
}

// The bundle SSL_CERT_FILE and the directories of SSL_CERT_DIR when either is set, else the
// system bundle and directory, where missing paths are simply absent.
Sources examine() {
  Sources s;
  struct timespec now {};
  ::clock_gettime(CLOCK_REALTIME_COARSE, &now);
  const char* env_file = std::getenv("SSL_CERT_FILE");
  const char* env_dir = std::getenv("SSL_CERT_DIR");
  if (env_file) s.env_file = env_file;
  if (env_dir) s.env_dir = env_dir;
  if (env_file || env_dir) {
    if (env_file && *env_file) {
      struct stat st {};
      if (::stat(env_file, &st) == 0) {
        s.files.push_back(from_stat(env_file, st));
      } else {
        const int err = errno;
        SourceFile f;
        f.path = env_file;
        f.error = "could not read " + f.path + ": " + core::os_error_text(err);
        f.err = err;
        s.files.push_back(std::move(f));
      }
    }
    std::string_view rest = env_dir ? env_dir : "";
    while (!rest.empty()) {
      auto colon = rest.find(':');
      auto part = rest.substr(0, colon);
      if (!part.empty()) list_directory(std::string(part), s.files);
      rest = colon == std::string_view::npos ? std::string_view{} : rest.substr(colon + 1);
    }
  } else {
    struct stat st {};
    if (::stat(kSystemBundle, &st) == 0) s.files.push_back(from_stat(kSystemBundle, st));
    std::error_code ec;
    if (fs::is_directory(kSystemDir, ec)) list_directory(kSystemDir, s.files);
  }
  const std::int64_t tick = ns(now);
  for (const auto& f : s.files)
    if (f.error.empty() && (f.mtime_ns >= tick || f.ctime_ns >= tick)) s.racy = true;
  return s;
}

// Reads the whole file; on failure sets `error` and returns its errno.
int read_file(const std::string& path, std::string& out, std::string& error) {
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) {
    const int err = errno;
    error = "could not read " + path + ": " + core::os_error_text(err);
    return err;
  }
  out.clear();
  char buf[65536];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
  bool failed = std::ferror(f) != 0;
  int err = errno;
  std::fclose(f);
  if (!failed) return 0;
  error = "could not read " + path + ": " + core::os_error_text(err);
  return err != 0 ? err : EIO;
}

// Out of descriptors: the source is fine, the process is not.
bool is_descriptor_shortage(int err) { return err == EMFILE || err == ENFILE; }

// Adds every certificate of the PEM text to `store`, each distinct block once (the system bundle
// and the system directory hold the same certificates, and parsing is most of the cost); blocks
// that are not certificates or do not parse are skipped.
int add_pem_certificates(X509_STORE* store, std::string_view text,
                         std::unordered_set<std::string>& seen) {
  static constexpr std::string_view kBegin = "-----BEGIN ", kEnd = "-----END ";
  int added = 0;
  std::size_t pos = 0;
  while ((pos = text.find(kBegin, pos)) != std::string_view::npos) {
    std::size_t end = text.find(kEnd, pos + kBegin.size());
    if (end == std::string_view::npos) break;
    std::size_t close = text.find("-----", end + kEnd.size());
    if (close == std::string_view::npos) break;
    std::string_view block = text.substr(pos, close + 5 - pos);
    pos = close + 5;
    if (!seen.emplace(block).second) continue;
    BIO* bio = BIO_new_mem_buf(block.data(), static_cast<int>(block.size()));
    if (!bio) continue;
    if (X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
      if (X509_STORE_add_cert(store, cert) == 1) ++added;
      X509_free(cert);
    }
    BIO_free(bio);
  }
  ERR_clear_error();
  return added;
}

std::shared_ptr<const UpstreamTls> load(const Sources& sources) {
  auto tls = std::make_shared<UpstreamTls>();
  auto context = std::make_shared<ssl::context>(ssl::context::tls_client);
  X509_STORE* store = SSL_CTX_get_cert_store(context->native_handle());
  // A directory such as /etc/ssl/certs links each certificate under several names and holds the
  // bundle too: read each file once.
  std::set<std::pair<dev_t, ino_t>> read;
  std::unordered_set<std::string> blocks;
  std::string text, error;
  auto note_shortage = [&tls](int err) {
    if (is_descriptor_shortage(err) && tls->descriptor_error == 0) tls->descriptor_error = err;
  };
  for (const auto& f : sources.files) {
    if (!f.error.empty()) {
      tls->errors.push_back(f.error);
      note_shortage(f.err);
      continue;
    }
    if (!read.emplace(f.dev, f.ino).second) continue;
    if (const int err = read_file(f.path, text, error); err == 0) {
      tls->root_count += add_pem_certificates(store, text, blocks);
    } else {
      tls->errors.push_back(error);
      note_shortage(err);
    }
  }
  if (tls->root_count > 0) {
    SSL_CTX* native = context->native_handle();
    SSL_CTX_set_min_proto_version(native, TLS1_2_VERSION);
    SSL_CTX_set_mode(native, SSL_MODE_RELEASE_BUFFERS);
    context->set_verify_mode(ssl::verify_peer);
    tls->context = std::move(context);
  }
  return tls;
}

struct Cache {
  std::mutex mutex;
  Sources sources;
  std::shared_ptr<const UpstreamTls> tls;  // null until the first reading, or after a racy one
};

}  // namespace

std::shared_ptr<const UpstreamTls> upstream_tls() {
  static Cache cache;
  Sources sources = examine();
  {
    std::lock_guard lock(cache.mutex);
    if (cache.tls && cache.sources == sources) return cache.tls;
  }
  // Parsed without the lock: connections that find the same change at once may each parse it,
  // and the last one stays.
  auto tls = load(sources);
  std::lock_guard lock(cache.mutex);
  // A reading cut short by a lack of descriptors says nothing about the sources: read again next
  // time instead of keeping it.
  cache.tls = sources.racy || tls->descriptor_error != 0 ? nullptr : tls;
  cache.sources = std::move(sources);
  return tls;
}

}  // namespace vellumtide::translator
