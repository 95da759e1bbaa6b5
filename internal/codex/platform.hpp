// Where the Codex files are, whether Codex is running, and what Codex itself
// says about the files.
#pragma once

#include <signal.h>
#include <sys/types.h>

#include <string>
#include <string_view>

#include "internal/codex/error.hpp"
#include "internal/codex/types.hpp"

namespace codex {

/// The four Codex paths below `home`, or below $HOME when `home` is empty.
/// Never fails: without a home directory the paths are relative.
CodexPaths ResolveCodexPaths(const std::string& home);

/// The four Codex paths in the Codex directory `codexDir` itself.
CodexPaths CodexPathsIn(const std::string& codexDir);

/// What of Codex runs on `platform` for the user this process acts as, in
/// the words the user knows it by: the desktop app by the name of its bundle
/// ("Codex" for the app as it shipped first, "ChatGPT（Codex）" for the app
/// as it ships today), or "codex" for Codex's own program (a command-line
/// session, or the app-server of an editor extension). Empty when nothing of
/// Codex runs. Any failure of the check reads as nothing running, so the
/// error is always empty for PlatformMacOS.
Result<std::string> IsCodexRunning(std::string_view platform);

/// The word IsCodexRunning gives for Codex's own program.
inline constexpr std::string_view kCodexProgramWord = "codex";

/// What a program said and how it ended, as far as the tool waited for it.
struct ProgramAnswer {
    std::string program;  // the program run; empty when there was none to run
    bool started = false;
    bool finished = false;  // it ended by itself within the time given
    int exitStatus = -1;    // its exit status, or -1 when a signal ended it
    std::string output;     // standard output and standard error together, at most kMaxProgramOutput bytes
};

/// How long the tool waits for Codex's answer.
inline constexpr int kCodexAnswerSeconds = 10;

/// Asks Codex's program, when there is one (FindCodexProgram), whether it
/// will use the files in `paths`: "codex login status" with CODEX_HOME at the
/// Codex directory, in a world of its own (runForAnswer), for at most
/// kCodexAnswerSeconds. Without such a program `program` stays empty.
ProgramAnswer askCodexLoginStatus(const CodexPaths& paths);

/// Codex's verdict on the files, as its answer gives it.
enum class CodexVerdict {
    NotAsked,    // there is no Codex program to ask
    OnTheKey,    // it loads the files and sends the API key from auth.json
    OtherLogin,  // it loads the files but will not send the key: no login, or another kind of login
    NotLoaded,   // it cannot load the files (config.toml, or the login they name)
    Unreadable,  // it answered, but not in a way Codex answers
    NoAnswer,    // it did not start, or did not answer within the time
};

/// What Codex said about the files: its verdict and, when it refuses them,
/// its reason and the line that tells how to fix them ("How to fix: …", or
/// empty). Both lines cut to 500 bytes at a character boundary, as Codex
/// wrote them (the console escapes what it shows).
struct CodexAnswer {
    CodexVerdict verdict = CodexVerdict::NotAsked;
    std::string reason;
    std::string fix;

    /// Whether Codex refuses the files as the tool writes them.
    bool refuses() const { return verdict == CodexVerdict::OtherLogin || verdict == CodexVerdict::NotLoaded; }
};

/// Reads the whole of `answer`: warning lines and anything else that is no
/// verdict are skipped, the first verdict line decides with the exit status,
/// and the "How to fix" line after a refusal goes with it.
CodexAnswer ReadCodexAnswer(const ProgramAnswer& answer);

/// Every signal whose default action ends the process and that a process
/// can hold: hang-up, interrupt, terminate and quit, and also the user
/// signals, the timers, the resource limits, the real-time signals and the
/// rest. Not SIGKILL and SIGSTOP, which no process can hold, nor SIGSEGV,
/// SIGBUS, SIGFPE and SIGILL, which report a fault of the process itself at
/// the instruction that made it, nor the signals whose default is to do
/// nothing or to stop or continue the process. SIGABRT is among them: sent
/// by another process it is a request to end like SIGTERM.
sigset_t EndingSignals();

/// Keeps the typed key out of core files: the core-file limit (soft and
/// hard) goes to 0 and, where the system offers it, the process is marked as
/// not dumpable. The first failure is returned; the rest is still done.
Status KeepCoreFilesOut();

}  // namespace codex
