// The file operations of the configuration files that only the tests reach
// directly: reading a file that may be missing, and replacing one in a step.
#pragma once

#include <string>
#include <string_view>

#include "internal/codex/error.hpp"
#include "internal/codex/fsys.hpp"

namespace codex {

/// The whole file, or "" when it does not exist.
Result<std::string> readOptionalFile(const std::string& path);

/// Replaces the file at `path` with `data` in one step, through a temporary
/// file in the same directory (fsys::replaceFileFrom).
Status atomicWrite(const std::string& path, std::string_view data, fsys::Flush entry = fsys::Flush::Durable);

}  // namespace codex
