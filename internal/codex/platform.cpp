#include "internal/codex/platform.hpp"
#include "internal/codex/error.hpp"
#include "internal/codex/fsys.hpp"
#include "internal/codex/paths.hpp"
#include "internal/codex/platform_detail.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <deque>
#include <initializer_list>
#include <optional>
#include <vector>

#ifdef __linux__
#include <sys/prctl.h>
#endif
#ifdef __APPLE__
#include <dlfcn.h>
#include <libproc.h>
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

sigset_t EndingSignals() {
    sigset_t held;
    sigemptyset(&held);
    for (int sig : {SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGABRT, SIGTRAP, SIGSYS, SIGPIPE, SIGALRM, SIGUSR1, SIGUSR2,
                    SIGVTALRM, SIGPROF, SIGXCPU, SIGXFSZ}) {
        sigaddset(&held, sig);
    }
    // Those that not every system has, or whose default differs: SIGIO ends
    // the process on Linux (where SIGPOLL is the same signal) and is
    // discarded on Apple's systems, where holding it changes nothing.
#ifdef SIGIO
    sigaddset(&held, SIGIO);
#endif
#ifdef SIGPOLL
    sigaddset(&held, SIGPOLL);
#endif
#ifdef SIGPWR
    sigaddset(&held, SIGPWR);
#endif
#ifdef SIGSTKFLT
    sigaddset(&held, SIGSTKFLT);
#endif
#ifdef SIGEMT
    sigaddset(&held, SIGEMT);
#endif
#ifdef SIGLOST
    sigaddset(&held, SIGLOST);
#endif
#ifdef SIGRTMIN
    for (int sig = SIGRTMIN; sig <= SIGRTMAX; ++sig) sigaddset(&held, sig);
#endif
    return held;
}

// --- Where programs are found ---------------------------------------------------------

namespace {

// As many links as the system itself follows in one path.
constexpr int kMaxLinks = 40;

bool byRootOr(const struct stat& st, uid_t me) { return st.st_uid == 0 || st.st_uid == me; }
bool closedToOthers(const struct stat& st) { return (st.st_mode & (S_IWGRP | S_IWOTH)) == 0; }
// A folder others may write to keeps them from moving what is in it only
// when it is sticky.
bool folderKeptBy(const struct stat& st, uid_t me) {
    return byRootOr(st, me) && (closedToOthers(st) || (st.st_mode & S_ISVTX) != 0);
}

// The passwd entry of `uid`: its home and its name; nullopt without one.
struct UserEntry {
    std::string home;
    std::string name;
};
std::optional<UserEntry> userEntry(uid_t uid) {
    long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buffer(size > 0 ? static_cast<size_t>(size) : 16384);
    for (;;) {
        struct passwd entry {};
        struct passwd* found = nullptr;
        const int rc = ::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found);
        if (rc == ERANGE && buffer.size() < (size_t{1} << 20)) {
            buffer.resize(buffer.size() * 2);
            continue;
        }
        if (found == nullptr) return std::nullopt;
        return UserEntry{entry.pw_dir != nullptr ? entry.pw_dir : "", entry.pw_name != nullptr ? entry.pw_name : ""};
    }
}

}  // namespace

