// Where the Codex files are, and whether Codex is running.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/codex/types.hpp"

namespace codex {

/// The four Codex paths below `home`, or below $HOME when `home` is empty.
/// Never fails: without a home directory the paths are relative.
CodexPaths ResolveCodexPaths(const std::string& home);

/// The four Codex paths in the Codex directory `codexDir` itself.
CodexPaths CodexPathsIn(const std::string& codexDir);

/// The Codex paths under $CODEX_QELVIX_CONFIG_HOME (trimmed); when that is
/// empty or only white space, in $CODEX_HOME itself, where Codex looks when
/// it is set and not empty; else under $HOME.
CodexPaths resolvePathsFromEnv();

/// The arguments after "pgrep" that ask `host`'s pgrep for processes named
/// exactly `name`. Apple's pgrep leaves out its own ancestors unless given
/// -a, and a terminal inside the Codex app has the app among them; other
/// pgreps take -a for something else, so there it is -x alone.
std::vector<std::string> pgrepArguments(HostKind host, std::string_view name);

/// Apple's own pgrep, present on every Mac.
inline constexpr std::string_view kApplePgrep = "/usr/bin/pgrep";

/// The pgrep that the process check runs on `host`. On Apple's systems it is
/// always kApplePgrep, which takes -a: another pgrep earlier in PATH may not,
/// and any failure of the check would read as "not running". Elsewhere it is
/// the first executable regular file "pgrep" in an absolute element of PATH,
/// or "" when there is none.
std::string pgrepProgram(HostKind host);

/// Whether `program` (a pgrep; "" for none) reports a process named "Codex"
/// and, when not, one named "Codex Helper", asked with `host`'s arguments
/// (pgrepArguments). Each run gets no input and its output is discarded; any
/// failure to start it or any exit status but 0 counts as no such process.
bool pgrepFindsCodex(const std::string& program, HostKind host);

/// Whether the Codex app runs on `platform`. For PlatformMacOS it asks this
/// host's pgrep (pgrepProgram, pgrepFindsCodex); any failure of that check
/// reads as "not running", so the error is always empty there.
Result<bool> IsCodexRunning(std::string_view platform);

/// Keeps the typed key out of core files: the core-file limit (soft and
/// hard) goes to 0 and, where the system offers it, the process is marked as
/// not dumpable. The first failure is returned; the rest is still done.
Status KeepCoreFilesOut();

}  // namespace codex
