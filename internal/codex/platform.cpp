#include "internal/codex/platform.hpp"
#include "internal/codex/fsys.hpp"
#include "internal/codex/paths.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

#ifdef __linux__
#include <sys/prctl.h>
#endif

extern char** environ;

namespace codex {

CodexPaths ResolveCodexPaths(const std::string& home) {
    std::string base = home;
    if (base.empty()) {
        // A missing or empty HOME is not reported: the paths become relative.
        if (const char* env = std::getenv("HOME")) base = env;
    }
    return CodexPathsIn(JoinPath({base, ".codex"}));
}

CodexPaths CodexPathsIn(const std::string& codexDir) {
    CodexPaths paths;
    paths.CodexDir = JoinPath({codexDir});
    paths.ConfigPath = JoinPath({paths.CodexDir, "config.toml"});
    paths.AuthPath = JoinPath({paths.CodexDir, "auth.json"});
    paths.BackupRoot = JoinPath({paths.CodexDir, "backups"});
    return paths;
}

CodexPaths resolvePathsFromEnv() {
    const char* value = std::getenv("CODEX_QELVIX_CONFIG_HOME");
    const std::string home(TrimSpace(value != nullptr ? value : ""));
    if (home.empty()) {
        // Codex itself reads $CODEX_HOME, untrimmed, when it is not empty.
        if (const char* codexHome = std::getenv("CODEX_HOME"); codexHome != nullptr && *codexHome != '\0') {
            return CodexPathsIn(codexHome);
        }
    }
    return ResolveCodexPaths(home);
}

namespace {

// Finds `name` in the directories of $PATH. Empty and relative elements are
// skipped, so a search path never runs a program from the working directory.
std::string findInSearchPath(std::string_view name) {
    const char* env = std::getenv("PATH");
    if (env == nullptr) return {};
    for (const std::string_view dir : SplitElements(env, ':')) {
        if (dir.empty() || dir.front() != '/') continue;
        std::string candidate(dir);
        candidate += '/';
        candidate += name;
        if (fsys::isExecutableFile(candidate)) return candidate;
    }
    return {};
}

// Runs `program args...` with no input and discarded output, and reports
// whether it started and exited with status 0. The child starts with every
// signal at its default disposition and an empty signal mask, whatever the
// tool itself has set up.
bool runQuietly(const std::string& program, const std::vector<std::string>& args) {
    std::vector<char*> argv;
    argv.reserve(args.size() + 1);
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attr;
    if (posix_spawn_file_actions_init(&actions) != 0) return false;
    if (posix_spawnattr_init(&attr) != 0) {
        posix_spawn_file_actions_destroy(&actions);
        return false;
    }
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    sigset_t defaults;
    sigemptyset(&defaults);
    for (int sig : {SIGPIPE, SIGINT, SIGHUP, SIGTERM, SIGQUIT, SIGXFSZ}) sigaddset(&defaults, sig);
    sigset_t empty;
    sigemptyset(&empty);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    posix_spawnattr_setsigmask(&attr, &empty);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

    pid_t pid = -1;
    const int rc = posix_spawn(&pid, program.c_str(), &actions, &attr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    if (rc != 0) return false;

    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return false;
    }
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

Result<bool> isDarwinCodexRunning() {
    // The test build can be told to take pgrep from PATH on any system, so
    // that a test can put its own first.
    const HostKind programHost = fsys::calls().programHost;
    return pgrepFindsCodex(pgrepProgram(programHost), kBuildHost);
}

}  // namespace

std::vector<std::string> pgrepArguments(HostKind host, std::string_view name) {
    // Apple's pgrep compares with the base name of the process's argv[0]
    // where it may read the arguments, and with the kernel's name (at most
    // 16 bytes) otherwise; others compare with the kernel's name (15 bytes on
    // Linux). "Codex Helper" fits both.
    if (host == HostKind::Apple) return {"-a", "-x", std::string(name)};
    return {"-x", std::string(name)};
}

std::string pgrepProgram(HostKind host) {
    if (host == HostKind::Apple) return std::string(kApplePgrep);
    return findInSearchPath("pgrep");
}

bool pgrepFindsCodex(const std::string& program, HostKind host) {
    if (program.empty()) return false;
    for (const char* name : {"Codex", "Codex Helper"}) {
        std::vector<std::string> args = {"pgrep"};
        for (std::string& arg : pgrepArguments(host, name)) args.push_back(std::move(arg));
        if (runQuietly(program, args)) return true;
    }
    return false;
}

Result<bool> IsCodexRunning(std::string_view platform) {
    // This build only ever asks for macOS; other platforms have no check and
    // read as "not running".
    if (platform == PlatformMacOS) return isDarwinCodexRunning();
    return false;
}

Status KeepCoreFilesOut() {
    Status first;
    const struct rlimit none { 0, 0 };
    if (::setrlimit(RLIMIT_CORE, &none) != 0) first = fsys::sysError("setrlimit", "RLIMIT_CORE", errno);
#ifdef __linux__
    // A core limit of 0 does not stop a core handed to a program named in
    // core_pattern; a process that is not dumpable gets no core at all.
    if (::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) != 0 && first) first = fsys::sysError("prctl", "PR_SET_DUMPABLE", errno);
#endif
    return first;
}

}  // namespace codex
