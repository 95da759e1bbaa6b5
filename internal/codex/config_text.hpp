// The text work on config.toml: the lines the tool owns, the mode a text
// carries, and the merge into a user's file, statement by statement. No file
// access.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "internal/codex/toml_check.hpp"
#include "internal/codex/types.hpp"

namespace codex {

// --- The managed lines of config.toml ---------------------------------------

/// The managed line number `n` (1 to 8), without line feed:
/// L1 `openai_base_url = "<TargetBaseURL>"`, L2 `model_provider = "openai_http"`,
/// L3 `[model_providers.openai_http]`, L4 to L8 the keys of that table.
const std::string& managedLine(int n);

/// L1 for simple mode, L2 for every other mode.
std::string buildRootBlock(ConfigMode mode);

/// L3 to L8 joined with "\n", without a final line feed.
std::string buildProviderSection();

/// The smallest complete config.toml for `mode`, ending with one "\n".
std::string buildMinimalConfig(ConfigMode mode);

/// Whether some line of `content`, trimmed, equals `line` byte for byte.
bool hasLine(std::string_view content, std::string_view line);

/// The mode `content` carries and its problems: either a mode and no
/// problem, or no mode (None) and exactly one problem. Only the tool's lines
/// at their places count: L1 and L2 as keys of the root table, L3 as the
/// header of the tool's table and L4 to L8 as keys in it; a line inside a
/// string or another table is not one of them.
struct ModeDetection {
    ConfigMode Mode = ModeNone;
    std::vector<std::string> Problems;
};
ModeDetection detectMode(std::string_view content);

/// The settings of a text that decide whether Codex uses the relay and the key.
struct ConfigSettings {
    ModeDetection Detection;
    /// Root settings that keep Codex off the API key, by name, in text order:
    /// forced_login_method other than "api", cli_auth_credentials_store
    /// other than "file".
    std::vector<std::string> KeyBlocking;
    /// A root `profile`, which Codex refuses or lets override the provider.
    bool LegacyProfile = false;
};
ConfigSettings readConfigSettings(std::string_view content);

/// The tool's own settings in config.toml: the root keys model_provider and
/// openai_base_url, the table model_providers.openai_http with everything
/// under it, and the root forced_login_method and
/// cli_auth_credentials_store unless they hold "api" and "file". A statement
/// on one of these paths, in any spelling, is removed by the merge in both
/// modes; nothing else is.
const std::vector<ToolKeyPath>& toolKeyPaths();

// --- Merging into an existing config.toml ------------------------------------

/// Whether `content` may be merged: it splits into statements (blank lines,
/// comments, headers and keys with values that end), a byte-order mark aside.
bool looksManageableConfig(std::string_view content);

/// Whether `content` may be merged line by line, each line on its own: every
/// line is blank, a comment, a header line ("[" to "]"), or holds "=" and
/// either both or neither of "[" and "]". The merge falls back to lines for a
/// text that does not split into statements but passes this test.
bool looksLineManageable(std::string_view content);

/// The user's text without the tool's settings, plus the root block and, in
/// provider mode, the provider section at the end. Works on statements: a
/// value over several lines goes, or stays, whole; every other line keeps its
/// bytes. The root block goes after the user's root statements, before the
/// comments right above the first table; a table that does not end in a blank
/// line gets one before the next, so that merging the result again gives the
/// same text. A leading byte-order mark stays at the start. Never empty; ends
/// with exactly one "\n".
std::string applyManagedConfig(std::string_view existing, ConfigMode mode);

/// The same merge with every line taken on its own.
std::string applyManagedConfigByLines(std::string_view existing, ConfigMode mode);

/// Whether `text` carries exactly one recognised mode and no problem.
bool looksManagedConfigValid(std::string_view text);

/// The config.toml text written for `mode` over the old text, and what
/// became of the old text's settings. The merge is written when the old text
/// splits into statements (or lines), the merged text carries the mode,
/// reads as TOML, holds every setting of the minimal text, keeps every
/// statement of the user's and, where the old text read as TOML, every value
/// of the old text outside the tool's own settings. The minimal text is
/// written otherwise, also for a text too large or too costly to read.
struct ComposedConfig {
    std::string Text;
    ConfigWriteOutcome Outcome;
};
ComposedConfig composeConfigText(std::string_view old, ConfigMode mode);

}  // namespace codex
