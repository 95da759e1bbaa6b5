// The process check's and the program runner's parts that their own tests
// reach: pgrep's arguments and program, the search along PATH, and running a
// program for its answer.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "internal/codex/types.hpp"

namespace codex {

struct ProgramAnswer;  // platform.hpp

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

/// The most of a program's output that runForAnswer keeps.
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

}  // namespace codex