std::string trustedProgram(const std::string& path, uid_t me) {
    if (path.empty() || path.front() != '/') return {};
    std::deque<std::string> rest;
    const std::string clean = JoinPath({path});
    for (std::string_view element : SplitElements(clean, '/')) {
        if (!element.empty()) rest.emplace_back(element);
    }
    int links = 0;
    // From "/" each time the walk starts again at an absolute link.
    auto start = [&](fsys::Fd& dir, struct stat& dirSt, std::string& where) -> bool {
        auto root = fsys::openFile("/", O_RDONLY | O_DIRECTORY);
        if (!root) return false;
        auto st = fsys::statOpen(*root);
        if (!st || !folderKeptBy(*st, me)) return false;
        dir = std::move(*root);
        dirSt = *st;
        where.assign(1, '/');
        return true;
    };
    fsys::Fd dir;
    struct stat dirSt {};
    std::string where;
    if (!start(dir, dirSt, where)) return {};
    while (!rest.empty()) {
        const std::string name = rest.front();
        const std::string next = JoinPath({where, name});
        auto entry = fsys::statAt(dir, name, next, AT_SYMLINK_NOFOLLOW);
        if (!entry) return {};
        if (S_ISLNK(entry->st_mode)) {
            // A link counts as what is in its folder: placed by root or by us.
            if (!byRootOr(*entry, me) || ++links > kMaxLinks) return {};
            auto to = fsys::readLinkAt(dir, name, next);
            if (!to || to->empty()) return {};
            rest.pop_front();
            std::string resolved = to->front() == '/' ? JoinPath({*to}) : JoinPath({where, *to});
            for (const std::string& element : rest) resolved = JoinPath({resolved, element});
            rest.clear();
            for (std::string_view element : SplitElements(resolved, '/')) {
                if (!element.empty()) rest.emplace_back(element);
            }
            if (!start(dir, dirSt, where)) return {};
            continue;
        }
        if (rest.size() == 1) {
            // The program itself: no one else may change it.
            if (!S_ISREG(entry->st_mode) || !byRootOr(*entry, me) || !closedToOthers(*entry)) return {};
            return fsys::isExecutableFile(next) ? next : std::string();
        }
        auto opened = fsys::openDirAt(dir, name, next);
        if (!opened) return {};
        auto st = fsys::statOpen(*opened);
        if (!st || !folderKeptBy(*st, me)) return {};
        dir = std::move(*opened);
        dirSt = *st;
        where = next;
        rest.pop_front();
    }
    return {};
}

// Empty and relative elements of PATH are skipped, so a search never runs a
// program from the working directory.
std::string findInSearchPath(std::string_view name) {
    const char* env = std::getenv("PATH");
    if (env == nullptr) return {};
    for (const std::string_view dir : SplitElements(env, ':')) {
        if (dir.empty() || dir.front() != '/') continue;
        std::string candidate = JoinPath({std::string(dir), std::string(name)});
        // Most folders hold no such program: one look, and the walk only then.
        if (!fsys::isExecutableFile(candidate)) continue;
        if (!trustedProgram(candidate, ::geteuid()).empty()) return candidate;
    }
    return {};
}

std::vector<std::string> codexBundleCandidates(const std::vector<std::string>& appFolders) {
    std::vector<std::string> out;
    for (const char* app : {"ChatGPT.app", "Codex.app"}) {
        for (const std::string& folder : appFolders) {
            for (const char* inside :
                 {"Contents/Resources/codex", "Contents/Resources/codex-cli/CodexCLI.app/Contents/MacOS/codex"}) {
                out.push_back(JoinPath({folder, app, inside}));
            }
        }
    }
    return out;
}

std::string findCodexProgram(const std::vector<std::string>& appFolders) {
    if (std::string onPath = findInSearchPath("codex"); !onPath.empty()) return onPath;
    for (const std::string& candidate : codexBundleCandidates(appFolders)) {
        if (!fsys::isExecutableFile(candidate)) continue;
        if (!trustedProgram(candidate, ::geteuid()).empty()) return candidate;
    }
    return {};
}

std::vector<std::string> applicationFolders() {
    std::vector<std::string> out = {"/Applications"};
    const auto user = userEntry(::geteuid());
    if (user && !user->home.empty() && user->home.front() == '/') out.push_back(JoinPath({user->home, "Applications"}));
    return out;
}

// --- The world of a program the tool starts ---------------------------------------------

namespace {

// A locale value such as "zh_CN.UTF-8" or "C": nothing a program could take
// for a path or a command.
bool plainLocale(std::string_view value) {
    if (value.empty() || value.size() > 64) return false;
    return std::all_of(value.begin(), value.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '.' ||
               c == '-' || c == '@';
    });
}

}  // namespace

