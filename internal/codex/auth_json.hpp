// auth.json: the text the tool writes, and the check of the file on disk.
#pragma once

#include <string>
#include <vector>

#include "internal/codex/error.hpp"
#include "internal/codex/types.hpp"

namespace codex {

/// The auth.json text for an API-key login with `config.APIKey`.
Result<std::string> buildAuthJSON(const DesiredConfig& config);

/// The problems of the auth.json at `path`; empty when it passes. Parse
/// errors describe the fault and its position only, never the file's bytes.
std::vector<std::string> validateAuth(const std::string& path);

}  // namespace codex
