// The front end: command dispatch, help and the status report. The wizard,
// its prompts and the console have files of their own; only the front end
// prints.
#pragma once

#include <string>
#include <vector>

#include "internal/codex/types.hpp"

namespace codex {

/// Dispatches on the first argument and returns the exit status, 0 or 1.
int Run(const std::vector<std::string>& args);

/// Writes the three help lines to standard output.
void printHelp();

/// The Codex paths under $CODEX_QELVIX_CONFIG_HOME (trimmed); when that is
/// empty or only white space, in $CODEX_HOME itself, where Codex looks when
/// it is set and not empty; else under $HOME.
CodexPaths resolvePathsFromEnv();

/// `status`: prints the report on the Codex files at `paths`; 1 when
/// problems were found, else 0.
int runStatus(const CodexPaths& paths);

}  // namespace codex
