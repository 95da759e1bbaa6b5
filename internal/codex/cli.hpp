// The front end: command dispatch, help and the status report. The wizard,
// its prompts and the console have files of their own; only the front end
// prints.
#pragma once

#include <string>
#include <vector>

namespace codex {

/// Dispatches on the first argument and returns the exit status, 0 or 1.
int Run(const std::vector<std::string>& args);

/// Writes the three help lines to standard output.
void printHelp();

/// `status`: prints the report; 1 when problems were found, else 0.
int runStatus();

}  // namespace codex
