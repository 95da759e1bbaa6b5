// The lexical cleaning of a path, which the path helpers' own tests reach.
#pragma once

#include <string>
#include <string_view>

namespace codex {

/// Cleans a path lexically: runs of "/" become one, "." elements go, ".."
/// removes the element before it (and is dropped at the start of an absolute
/// path), a trailing "/" goes, and an empty result becomes ".". No file-system
/// access is made.
std::string cleanPath(std::string_view path);

}  // namespace codex
