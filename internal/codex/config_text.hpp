// The text work on config.toml: the settings a text carries, and the text
// to write over a user's file, merged statement by statement. No file
// access. The parts that only the tests reach are in config_text_detail.hpp.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "internal/codex/types.hpp"

namespace codex {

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

// --- Merging into an existing config.toml ------------------------------------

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
