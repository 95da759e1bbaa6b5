// The Codex configuration files: the lines the tool owns in config.toml, the
// line-wise merge into a user's config.toml, auth.json, and writing and
// checking both files.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/codex/fsys.hpp"
#include "internal/codex/types.hpp"

namespace codex {

// --- The managed lines of config.toml ---------------------------------------

/// The managed line number `n` (1 to 8), without line feed:
/// L1 `openai_base_url = "<TargetBaseURL>"`, L2 `model_provider = "openai_http"`,
/// L3 `[model_providers.openai_http]`, L4 to L8 the keys of that table.
const std::string& managedLine(int n);

/// L1 for "simple", L2 for every other mode.
std::string buildRootBlock(std::string_view mode);

/// L3 to L8 joined with "\n", without a final line feed.
std::string buildProviderSection();

/// The smallest complete config.toml for `mode`, ending with one "\n".
std::string buildMinimalConfig(std::string_view mode);

/// Whether some line of `content`, trimmed, equals `line` byte for byte.
bool hasLine(std::string_view content, std::string_view line);

/// The mode `content` carries and its problems: either a mode and no
/// problem, or the empty mode and exactly one problem.
struct ModeDetection {
    ConfigMode Mode;
    std::vector<std::string> Problems;
};
ModeDetection detectMode(std::string_view content);

// --- Merging into an existing config.toml ------------------------------------

/// Whether `content` may be merged: it splits into statements (blank lines,
/// comments, headers and keys with values that end), a byte-order mark aside.
bool looksManageableConfig(std::string_view content);

/// Whether `content` may be merged line by line, each line on its own: every
/// line is blank, a comment, a header line ("[" to "]"), or holds "=" and
/// either both or neither of "[" and "]". The merge falls back to lines for a
/// text that does not split into statements but passes this test.
bool looksLineManageable(std::string_view content);

/// Whether a trimmed root-area line is one of the tool's root keys: it begins
/// with "openai_base_url" or "model_provider".
bool isManagedRootLine(std::string_view trimmed);

/// The user's text without old managed root statements and managed tables,
/// plus the root block and, in provider mode, the provider section. Works on
/// statements: a value over several lines goes, or stays, whole. A leading
/// byte-order mark stays at the start. Never empty; ends with exactly one "\n".
std::string applyManagedConfig(std::string_view existing, std::string_view mode);

/// The same merge with every line taken on its own.
std::string applyManagedConfigByLines(std::string_view existing, std::string_view mode);

// --- auth.json ----------------------------------------------------------------

/// The auth.json text for an API-key login with `config.APIKey`.
Result<std::string> buildAuthJSON(const DesiredConfig& config);

/// The problems of the auth.json at `path`; empty when it passes. Parse
/// errors describe the fault and its position only, never the file's bytes.
std::vector<std::string> validateAuth(const std::string& path);

// --- Files on disk --------------------------------------------------------------

/// The whole file, or "" when it does not exist.
Result<std::string> readOptionalFile(const std::string& path);

/// Replaces the file at `path` with `data` in one step, through a temporary
/// ".codex-qelvix-<n>" file in the same directory whose bytes reach stable
/// storage before the rename does. The directory entry is flushed after the
/// rename as `entry` says: Durable leaves the new file on stable storage.
/// Missing parent directories are made with 0755; the new file has 0600.
Status atomicWrite(const std::string& path, std::string_view data, fsys::Flush entry = fsys::Flush::Durable);

/// Puts the bytes that `fill` writes into the temporary file (given by its
/// descriptor and path) where atomicWrite puts `data`; for content streamed
/// from another file rather than held in memory. An error from `fill` ends
/// the write with the file at `path` unchanged and the temporary file gone.
using TempFileFiller = std::function<Status(int fd, const std::string& tempPath)>;
Status atomicWriteFrom(const std::string& path, const TempFileFiller& fill, fsys::Flush entry = fsys::Flush::Durable);

/// Whether `text` carries exactly one recognised mode and no problem.
bool looksManagedConfigValid(std::string_view text);

/// The config.toml text written for `mode` over the old text, and what
/// became of the old text's settings. The merge is written when the old text
/// splits into statements, the merged text carries one mode, reads as TOML,
/// holds every setting of the minimal text and, where the old text read as
/// TOML, every value of the old text outside the tool's own settings; a text
/// too large or too costly to read is judged by mode detection alone. The
/// minimal text is written otherwise.
struct ComposedConfig {
    std::string Text;
    ConfigWriteOutcome Outcome;
};
ComposedConfig composeConfigText(std::string_view old, std::string_view mode);

/// The text of composeConfigText alone.
std::string newConfigText(std::string_view old, std::string_view mode);

/// Writes config.toml and then auth.json for `desired`; says whether the old
/// config.toml's settings were carried over.
Result<ConfigWriteOutcome> WriteConfiguration(const CodexPaths& paths, const DesiredConfig& desired);

/// Examines both files on disk; every failure becomes a problem message.
ValidationResult ValidateConfiguration(const CodexPaths& paths);

/// Sums up the state of both files for the status report.
StatusSnapshot GetStatusSnapshot(const CodexPaths& paths);

/// "provider" and "simple" map to their states, anything else to "broken".
StatusState StateFromMode(std::string_view mode);

}  // namespace codex
