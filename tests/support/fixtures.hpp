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
/// The six lines of the provider section, each without line feed.
inline const std::string kL3 = "[model_providers.openai_http]";
inline const std::string kL4 = "name = \"OpenAI HTTP only\"";
inline const std::string kL5 = "wire_api = \"responses\"";
inline const std::string kL6 = "requires_openai_auth = true";
inline const std::string kL7 = "supports_websockets = false";
inline const std::string kL8 = "base_url = \"" + kURL + "\"";
/// The provider section, without a final line feed.
inline const std::string kProviderSection = kL3 + "\n" + kL4 + "\n" + kL5 + "\n" + kL6 + "\n" + kL7 + "\n" + kL8;
/// The whole config.toml the tool writes for each mode on an empty file.
inline const std::string kProviderMinimal = kL2 + "\n\n" + kProviderSection + "\n";
inline const std::string kSimpleMinimal = kL1 + "\n";

/// The problems of a config.toml that carries no mode, and both.
inline const std::string kNoMode = "config.toml 未检测到受支持的 Qelvix 配置。";
inline const std::string kBothModes = "config.toml 同时包含 simple 与 provider 的有效 Qelvix 配置。";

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
