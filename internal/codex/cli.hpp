// The front end: command dispatch, help, the status report, the console
// prompts and the configuration wizard. The only part of the tool that prints.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/codex/types.hpp"

namespace codex {

/// Dispatches on the first argument and returns the exit status, 0 or 1.
int Run(const std::vector<std::string>& args);

/// Writes the three help lines to standard output.
void printHelp();

/// `status`: prints the report; 1 when problems were found, else 0.
int runStatus();

/// The configuration wizard; 0 only when both files were written and passed
/// the check.
int runWizard();

/// The operations the wizard drives, replaceable in its own tests.
struct WizardSteps {
    std::function<Result<bool>(std::string_view)> isCodexRunning;
    std::function<Result<BackupManifest>(const CodexPaths&, const ConfigMode&, std::string_view)> createBackup;
    std::function<Result<ConfigWriteOutcome>(const CodexPaths&, const DesiredConfig&)> writeConfiguration;
    std::function<ValidationResult(const CodexPaths&)> validateConfiguration;
    std::function<void()> sleepOneSecond;

    /// The real operations.
    static WizardSteps real();
};
int runWizard(const WizardSteps& steps);

/// The Codex paths under $CODEX_QELVIX_CONFIG_HOME (trimmed), or under $HOME
/// when that is empty or only white space.
CodexPaths resolvePathsFromEnv();

// --- Console prompts ------------------------------------------------------------

/// Asks for the configuration mode until 1, 2 or an empty line is entered.
Result<ConfigMode> promptMode();

/// Asks for the API key twice until both entries agree and are not empty.
Result<std::string> promptAPIKey();

/// Writes `prompt`, reads one line (hidden on a terminal) and trims it.
Result<std::string> readLinePrompt(std::string_view prompt);

// --- Wizard companions ------------------------------------------------------------

/// Writes `message`, restores the run's backup and reports what was done,
/// all on standard error.
void restoreWithMessage(const CodexPaths& paths, const BackupManifest& manifest, std::string_view message);

/// The six-line banner of a successful run.
void printSuccessBanner();

/// Counts down `seconds` before a console window closes; only on "windows".
void waitBeforeClose(std::string_view platform, int seconds, const std::function<void()>& sleepOneSecond);
void waitBeforeClose(std::string_view platform, int seconds);

// --- Console ------------------------------------------------------------------

/// The descriptors the front end reads and writes: the standard streams,
/// unless a test points them elsewhere (and then calls resetLineReader).
struct Console {
    int in = 0;
    int out = 1;
    int err = 2;
};
Console& console();

/// Drops whatever the shared line reader holds, for a test that starts over.
void resetLineReader();

/// Write at once, unbuffered; a failed write is ignored.
void writeOut(std::string_view text);
void writeErr(std::string_view text);

}  // namespace codex
