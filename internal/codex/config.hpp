// The Codex configuration files on disk: writing config.toml and auth.json,
// checking both, and the state that status reports. The text work lives in
// config_text.hpp and auth_json.hpp.
#pragma once

#include <string>

#include "internal/codex/error.hpp"
#include "internal/codex/toml_check.hpp"
#include "internal/codex/types.hpp"

namespace codex {

/// Writes config.toml and then auth.json for `desired`; says whether the old
/// config.toml's settings were carried over.
Result<ConfigWriteOutcome> WriteConfiguration(const CodexPaths& paths, const DesiredConfig& desired);

/// What WriteConfiguration would do to the config.toml there now, found
/// before anything is asked: whether, in either mode, it would replace a file
/// that holds settings with the minimal text, and what a TOML reader makes of
/// that file.
struct PlannedReplacement {
    bool Replaces = false;
    /// The one mode that would replace it, when the other keeps the settings.
    ConfigMode OnlyIn = ModeNone;
    /// Invalid (with the fault), Unchecked (too large or too complex to
    /// judge), or Valid for a file whose settings no merge keeps.
    TomlReading Reading;
    /// For Invalid: the line where the reader stopped, without its line end,
    /// a long one cut around the fault's column.
    std::string FaultLine;
};
Result<PlannedReplacement> PlanConfigReplacement(const CodexPaths& paths);

/// Whether WriteConfiguration could put its files into place, found
/// read-only: the Codex directory exists or can be made, and takes new entries.
Status CheckWritePossible(const CodexPaths& paths);

/// Examines both files on disk; every failure becomes a problem message.
ValidationResult ValidateConfiguration(const CodexPaths& paths);

/// Sums up the state of both files for the status report.
StatusSnapshot GetStatusSnapshot(const CodexPaths& paths);

}  // namespace codex
