// Environment variables that a test changes, put back as they were when it ends.
#pragma once

#include <cstdlib>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace vt_test {

// Records the named variables at construction; the destructor sets each back to its value, or
// unsets it when it was not set.
class SavedEnv {
 public:
  explicit SavedEnv(std::span<const char* const> names) {
    for (const char* name : names) {
      const char* value = std::getenv(name);
      saved_.emplace_back(name, value ? std::optional<std::string>(value) : std::nullopt);
    }
  }
  SavedEnv(std::initializer_list<const char*> names)
      : SavedEnv(std::span<const char* const>(names.begin(), names.size())) {}
  SavedEnv(const SavedEnv&) = delete;
  SavedEnv& operator=(const SavedEnv&) = delete;
  ~SavedEnv() {
    for (const auto& [name, value] : saved_) {
      if (value)
        ::setenv(name.c_str(), value->c_str(), 1);
      else
        ::unsetenv(name.c_str());
    }
  }

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

}  // namespace vt_test
