#include "internal/codex/platform.hpp"
#include "internal/codex/error.hpp"
#include "internal/codex/fsys.hpp"
#include "internal/codex/paths.hpp"
#include "internal/codex/platform_detail.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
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

namespace {

// A child starts with the signals this process ignores or blocks back at
// their defaults and nothing blocked; extraFlags adds further spawn settings.
void startWithDefaultSignals(posix_spawnattr_t& attr, short extraFlags) {
    sigset_t defaults;
    sigemptyset(&defaults);
    for (int sig : {SIGPIPE, SIGINT, SIGHUP, SIGTERM, SIGQUIT, SIGXFSZ}) sigaddset(&defaults, sig);
    sigset_t empty;
    sigemptyset(&empty);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    posix_spawnattr_setsigmask(&attr, &empty);
    posix_spawnattr_setflags(&attr, static_cast<short>(POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK | extraFlags));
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
    startWithDefaultSignals(attr, 0);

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
    const HostKind programHost = fsys::hostPolicies().programHost;
    return pgrepFindsCodex(pgrepProgram(programHost), kBuildHost, ::geteuid());
}

}  // namespace

// Empty and relative elements of PATH are skipped, so a search never runs a
// program from the working directory.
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

std::vector<std::string> pgrepArguments(HostKind host, uid_t user, std::string_view name) {
    // Apple's pgrep compares with the base name of the process's argv[0]
    // where it may read the arguments, and with the kernel's name (at most
    // 16 bytes) otherwise; others compare with the kernel's name (15 bytes on
    // Linux). "Codex Helper" fits both.
    // -u matches a process's effective user, the user whose app it is; both
    // pgreps take it.
    if (host == HostKind::Apple) return {"-a", "-u", std::to_string(user), "-x", std::string(name)};
    return {"-u", std::to_string(user), "-x", std::string(name)};
}

std::string pgrepProgram(HostKind host) {
    if (host == HostKind::Apple) return std::string(kApplePgrep);
    return findInSearchPath("pgrep");
}

bool pgrepFindsCodex(const std::string& program, HostKind host, uid_t user) {
    if (program.empty()) return false;
    for (const char* name : {"Codex", "Codex Helper"}) {
        std::vector<std::string> args = {"pgrep"};
        for (std::string& arg : pgrepArguments(host, user, name)) args.push_back(std::move(arg));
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

namespace {

// The child's environment: the tool's own, with `extra` in place of any
// variable of the same name.
std::vector<std::string> childEnvironment(const std::vector<std::string>& extra) {
    std::vector<std::string> env;
    for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
        const std::string_view entry(*e);
        const std::string_view name = entry.substr(0, entry.find('='));
        bool replaced = false;
        for (const std::string& x : extra) replaced = replaced || std::string_view(x).substr(0, x.find('=')) == name;
        if (!replaced) env.emplace_back(entry);
    }
    env.insert(env.end(), extra.begin(), extra.end());
    return env;
}

int millisecondsLeft(std::chrono::steady_clock::time_point deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline -
                                                                            std::chrono::steady_clock::now());
    return left.count() <= 0 ? 0 : static_cast<int>(left.count());
}

// Sets close-on-exec on both ends of a new pipe: the child gets only the
// copies made for it.
bool makePipe(int fds[2]) {
    if (::pipe(fds) != 0) return false;
    for (int i = 0; i < 2; ++i) (void)::fcntl(fds[i], F_SETFD, FD_CLOEXEC);
    return true;
}

}  // namespace