std::vector<std::string> childEnvironment(const std::string& programDir, const std::string& codexDir) {
    std::vector<std::string> env;
    if (const auto user = userEntry(::geteuid())) {
        if (!user->home.empty()) env.push_back("HOME=" + user->home);
        if (!user->name.empty()) {
            env.push_back("USER=" + user->name);
            env.push_back("LOGNAME=" + user->name);
        }
    }
    std::string path = "/usr/bin:/bin:/usr/sbin:/sbin";
    // The program's own folder first: a program run by an interpreter beside
    // it (node, for the npm install of Codex) finds that one.
    if (!programDir.empty()) path = programDir + ":" + path;
    env.push_back("PATH=" + path);
    if (!codexDir.empty()) env.push_back("CODEX_HOME=" + codexDir);
    for (const char* name :
         {"LANG", "LC_ALL", "LC_CTYPE", "LC_MESSAGES", "LC_COLLATE", "LC_NUMERIC", "LC_TIME", "LC_MONETARY"}) {
        const char* value = std::getenv(name);
        if (value != nullptr && plainLocale(value)) env.push_back(std::string(name) + "=" + value);
    }
    return env;
}

namespace {

// A child starts with every signal at its default and nothing blocked,
// whatever the tool itself has set up.
void startWithDefaultSignals(posix_spawnattr_t& attr, short extraFlags) {
    sigset_t defaults = EndingSignals();
    sigset_t empty;
    sigemptyset(&empty);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    posix_spawnattr_setsigmask(&attr, &empty);
    posix_spawnattr_setflags(&attr, static_cast<short>(POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK | extraFlags));
}

int millisecondsLeft(std::chrono::steady_clock::time_point deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline -
                                                                            std::chrono::steady_clock::now());
    return left.count() <= 0 ? 0 : static_cast<int>(left.count());
}

// Sets close-on-exec on both ends of a new pipe (the child gets only the
// copies made for it), and makes the reading end non-blocking.
bool makePipe(int fds[2]) {
    if (::pipe(fds) != 0) return false;
    for (int i = 0; i < 2; ++i) (void)::fcntl(fds[i], F_SETFD, FD_CLOEXEC);
    (void)::fcntl(fds[0], F_SETFL, ::fcntl(fds[0], F_GETFL) | O_NONBLOCK);
    return true;
}

// Reads what the pipe holds now into `output`, up to its bound; false once
// the pipe has ended.
bool drain(int fd, std::string& output) {
    for (;;) {
        char buffer[4096];
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return errno == EAGAIN;  // EWOULDBLOCK is the same value
        if (n == 0) return false;
        const size_t room = kMaxProgramOutput - std::min(kMaxProgramOutput, output.size());
        output.append(buffer, std::min(room, static_cast<size_t>(n)));
    }
}

// Whether a signal that would end the tool waits, held, to be delivered.
bool endingSignalPending() {
    sigset_t pending;
    if (::sigpending(&pending) != 0) return false;
    const sigset_t ending = EndingSignals();
    for (int sig = 1; sig < NSIG; ++sig) {
        if (sigismember(&ending, sig) == 1 && sigismember(&pending, sig) == 1) return true;
    }
    return false;
}

// Holds the signals that would end the tool while it lives; those that come
// in the meantime act when it goes.
class HeldSignals {
public:
    HeldSignals() {
        const sigset_t ending = EndingSignals();
        held_ = ::sigprocmask(SIG_BLOCK, &ending, &previous_) == 0;
    }
    ~HeldSignals() {
        if (held_) ::sigprocmask(SIG_SETMASK, &previous_, nullptr);
    }
    HeldSignals(const HeldSignals&) = delete;
    HeldSignals& operator=(const HeldSignals&) = delete;

private:
    sigset_t previous_;
    bool held_ = false;
};

// Whether the child `pid` has ended, without taking its status: while it is
// not waited for, its process group cannot be another's.
bool hasEnded(pid_t pid) {
    siginfo_t info{};
    for (;;) {
        if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0) return info.si_pid == pid;
        if (errno != EINTR) return true;
    }
}

int reap(pid_t pid) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return status;
}

}  // namespace

ProgramAnswer runForAnswer(const std::string& program, const std::vector<std::string>& args,
                           const std::vector<std::string>& env, int workDir, std::chrono::milliseconds limit) {
    ProgramAnswer answer;
    answer.program = program;
    std::vector<char*> argv;
    argv.reserve(args.size() + 1);
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    std::vector<std::string> envCopy = env;
    std::vector<char*> envp;
    envp.reserve(envCopy.size() + 1);
    for (std::string& e : envCopy) envp.push_back(e.data());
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
    bool ready = true;
    if (workDir >= 0) {
        ready = posix_spawn_file_actions_addfchdir_np(&actions, workDir) == 0;
    } else {
        ready = posix_spawn_file_actions_addchdir_np(&actions, "/") == 0;
    }
    ready = ready && posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0) == 0;
    ready = ready && posix_spawn_file_actions_adddup2(&actions, fds[1], 1) == 0;
    ready = ready && posix_spawn_file_actions_adddup2(&actions, fds[1], 2) == 0;
    short flags = POSIX_SPAWN_SETPGROUP;
