// The key rule of the prompts, which their own tests reach.
#pragma once

#include <string_view>

namespace codex {

/// What is wrong with a trimmed, non-empty key, as one line for the user, or
/// "" for a key that can work: only printable ASCII ("!" to "~"), not wrapped
/// in quotes, no "Bearer " in front. The line never shows the key.
std::string_view apiKeyProblem(std::string_view key);

}  // namespace codex