ProgramAnswer runForAnswer(const std::string& program, const std::vector<std::string>& args,
                           const std::vector<std::string>& extraEnv, std::chrono::milliseconds limit) {
    ProgramAnswer answer;
    std::vector<char*> argv;
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    std::vector<std::string> env = childEnvironment(extraEnv);
    std::vector<char*> envp;
    for (std::string& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);

    int fds[2];
    if (!makePipe(fds)) return answer;
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attr;
    if (posix_spawn_file_actions_init(&actions) != 0) {
        ::close(fds[0]);
        ::close(fds[1]);
        return answer;
    }
    if (posix_spawnattr_init(&attr) != 0) {
        posix_spawn_file_actions_destroy(&actions);
        ::close(fds[0]);
        ::close(fds[1]);
        return answer;
    }
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 2);
    posix_spawnattr_setpgroup(&attr, 0);
    startWithDefaultSignals(attr, POSIX_SPAWN_SETPGROUP);

    pid_t pid = -1;
    const int rc = posix_spawn(&pid, program.c_str(), &actions, &attr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    ::close(fds[1]);
    if (rc != 0) {
        ::close(fds[0]);
        return answer;
    }
    answer.started = true;

    // Read until the output ends (every holder of the pipe is gone) or the
    // time is up; past the bound the output is read and dropped.
    const auto deadline = std::chrono::steady_clock::now() + limit;
    bool timedOut = false;
    for (;;) {
        struct pollfd in {
            fds[0], POLLIN, 0
        };
        const int ready = ::poll(&in, 1, millisecondsLeft(deadline));
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) {
            timedOut = true;
            break;
        }
        char buffer[4096];
        const ssize_t n = ::read(fds[0], buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        const size_t room = kMaxProgramOutput - std::min(kMaxProgramOutput, answer.output.size());
        answer.output.append(buffer, std::min(room, static_cast<size_t>(n)));
    }
    ::close(fds[0]);

    int status = 0;
    for (;;) {
        const pid_t done = timedOut ? 0 : ::waitpid(pid, &status, WNOHANG);
        if (done == pid) break;
        if (done < 0 && errno != EINTR) return answer;
        if (timedOut || millisecondsLeft(deadline) == 0) {
            // The program and whatever it started go; nothing is left running.
            (void)::kill(-pid, SIGKILL);
            while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
            }
            return answer;
        }
        struct timespec pause {
            0, 10 * 1000 * 1000
        };
        ::nanosleep(&pause, nullptr);
    }
    answer.finished = true;
    answer.exitStatus = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return answer;
}

ProgramAnswer askCodexLoginStatus(const CodexPaths& paths) {
    const std::string program = findInSearchPath("codex");
    if (program.empty()) return {};
    return runForAnswer(program, {"codex", "login", "status"}, {"CODEX_HOME=" + paths.CodexDir},
                        std::chrono::seconds(10));
}

std::optional<std::string> codexDisagreement(const ProgramAnswer& answer) {
    if (!answer.finished) return std::nullopt;
    std::string_view first = answer.output;
    first = first.substr(0, first.find('\n'));
    if (!first.empty() && first.back() == '\r') first.remove_suffix(1);
    // What Codex says, by exit status: 0 with the kind of login it found,
    // 1 when there is none or the files cannot be loaded.
    constexpr std::string_view onTheKey = "API key configured";
    constexpr std::string_view otherLogins[] = {"Logged in using "};
    constexpr std::string_view refusals[] = {"Not logged in",
                                             "Error loading configuration: ", "Error checking login status: "};
    bool disagrees = false;
    if (answer.exitStatus == 0) {
        if (first.starts_with(onTheKey)) return std::nullopt;
        for (std::string_view other : otherLogins) disagrees = disagrees || first.starts_with(other);
    } else if (answer.exitStatus == 1) {
        for (std::string_view refusal : refusals) disagrees = disagrees || first.starts_with(refusal);
    }
    if (!disagrees) return std::nullopt;
    // The line goes to the user's terminal (which escapes it), and may
    // quote all of config.toml: it is cut.
    if (first.size() > 500) {
        size_t cut = 500;
        while (cut > 0 && (static_cast<unsigned char>(first[cut]) & 0xc0) == 0x80) --cut;
        first = first.substr(0, cut);
    }
    return std::string(first);
}

Status KeepCoreFilesOut() {
    Status first;
    const struct rlimit none { 0, 0 };
    if (::setrlimit(RLIMIT_CORE, &none) != 0) first = SysError("setrlimit", "RLIMIT_CORE", errno);
#ifdef __linux__
    // A core limit of 0 does not stop a core handed to a program named in
    // core_pattern; a process that is not dumpable gets no core at all.
    if (::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) != 0 && first) first = SysError("prctl", "PR_SET_DUMPABLE", errno);
#endif
    return first;
}

}  // namespace codex