#ifdef __APPLE__
    // Every descriptor not named above is closed in the program.
    flags = static_cast<short>(flags | POSIX_SPAWN_CLOEXEC_DEFAULT);
#else
    ready = ready && posix_spawn_file_actions_addclosefrom_np(&actions, 3) == 0;
#endif
    posix_spawnattr_setpgroup(&attr, 0);
    startWithDefaultSignals(attr, flags);

    // From the start to the end of the program, a signal that would end the
    // tool is held, and ends the program first.
    const HeldSignals held;
    pid_t pid = -1;
    const int rc = ready ? posix_spawn(&pid, program.c_str(), &actions, &attr, argv.data(), envp.data()) : EINVAL;
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    ::close(fds[1]);
    if (rc != 0) {
        ::close(fds[0]);
        return answer;
    }
    answer.started = true;

    const auto deadline = std::chrono::steady_clock::now() + limit;
    bool open = true;
    bool ended = false;
    while (!(ended = hasEnded(pid))) {
        if (millisecondsLeft(deadline) == 0 || endingSignalPending()) break;
        // A short wait at a time: the program's end and a held signal are
        // looked for between reads.
        struct pollfd in {
            fds[0], POLLIN, 0
        };
        if (open) {
            (void)::poll(&in, 1, std::min(millisecondsLeft(deadline), 20));
            open = drain(fds[0], answer.output);
        } else {
            struct timespec pause {
                0, 10 * 1000 * 1000
            };
            ::nanosleep(&pause, nullptr);
        }
    }
    if (ended && open) (void)drain(fds[0], answer.output);
    ::close(fds[0]);
    // The program and whatever it started in its group go; nothing is left
    // running. Its group is still its own while it is not waited for.
    (void)::kill(-pid, SIGKILL);
    const int status = reap(pid);
    if (!ended) return answer;
    answer.finished = true;
    answer.exitStatus = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return answer;
}

// --- What of Codex runs ------------------------------------------------------------------

