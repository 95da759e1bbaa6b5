// The process check's and the program runner's parts that their own tests
// reach: the table of processes and how it reads, where programs are found,
// and running a program in a world of its own.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/codex/types.hpp"

namespace codex {

struct ProgramAnswer;  // platform.hpp

/// One running process, as the system lists it.
struct RunningProcess {
    uid_t uid = 0;
    std::string name;        // the name the system knows it by
    std::string executable;  // the path of its program; empty where the system does not say
};

/// The identifier (CFBundleIdentifier) of the app bundle at a path; empty
/// when it cannot be read.
using BundleIdentifierOf = std::function<std::string(const std::string& bundle)>;

/// The identifier of the Codex desktop app, under any of its names.
inline constexpr std::string_view kCodexBundleIdentifier = "com.openai.codex";

/// What of Codex runs among `processes` for `user`, in the words of
/// IsCodexRunning; empty when nothing does. Another user's process never
/// counts. A process counts as the desktop app when its program lies inside
/// an app bundle (the outermost one on its path) whose identifier is
/// kCodexBundleIdentifier, so its helpers and the Codex program inside it
/// count as the app, and the classic chat app, another bundle, does not; as
/// the app as it shipped first when it is named "Codex", "Codex Helper" or
/// "Codex Helper (…)"; as Codex's program when it is named "codex". The
/// desktop app is named before Codex's program.
std::string runningCodexName(const std::vector<RunningProcess>& processes, uid_t user,
                             const BundleIdentifierOf& bundleIdentifier);

/// The outermost app bundle ("….app") on the path of `executable`, or "".
std::string outermostBundle(std::string_view executable);

/// The arguments after "pgrep" that list the processes of `user` with their
/// names ("PID NAME" lines): the process check on systems other than Apple's.
std::vector<std::string> pgrepArguments(uid_t user);

/// The processes of `user` in pgrep's listing `output`; names only.
std::vector<RunningProcess> processesFromPgrep(std::string_view output, uid_t user);

/// Whether `path` may be run as a program of the user this process acts as
/// (`me`): a regular file that may be run, where it and every folder above
/// it, and every link on the way and its folder, belong to root or to `me`,
/// and no one else may change them (a folder others may write to only when
/// it is sticky). Links are followed by the same rule, at most 40. The path
/// of the file itself, links resolved, or "" when it fails the rule.
std::string trustedProgram(const std::string& path, uid_t me);

/// The first program `name` in an absolute element of PATH that passes
/// trustedProgram, as PATH names it; "" when there is none.
std::string findInSearchPath(std::string_view name);

/// Where the desktop app keeps Codex's program, in the order it is looked
/// for, below each of `appFolders` in turn: ChatGPT.app before Codex.app,
/// in each Contents/Resources/codex, then the command-line app of newer
/// builds, Contents/Resources/codex-cli/CodexCLI.app/Contents/MacOS/codex.
std::vector<std::string> codexBundleCandidates(const std::vector<std::string>& appFolders);

/// Codex's program: the first "codex" along PATH, else the first of
/// codexBundleCandidates(appFolders), that passes trustedProgram; "" when
/// there is none.
std::string findCodexProgram(const std::vector<std::string>& appFolders);

/// The folders the desktop app is installed in: /Applications, then the
/// Applications folder in the home of the user this process acts as.
std::vector<std::string> applicationFolders();

/// The environment a program of the tool's gets, made afresh: HOME, USER and
/// LOGNAME of the user this process acts as, PATH of `programDir` and the
/// system's folders, CODEX_HOME at `codexDir` (when not empty), and the
/// locale variables of the tool's own environment whose values are plain.
std::vector<std::string> childEnvironment(const std::string& programDir, const std::string& codexDir);

/// The most of a program's output that runForAnswer keeps.
inline constexpr size_t kMaxProgramOutput = 64 * 1024;

/// Runs `program` with `args` (argv[0] first) and exactly the environment
/// `env`, in the open directory `workDir` (the root folder when it is -1),
/// with input from the null device, its output and error output read
/// together, no other descriptor of the tool's, every signal at its default
/// and none held, in a process group of its own. It waits for the program
/// itself, not for the end of its output, at most `limit`: then, or when a
/// signal that would end the tool arrives meanwhile, the whole group is
/// killed and the answer is not finished. Whatever of the group is left
/// when the program ends goes too.
ProgramAnswer runForAnswer(const std::string& program, const std::vector<std::string>& args,
                           const std::vector<std::string>& env, int workDir, std::chrono::milliseconds limit);

}  // namespace codex
