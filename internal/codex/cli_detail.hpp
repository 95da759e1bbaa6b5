// The front end's part that its own tests reach: where the Codex files are,
// from the environment.
#pragma once

#include "internal/codex/types.hpp"

namespace codex {

/// The Codex paths under $CODEX_QELVIX_CONFIG_HOME (trimmed); when that is
/// empty or only white space, in $CODEX_HOME itself, where Codex looks when
/// it is set and not empty; else under $HOME.
CodexPaths resolvePathsFromEnv();

}  // namespace codex
