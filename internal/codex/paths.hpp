// Lexical path helpers: no file-system access.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

namespace codex {

/// Cleans a path lexically: runs of "/" become one, "." elements go, ".."
/// removes the element before it (and is dropped at the start of an absolute
/// path), a trailing "/" goes, and an empty result becomes ".". No file-system
/// access is made.
std::string cleanPath(std::string_view path);

/// Joins path elements with "/" and cleans the result; empty elements are
/// skipped, and joining nothing but empty elements gives "".
std::string JoinPath(std::initializer_list<std::string_view> elements);

/// The lexical parent directory of `path`: everything up to and including the
/// last "/", cleaned; "." for a path without "/".
std::string ParentDir(std::string_view path);

/// The elements of `text` between `separator`s, in order, empty ones included.
std::vector<std::string_view> SplitElements(std::string_view text, char separator);

}  // namespace codex
