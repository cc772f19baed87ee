// The built-in HTTPS roots: Debian's Mozilla list at build time (plus VELLUMTIDE_EXTRA_ROOTS in a
// test build), as concatenated PEM text. The HTTPS client trusts these and nothing else.
#pragma once

#include <string_view>

namespace vellumtide::translator {
extern const std::string_view kBuiltinRootsPem;
extern const int kBuiltinRootsFileCount;
}  // namespace vellumtide::translator