namespace {

std::string_view baseName(std::string_view path) {
    const size_t slash = path.rfind('/');
    return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

bool oldAppName(std::string_view name) {
    return name == "Codex" || name == "Codex Helper" || name.starts_with("Codex Helper (");
}

}  // namespace

std::string outermostBundle(std::string_view executable) {
    size_t start = 0;
    while (start < executable.size()) {
        size_t end = executable.find('/', start);
        if (end == std::string_view::npos) end = executable.size();
        const std::string_view element = executable.substr(start, end - start);
        // The program itself is no bundle, whatever its name.
        if (end < executable.size() && element.size() > 4 && element.ends_with(".app")) {
            return std::string(executable.substr(0, end));
        }
        start = end + 1;
    }
    return {};
}

std::string runningCodexName(const std::vector<RunningProcess>& processes, uid_t user,
                             const BundleIdentifierOf& bundleIdentifier) {
    std::string oldApp;
    std::string program;
    for (const RunningProcess& p : processes) {
        if (p.uid != user) continue;
        if (const std::string bundle = outermostBundle(p.executable); !bundle.empty() && bundleIdentifier) {
            if (bundleIdentifier(bundle) == kCodexBundleIdentifier) {
                std::string_view app = baseName(bundle);
                app.remove_suffix(4);
                const std::string shown(app);
                return shown == "Codex" ? shown : shown + "（Codex）";
            }
        }
        const std::string_view name = p.executable.empty() ? std::string_view(p.name) : baseName(p.executable);
        if (oldAppName(name) || oldAppName(p.name)) oldApp = "Codex";
        if (name == kCodexProgramWord || p.name == kCodexProgramWord) program = kCodexProgramWord;
    }
    return !oldApp.empty() ? oldApp : program;
}

std::vector<std::string> pgrepArguments(uid_t user) {
    // -u matches a process's effective user, the user whose app it is; with
    // no pattern, every process of that user is listed.
    return {"-l", "-u", std::to_string(user)};
}

std::vector<RunningProcess> processesFromPgrep(std::string_view output, uid_t user) {
    std::vector<RunningProcess> out;
    for (std::string_view line : SplitElements(output, '\n')) {
        const size_t space = line.find(' ');
        if (space == std::string_view::npos || space == 0) continue;
        if (line.substr(0, space).find_first_not_of("0123456789") != std::string_view::npos) continue;
        out.push_back(RunningProcess{user, std::string(line.substr(space + 1)), {}});
    }
    return out;
}

namespace {

#ifdef __APPLE__
// The processes of `user` with the paths of their programs, as the kernel
// gives them.
std::vector<RunningProcess> appleProcesses(uid_t user) {
    std::vector<RunningProcess> out;
    const int bytes = proc_listpids(PROC_UID_ONLY, user, nullptr, 0);
    if (bytes <= 0) return out;
    std::vector<pid_t> pids(static_cast<size_t>(bytes) / sizeof(pid_t) + 64);
    const int got = proc_listpids(PROC_UID_ONLY, user, pids.data(), static_cast<int>(pids.size() * sizeof(pid_t)));
    if (got <= 0) return out;
    pids.resize(std::min(pids.size(), static_cast<size_t>(got) / sizeof(pid_t)));
    for (const pid_t pid : pids) {
        if (pid <= 0) continue;
        char path[PROC_PIDPATHINFO_MAXSIZE];
        const int n = proc_pidpath(pid, path, sizeof path);
        if (n <= 0) continue;
        const std::string executable(path, static_cast<size_t>(n));
        out.push_back(RunningProcess{user, std::string(baseName(executable)), executable});
    }
    return out;
}

// The bundle's identifier as the system's own bundle reader gives it.
// CoreFoundation is loaded when the first bundle is looked at, as every Mac
// has it; the tool links only the system library.
std::string appleBundleIdentifier(const std::string& bundle) {
    using Ref = const void*;
    static void* const cf = dlopen("/System/Library/Frameworks/CoreFoundation.framework/CoreFoundation",
                                   RTLD_NOW | RTLD_LOCAL);
    if (cf == nullptr) return {};
    const auto urlFromPath = reinterpret_cast<Ref (*)(Ref, const unsigned char*, long, unsigned char)>(
        dlsym(cf, "CFURLCreateFromFileSystemRepresentation"));
    const auto bundleCreate = reinterpret_cast<Ref (*)(Ref, Ref)>(dlsym(cf, "CFBundleCreate"));
    const auto bundleIdentifier = reinterpret_cast<Ref (*)(Ref)>(dlsym(cf, "CFBundleGetIdentifier"));
    const auto cString = reinterpret_cast<unsigned char (*)(Ref, char*, long, unsigned int)>(
        dlsym(cf, "CFStringGetCString"));
    const auto release = reinterpret_cast<void (*)(Ref)>(dlsym(cf, "CFRelease"));
    if (!urlFromPath || !bundleCreate || !bundleIdentifier || !cString || !release) return {};
    constexpr unsigned int kUtf8 = 0x08000100;  // kCFStringEncodingUTF8
    std::string out;
    Ref url = urlFromPath(nullptr, reinterpret_cast<const unsigned char*>(bundle.data()),
                          static_cast<long>(bundle.size()), 1);
    if (url == nullptr) return out;
    if (Ref opened = bundleCreate(nullptr, url)) {
        if (Ref id = bundleIdentifier(opened)) {
            char buffer[256];
            if (cString(id, buffer, sizeof buffer, kUtf8) != 0) out = buffer;
        }
        release(opened);
    }
    release(url);
    return out;
}
#endif

// The processes of `user` as this host's pgrep lists them: names only.
std::vector<RunningProcess> pgrepProcesses(uid_t user) {
    const std::string pgrep = findInSearchPath("pgrep");
    if (pgrep.empty()) return {};
    std::vector<std::string> args = {"pgrep"};
    for (std::string& arg : pgrepArguments(user)) args.push_back(std::move(arg));
    const ProgramAnswer listed = runForAnswer(pgrep, args, childEnvironment(ParentDir(pgrep), ""), -1,
                                              std::chrono::seconds(10));
    // pgrep says 1 when it lists nothing.
    if (!listed.finished || listed.exitStatus != 0) return {};
    return processesFromPgrep(listed.output, user);
}

}  // namespace

Result<std::string> IsCodexRunning(std::string_view platform) {
    // This build only ever asks for macOS; other platforms have no check and
    // read as "not running".
    if (platform != PlatformMacOS) return std::string();
    const uid_t me = ::geteuid();
#ifdef __APPLE__
    // The test build can be told to take pgrep from PATH here too, so that a
    // test can put its own first.
    if (fsys::hostPolicies().programHost == HostKind::Apple) {
        return runningCodexName(appleProcesses(me), me, appleBundleIdentifier);
    }
#endif
    return runningCodexName(pgrepProcesses(me), me, nullptr);
}

// --- What Codex says about the files -----------------------------------------------------

ProgramAnswer askCodexLoginStatus(const CodexPaths& paths) {
    const std::string program = findCodexProgram(applicationFolders());
    if (program.empty()) return {};
    // It works in the Codex directory the run holds, or in "/" when there is none.
    auto dir = fsys::openFile(paths.CodexDir, O_RDONLY | O_DIRECTORY);
    std::string codexDir = paths.CodexDir;
    if (!codexDir.empty() && codexDir.front() != '/') {
        if (auto cwd = fsys::currentDir()) codexDir = JoinPath({*cwd, codexDir});
    }
    return runForAnswer(program, {"codex", "login", "status"}, childEnvironment(ParentDir(program), codexDir),
                        dir ? dir->get() : -1, std::chrono::seconds(kCodexAnswerSeconds));
}

namespace {

// A line of Codex's, cut to 500 bytes at a character boundary. It goes to
// the user's terminal and may quote config.toml: the console escapes it.
std::string shownLine(std::string_view line) {
    if (line.size() > 500) {
        size_t cut = 500;
        while (cut > 0 && (static_cast<unsigned char>(line[cut]) & 0xc0) == 0x80) --cut;
        line = line.substr(0, cut);
    }
    return std::string(line);
}

}  // namespace

CodexAnswer ReadCodexAnswer(const ProgramAnswer& answer) {
    CodexAnswer out;
    if (answer.program.empty()) return out;
    if (!answer.finished) {
        out.verdict = CodexVerdict::NoAnswer;
        return out;
    }
    // What Codex says, by exit status: 0 with the kind of login it found,
    // 1 when there is none or the files cannot be loaded. Any other line,
    // such as a warning about where the Codex directory is, goes before it.
    struct Verdict {
        std::string_view start;
        int status;
        CodexVerdict verdict;
    };
    constexpr Verdict verdicts[] = {
        {"API key configured", 0, CodexVerdict::OnTheKey},
        {"Logged in using ", 0, CodexVerdict::OtherLogin},
        {"Not logged in", 1, CodexVerdict::OtherLogin},
        {"Error loading configuration: ", 1, CodexVerdict::NotLoaded},
        {"Error checking login status: ", 1, CodexVerdict::NotLoaded},
    };
    const std::vector<std::string_view> lines = SplitElements(answer.output, '\n');
    out.verdict = CodexVerdict::Unreadable;
    for (size_t i = 0; i < lines.size(); ++i) {
        std::string_view line = lines[i];
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        const auto found = std::find_if(std::begin(verdicts), std::end(verdicts),
                                        [&](const Verdict& v) { return line.starts_with(v.start); });
        if (found == std::end(verdicts)) continue;
        if (found->status != answer.exitStatus) return out;
        out.verdict = found->verdict;
        if (!out.refuses()) return out;
        out.reason = shownLine(line);
        for (size_t j = i + 1; j < lines.size(); ++j) {
            std::string_view next = lines[j];
            if (!next.empty() && next.back() == '\r') next.remove_suffix(1);
            if (next.starts_with("How to fix")) {
                out.fix = shownLine(next);
                break;
            }
        }
        return out;
    }
    return out;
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
