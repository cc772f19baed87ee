#include "atomic_file.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace vellumtide::translator {
namespace {

// The parent rule decides which cursor paths can be flushed at all and which directory a failed
// flush names, so it is pinned here case by case.
TEST(AtomicFile, ParentDirectoryDropsTheLastComponent) {
  struct Case {
    const char* path;
    std::optional<std::string> parent;
  };
  const Case cases[] = {
      {"", std::nullopt},
      {"/", std::nullopt},
      {"//", std::nullopt},
      {"c.json", ""},
      {".", ""},
      {"./", ""},
      {"./c.json", "."},
      {"/c.json", "/"},
      {"/a/b/c.json", "/a/b"},
      {"a/b/c.json", "a/b"},
      {"a//b//c.json", "a//b"},
      {"a/./c.json", "a"},
      {"a/", ""},
      {"a/.", ""},
      {"/a/b/", "/a"},
      {"../c.json", ".."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(parent_directory(c.path), c.parent);
  }
}

}  // namespace
}  // namespace vellumtide::translator
