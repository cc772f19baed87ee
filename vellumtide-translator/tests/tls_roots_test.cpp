// The shared roots of the upstream connections: parsed again exactly when what they are read from
// changed, reused otherwise.
#include "tls_roots.hpp"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <thread>

#include "support/saved_env.hpp"
#include "wss_test_server.hpp"

namespace vellumtide::translator {
namespace {

namespace fs = std::filesystem;
using vt_test::TestCerts;

// Reads the whole file into a string, for copying the test certificates into bundles.
std::string read(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Truncates and writes. The temporary stream closes at the end of the statement, so the file is
// complete before the next step.
void write(const fs::path& path, const std::string& text) { std::ofstream(path) << text; }

// Waits until the file system's clock has moved past now, so that the files just written can no
// longer change without their times changing too.
void settle() {
  // Takes a precise reading first, then polls the coarse realtime clock every millisecond, up to
  // 1000 times, until it passes that reading. It returns silently even if the coarse clock never
  // did.
  timespec fine{}, coarse{};
  clock_gettime(CLOCK_REALTIME, &fine);
  for (int i = 0; i < 1000; ++i) {
    clock_gettime(CLOCK_REALTIME_COARSE, &coarse);
    if (coarse.tv_sec > fine.tv_sec ||
        (coarse.tv_sec == fine.tv_sec && coarse.tv_nsec > fine.tv_nsec))
      return;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

class TlsRoots : public ::testing::Test {
 protected:
  void SetUp() override {
    // Each test gets a fresh directory with an empty "more" subdirectory; the directory is removed
    // first in case an earlier run left it behind.
    dir_ = fs::path(TestCerts::get().dir) / "tls-roots";
    fs::remove_all(dir_);
    fs::create_directories(dir_ / "more");
  }

  void TearDown() override { fs::remove_all(dir_); }

  fs::path dir_;
  vt_test::SavedEnv env_{"SSL_CERT_FILE", "SSL_CERT_DIR"};
};

TEST_F(TlsRoots, ParsesAgainOnlyWhenTheSourcesChanged) {
  const std::string ca = read(TestCerts::get().ca);
  const std::string other = read(TestCerts::get().self_cert);
  const fs::path bundle = dir_ / "bundle.pem";
  // The leading comment line lets a later step write the same number of bytes with "# b" in place
  // of "# a".
  write(bundle, "# a\n" + ca);
  setenv("SSL_CERT_FILE", bundle.c_str(), 1);
  // Set empty so that only the bundle contributes; the first reading finds one root.
  setenv("SSL_CERT_DIR", "", 1);
  settle();
  auto last = upstream_tls();
  ASSERT_TRUE(last->context);
  EXPECT_EQ(last->root_count, 1);
  EXPECT_TRUE(last->errors.empty());

  struct Step {
    const char* name;
    std::function<void()> change;  // null: nothing changes
    int roots;
  };
  // After a change, a step must produce a new object; after no change, it must return the same
  // shared pointer. The roots field is the number of certificates expected.
  const Step steps[] = {
      {"unchanged", nullptr, 1},
      {"certificate appended in place", [&] { std::ofstream(bundle, std::ios::app) << other; }, 2},
      {"unchanged again", nullptr, 2},
      {"same size rewritten, modification time put back",
       [&] {
         // The rewrite keeps the length and puts back the old modification time, so only the
         // content and the change time differ from before.
         struct stat st {};
         ::stat(bundle.c_str(), &st);
         write(bundle, "# b\n" + ca + other);
         // utimensat takes the access time first and the modification time second.
         const timespec times[2] = {st.st_atim, st.st_mtim};
         ::utimensat(AT_FDCWD, bundle.c_str(), times, 0);
       },
       2},
      {"replaced by a rename",
       [&] {
         // The rename puts a new file, holding the CA alone, at the same path, so the appended
         // certificate is gone and one root remains.
         write(dir_ / "new.pem", ca);
         fs::rename(dir_ / "new.pem", bundle);
       },
       1},
      {"a directory named", [&] { setenv("SSL_CERT_DIR", (dir_ / "more").c_str(), 1); }, 1},
      {"a certificate added to the directory", [&] { write(dir_ / "more" / "other.pem", other); },
       2},
      {"a file that holds no certificate added", [&] { write(dir_ / "more" / "x.txt", "junk"); },
       2},
      {"unchanged with a directory", nullptr, 2},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    if (step.change) step.change();
    // Waiting after each step makes the next change land at a later file time than the reading
    // that follows this one.
    settle();
    auto now = upstream_tls();
    // A change must force a new reading even when it adds no root, as with the junk file; no
    // change must return the identical pointer.
    if (step.change)
      EXPECT_NE(now, last) << "not parsed again";
    else
      EXPECT_EQ(now, last) << "parsed again";
    EXPECT_EQ(now->root_count, step.roots);
    EXPECT_TRUE(now->context);
    last = now;
  }
}

TEST_F(TlsRoots, FailuresAreKeptWithTheReadingTheyBelongTo) {
  // Two sources fail: the missing bundle, and the first of two colon-separated directories. The
  // existing "more" directory adds no error.
  setenv("SSL_CERT_FILE", (dir_ / "missing.pem").c_str(), 1);
  setenv("SSL_CERT_DIR", ("/nonexistent-dir:" + (dir_ / "more").string()).c_str(), 1);
  auto first = upstream_tls();
  EXPECT_FALSE(first->context);
  EXPECT_EQ(first->root_count, 0);
  EXPECT_EQ(
      first->errors,
      (std::vector<std::string>{
          "could not read " + (dir_ / "missing.pem").string() +
              ": No such file or directory (os error 2)",
          "could not read directory /nonexistent-dir: No such file or directory (os error 2)"}));
  // A failed reading is kept as well: unchanged sources give back the same object.
  EXPECT_EQ(upstream_tls(), first);

  // The missing bundle appears: the directory error stays beside the loaded roots.
  fs::copy_file(TestCerts::get().ca, dir_ / "missing.pem");
  settle();
  // The new reading loads the bundle's root but still carries the directory error that has not
  // gone away.
  auto found = upstream_tls();
  EXPECT_TRUE(found->context);
  EXPECT_EQ(found->root_count, 1);
  ASSERT_EQ(found->errors.size(), 1u);
  EXPECT_EQ(found->errors[0],
            "could not read directory /nonexistent-dir: No such file or directory (os error 2)");
}

TEST_F(TlsRoots, ReadingCutShortByADescriptorShortageSaysSoAndIsNotKept) {
  setenv("SSL_CERT_FILE", TestCerts::get().ca.c_str(), 1);
  setenv("SSL_CERT_DIR", "", 1);
  std::shared_ptr<const UpstreamTls> starved;
  {
    // Every descriptor below a lowered limit is in use, so the bundle cannot be opened.
    rlimit saved{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
    // dup returns the lowest free descriptor. Setting the soft limit to that number leaves every
    // allowed descriptor in use once it is closed, so opening the bundle fails with EMFILE.
    const int lowest_free = ::dup(0);
    ASSERT_GE(lowest_free, 0);
    ::close(lowest_free);
    const rlimit brim{static_cast<rlim_t>(lowest_free), saved.rlim_max};
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &brim), 0);
    starved = upstream_tls();
    ::setrlimit(RLIMIT_NOFILE, &saved);
  }
  EXPECT_FALSE(starved->context);
  EXPECT_EQ(starved->descriptor_error, EMFILE);
  EXPECT_EQ(starved->errors, (std::vector<std::string>{"could not read " + TestCerts::get().ca +
                                                       ": Too many open files (os error 24)"}));
  // With descriptors back, the same sources are read again and give their roots.
  auto recovered = upstream_tls();
  // A reading cut short by the shortage is not reused, even though its sources did not change.
  EXPECT_NE(recovered, starved);
  EXPECT_TRUE(recovered->context);
  EXPECT_EQ(recovered->root_count, 1);
  // Zero marks a reading that had no descriptor shortage.
  EXPECT_EQ(recovered->descriptor_error, 0);
}

}  // namespace
}  // namespace vellumtide::translator
