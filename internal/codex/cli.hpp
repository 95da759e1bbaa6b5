// The front end's door: command dispatch, help and the status report. The
// wizard, its prompts and the console have files of their own; only the
// front end prints.
#pragma once

#include <string>
#include <vector>

namespace codex {

/// Finds the Codex paths once, dispatches on the first argument and returns
/// the exit status, 0 or 1.
int Run(const std::vector<std::string>& args);

}  // namespace codex
