// The strict reader of the cursor file's text: exactly one JSON object whose member values are
// all strings, with only JSON white space (space, tab, LF, CR) before and after it.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vellumtide::translator {

// The members of the object in `text`, in the order written (duplicates kept; names and values
// unescaped). Throws std::runtime_error naming what is wrong and where the reader stopped, as in
// "invalid type: integer `1`, expected a string at line 1 column 7" (line and column 1-based, the
// column in bytes). A top-level value that is no object is reported as expected "struct
// CursorMap".
std::vector<std::pair<std::string, std::string>> read_cursor_map(std::string_view text);

}  // namespace vellumtide::translator
