// The text work on config.toml: the lines the tool owns, the mode a text
// carries, and the line-wise merge into a user's file. No file access.
#pragma once

#include <string>
#include <string_view>
#include <vector>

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

/// Whether `content` is regular enough for line-wise editing: one statement
/// per line, every table header on a line of its own.
bool looksManageableConfig(std::string_view content);

/// Whether a trimmed root-area line is one of the tool's root keys: it begins
/// with "openai_base_url" or "model_provider".
bool isManagedRootLine(std::string_view trimmed);

/// The user's text without old managed root lines and managed tables, plus
/// the root block and, in provider mode, the provider section. Never empty;
/// ends with exactly one "\n".
std::string applyManagedConfig(std::string_view existing, std::string_view mode);

/// Whether `text` carries exactly one recognised mode and no problem.
bool looksManagedConfigValid(std::string_view text);

/// The config.toml text written for `mode` over the old text: the merge
/// when the old text can be edited line by line and the result carries one
/// mode and, where the old text was valid TOML, stays valid TOML that holds
/// every setting of the minimal text; the minimal text otherwise.
std::string newConfigText(std::string_view old, std::string_view mode);

}  // namespace codex
