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

/// The arguments after "pgrep" that ask `host`'s pgrep for the processes of
/// the user `user` named exactly `name`. Only that user's own processes
/// count: another user's process of that name cannot stop the wizard. Apple's
/// pgrep leaves out its own ancestors unless given -a, and a terminal inside
/// the Codex app has the app among them; other pgreps take -a for something
/// else, so there it is -u and -x alone.
std::vector<std::string> pgrepArguments(HostKind host, uid_t user, std::string_view name);

/// Apple's own pgrep, present on every Mac.
inline constexpr std::string_view kApplePgrep = "/usr/bin/pgrep";

/// The pgrep that the process check runs on `host`. On Apple's systems it is
/// always kApplePgrep, which takes -a: another pgrep earlier in PATH may not,
/// and any failure of the check would read as "not running". Elsewhere it is
/// the first executable regular file "pgrep" in an absolute element of PATH,
/// or "" when there is none.
std::string pgrepProgram(HostKind host);

/// Whether `program` (a pgrep; "" for none) reports a process of `user`
/// named "Codex" and, when not, one named "Codex Helper", asked with
/// `host`'s arguments (pgrepArguments). Each run gets no input and its output is discarded; any
/// failure to start it or any exit status but 0 counts as no such process.
bool pgrepFindsCodex(const std::string& program, HostKind host, uid_t user);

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
inline constexpr size_t kMaxProgramOutput = 64 * 1024;

/// Runs `program` with `args` (argv[0] first) and the tool's environment with
/// `extraEnv` ("NAME=value" entries, which replace any of the same name), input
/// from the null device, in a process group of its own. After `limit`, the
/// whole group is killed and the answer is not finished.
ProgramAnswer runForAnswer(const std::string& program, const std::vector<std::string>& args,
                           const std::vector<std::string>& extraEnv, std::chrono::milliseconds limit);

/// The first executable regular file `name` in an absolute element of PATH,
/// or "" when there is none; the search that finds pgrep.
std::string findInSearchPath(std::string_view name);

/// Asks the `codex` program on PATH whether it will use the files in
/// `paths`: "codex login status" with CODEX_HOME at the Codex directory, for
/// at most ten seconds. Without such a program the answer is not started.
ProgramAnswer askCodexLoginStatus(const CodexPaths& paths);

/// The line to show when `answer` is Codex saying that it cannot load the
/// files or will not send the API key from auth.json; nullopt when it agrees,
/// or when the answer is not one Codex gives (no program, another program,
/// no answer in time). Its first line, cut to 500 bytes, with what a
/// terminal would not show as itself written as codes (EscapeUnprintable).
std::optional<std::string> codexDisagreement(const ProgramAnswer& answer);

/// Keeps the typed key out of core files: the core-file limit (soft and
/// hard) goes to 0 and, where the system offers it, the process is marked as
/// not dumpable. The first failure is returned; the rest is still done.
Status KeepCoreFilesOut();

}  // namespace codex
