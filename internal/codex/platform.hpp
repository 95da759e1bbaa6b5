// Where the Codex files are, and whether Codex is running.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/codex/error.hpp"
#include "internal/codex/types.hpp"

namespace codex {

/// The four Codex paths below `home`, or below $HOME when `home` is empty.
/// Never fails: without a home directory the paths are relative.
CodexPaths ResolveCodexPaths(const std::string& home);

/// The four Codex paths in the Codex directory `codexDir` itself.
CodexPaths CodexPathsIn(const std::string& codexDir);

/// Whether the Codex app runs on `platform` as the user this process acts
/// as. For PlatformMacOS it asks this host's pgrep (pgrepProgram,
/// pgrepFindsCodex); any failure of that check
/// reads as "not running", so the error is always empty there.
Result<bool> IsCodexRunning(std::string_view platform);

/// What a program said and how it ended, as far as the tool waited for it.
struct ProgramAnswer {
    bool started = false;
    bool finished = false;  // it ended by itself within the time given
    int exitStatus = -1;    // its exit status, or -1 when a signal ended it
    std::string output;     // standard output and standard error together, at most kMaxProgramOutput bytes
};

/// Asks the `codex` program on PATH whether it will use the files in
/// `paths`: "codex login status" with CODEX_HOME at the Codex directory, for
/// at most ten seconds. Without such a program the answer is not started.
ProgramAnswer askCodexLoginStatus(const CodexPaths& paths);

/// The line to show when `answer` is Codex saying that it cannot load the
/// files or will not send the API key from auth.json; nullopt when it agrees,
/// or when the answer is not one Codex gives (no program, another program,
/// no answer in time). Its first line, cut to 500 bytes, as Codex wrote it
/// (the console escapes it).
std::optional<std::string> codexDisagreement(const ProgramAnswer& answer);

/// Keeps the typed key out of core files: the core-file limit (soft and
/// hard) goes to 0 and, where the system offers it, the process is marked as
/// not dumpable. The first failure is returned; the rest is still done.
Status KeepCoreFilesOut();

}  // namespace codex
