// The parts of the text work on config.toml that only the tests, the
// benchmarks and the fuzz targets reach: the managed lines, the mode of a
// text, and the merge with its two ways of reading a text.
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

/// The mode `content` carries and its problems (see ModeDetection).
ModeDetection detectMode(std::string_view content);

/// The tool's own settings in config.toml: the root keys model_provider and
/// openai_base_url, the table model_providers.openai_http with everything
/// under it, and the root forced_login_method and
/// cli_auth_credentials_store unless they hold "api" and "file". A statement
/// on one of these paths, in any spelling, is removed by the merge in both
/// modes; nothing else is.
const std::vector<ToolKeyPath>& toolKeyPaths();

/// What becomes of a key of the tool's provider table, or of one below it.
enum class ProviderKeyKind {
    /// One of the five keys the tool writes: replaced by the tool's.
    Managed,
    /// It would send the requests or the key elsewhere (the provider's
    /// address or protocol, another key or token, extra query parameters, a
    /// header naming Authorization): removed, with a notice.
    Redirects,
    /// Another setting Codex reads for a provider: kept.
    Setting,
    /// No provider setting: kept where it stands, with a notice that Codex
    /// reads it inside the provider table.
    Foreign,
};

/// The kind of the key path `below` (not empty) under the tool's provider
/// table, set to `value` (the text after its "=", empty for a header).
ProviderKeyKind providerKeyKind(const std::vector<std::string>& below, std::string_view value);

/// The tool's key paths as the judge of a merge for `mode` takes them: in
/// provider mode only the managed and the redirecting keys of the tool's
/// provider table are the tool's, and every other key there must be kept.
std::vector<ToolKeyPath> judgedKeyPaths(ConfigMode mode);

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

}  // namespace codex
