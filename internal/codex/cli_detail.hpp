// The front end's part that its own tests reach: where the Codex files are,
// from the environment.
#pragma once

#include <string>

#include "internal/codex/types.hpp"

namespace codex {

/// The Codex paths under $CODEX_QELVIX_CONFIG_HOME (trimmed); when that is
/// empty or only white space, in $CODEX_HOME itself, where Codex looks when
/// it is set and not empty; else under $HOME.
CodexPaths resolvePathsFromEnv();

/// Whether resolvePathsFromEnv takes the Codex directory from $CODEX_HOME.
bool pathsFromCodexHome();

/// When the Codex directory comes from $CODEX_HOME and that is not an
/// absolute path (relative, or starting with "~", which Codex does not
/// expand), the one line that refuses it: why, and what to write instead.
/// "" otherwise.
std::string codexHomeProblem();

}  // namespace codex
