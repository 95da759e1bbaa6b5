// Texts that several test files compare against: the managed lines as the
// tool writes them, and the first worked merge example's input.
#pragma once

#include <ostream>
#include <string>

#include "internal/codex/types.hpp"

namespace codex::testing {

inline const std::string kURL(TargetBaseURL);
/// The simple-mode root line, without line feed.
inline const std::string kL1 = "openai_base_url = \"" + kURL + "\"";
/// The provider-mode root line, without line feed.
inline const std::string kL2 = "model_provider = \"openai_http\"";
/// The provider section, without a final line feed.
inline const std::string kProviderSection =
    "[model_providers.openai_http]\n"
    "name = \"OpenAI HTTP only\"\n"
    "wire_api = \"responses\"\n"
    "requires_openai_auth = true\n"
    "supports_websockets = false\n"
    "base_url = \"" +
    kURL + "\"";
/// The whole config.toml the tool writes for each mode on an empty file.
inline const std::string kProviderMinimal = kL2 + "\n\n" + kProviderSection + "\n";
inline const std::string kSimpleMinimal = kL1 + "\n";

/// A user's file with comments, other root keys, an old managed table and
/// two other tables.
inline const std::string kExample1 =
    "#personal settings\n"
    "model_provider = \"local\"\n"
    "verbose = true\n"
    "\n"
    "[notes]\n"
    "max_entries = 500\n"
    "\n"
    "[model_providers.openai_http]\n"
    "name = \"custom\"\n"
    "retries = 3\n"
    "\n"
    "#display options\n"
    "[ui]\n"
    "color = \"none\"\n";

}  // namespace codex::testing

namespace codex {

/// A failed comparison shows a mode by its text, or "(none)".
inline void PrintTo(ConfigMode mode, std::ostream* os) {
    *os << (mode == ModeNone ? std::string_view("(none)") : ConfigModeText(mode));
}

}  // namespace codex
