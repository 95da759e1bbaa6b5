// Lexical path helpers: no file-system access.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

namespace codex {

/// Joins path elements with "/" and cleans the result; empty elements are
/// skipped, and joining nothing but empty elements gives "".
std::string JoinPath(std::initializer_list<std::string_view> elements);

/// The lexical parent directory of `path`: everything up to and including the
/// last "/", cleaned; "." for a path without "/".
std::string ParentDir(std::string_view path);

/// The elements of `text` between `separator`s, in order, empty ones included.
std::vector<std::string_view> SplitElements(std::string_view text, char separator);

}  // namespace codex
