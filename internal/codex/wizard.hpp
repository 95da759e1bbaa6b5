// The configuration wizard: check, ask, back up, write, check, and restore
// the backup when anything after it fails.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "internal/codex/config.hpp"
#include "internal/codex/error.hpp"
#include "internal/codex/held_dir.hpp"
#include "internal/codex/platform.hpp"
#include "internal/codex/types.hpp"

namespace codex {

/// The operations the wizard drives, replaceable in its own tests.
struct WizardSteps {
    std::function<Result<HeldCodexDir>(const CodexPaths&)> holdCodexDir;
    /// What of Codex runs, in the user's words; empty when nothing does.
    std::function<Result<std::string>(std::string_view)> isCodexRunning;
    std::function<Status(const CodexPaths&)> checkBackupPossible;
    std::function<Status(const CodexPaths&)> checkWritePossible;
    /// Whether the write would replace config.toml with the minimal text;
    /// asked before the first question, none skips it.
    std::function<Result<PlannedReplacement>(const CodexPaths&)> planReplacement;
    std::function<Result<BackupManifest>(const CodexPaths&, ConfigMode, std::string_view)> createBackup;
    std::function<Result<ConfigWriteOutcome>(const CodexPaths&, const DesiredConfig&)> writeConfiguration;
    std::function<ValidationResult(const CodexPaths&)> validateConfiguration;
    std::function<void()> sleepOneSecond;
    /// Asks the Codex program, when there is one, whether it takes the files.
    std::function<ProgramAnswer(const CodexPaths&)> askCodex;
    /// The Codex directory was taken from $CODEX_HOME: the summary says
    /// where a desktop app started from the Dock reads its files instead.
    bool fromCodexHome = false;

    /// The real operations.
    static WizardSteps real();
};

/// The configuration wizard on the Codex files at `paths`, through `steps`
/// (WizardSteps::real() for a real run); 0 only when both files were written
/// and passed the check.
int runWizard(const CodexPaths& paths, const WizardSteps& steps);

/// Says on standard error why the walk to the Codex directory failed, or,
/// when root became another user on the way, which; false after a failure.
bool reportHeldCodexDir(const Result<HeldCodexDir>& held);

/// The notice line for an answer of Codex's that says nothing about the
/// files (it could not be read, or did not come in time); "" for any other.
std::string codexSilenceNotice(const CodexAnswer& answer);

}  // namespace codex
