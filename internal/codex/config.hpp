// The Codex configuration files on disk: writing config.toml and auth.json,
// checking both, and the state that status reports. The text work lives in
// config_text.hpp and auth_json.hpp.
#pragma once

#include "internal/codex/error.hpp"
#include "internal/codex/types.hpp"

namespace codex {

/// Writes config.toml and then auth.json for `desired`; says whether the old
/// config.toml's settings were carried over.
Result<ConfigWriteOutcome> WriteConfiguration(const CodexPaths& paths, const DesiredConfig& desired);

/// Whether WriteConfiguration could put its files into place, found
/// read-only: the Codex directory exists or can be made, and takes new entries.
Status CheckWritePossible(const CodexPaths& paths);

/// Examines both files on disk; every failure becomes a problem message.
ValidationResult ValidateConfiguration(const CodexPaths& paths);

/// Sums up the state of both files for the status report.
StatusSnapshot GetStatusSnapshot(const CodexPaths& paths);

}  // namespace codex
