// The questions the wizard asks on the console: whether to go on, the mode
// and the key.
#pragma once

#include <string>

#include "internal/codex/error.hpp"
#include "internal/codex/types.hpp"

namespace codex {

/// Asks for the configuration mode until 1, 2 or an empty line is entered.
Result<ConfigMode> promptMode();

/// Asks "是否继续？[y/N]" once: true only for "y" or "Y" (blanks around it
/// aside).
Result<bool> promptContinue();

/// Asks for the API key twice until both entries agree and are not empty.
Result<std::string> promptAPIKey();

}  // namespace codex
