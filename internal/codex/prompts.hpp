// The questions the wizard asks on the console: the mode and the key.
#pragma once

#include <string>
#include <string_view>

#include "internal/codex/error.hpp"
#include "internal/codex/types.hpp"

namespace codex {

/// Asks for the configuration mode until 1, 2 or an empty line is entered.
Result<ConfigMode> promptMode();

/// Asks for the API key twice until both entries agree and are not empty.
Result<std::string> promptAPIKey();

/// What is wrong with a trimmed, non-empty key, as one line for the user, or
/// "" for a key that can work: only printable ASCII ("!" to "~"), not wrapped
/// in quotes, no "Bearer " in front. The line never shows the key.
std::string_view apiKeyProblem(std::string_view key);

/// Writes `prompt`, reads one line (hidden on a terminal) and trims it.
Result<std::string> readLinePrompt(std::string_view prompt);

}  // namespace codex
