// Fault injection for the test build "codex-qelvix-config-faults" only: this
// file is linked into that program alone, and before main runs it installs a
// wrapper over the file layer's table of calls, with host policies of its own
// (fsys::installCalls). The shipped tool has none of it. The wrapper is driven
// by the environment, read once:
//
//   CODEX_FAULT="RULE[;RULE...]"  RULE = OPS:K:ACTION
//     OPS     "all", or a comma list of open (openat), stat (fstatat,
//             fstat), mkdir (mkdirat), read, write, close, fsync, fullfsync,
//             barrierfsync, rename (renameat), remove (unlinkat, of a file
//             or a directory), chmod, truncate, fcntl, access (faccessat),
//             flock, readdir, readlink (readlinkat)
//     K       the K-th call (from 1) among the calls that match OPS
//     ACTION  EIO, ENOSPC, EACCES, EINVAL, ENOTSUP, EOPNOTSUPP, ENOTTY (or any
//             errno number): that call fails with it; "kill": the process
//             raises SIGKILL at that call; a signal whose default action
//             ends a process (SIGHUP, SIGINT, SIGTERM, SIGQUIT, SIGABRT,
//             SIGTRAP, SIGSYS, SIGPIPE, SIGALRM, SIGUSR1, SIGUSR2, SIGVTALRM,
//             SIGPROF, SIGXCPU, SIGXFSZ, and where the system has them SIGIO,
//             SIGPWR, SIGRTMIN, SIGRTMAX): the process raises that signal
//             just before the call, which then goes ahead (a signal the tool
//             holds waits until it lets it through)
//   CODEX_FAULT_LOG=path  appends "N op path" for every call of the table
//             (N counts all calls) and " FAIL errno", " KILL" or " RAISE
//             SIGNAME" after the one that was hit.
//   CODEX_FAULT_HOST=apple  flushes as on Apple's systems (fullfsync and
//             barrierfsync, with their fallbacks), so that their order and
//             their answers to failures can be seen on any system; where the
//             two fcntl calls do not exist, fsync stands in for them.
//   CODEX_FAULT_PGREP=search  the process check takes pgrep from PATH, as
//             on systems other than Apple's, so that a test can put its own
//             first also on a Mac (where the shipped tool runs /usr/bin/pgrep).
//
// Each RULE counts its own matches; every call is counted, whether or not an
// earlier one failed. A close is made first and counted after, so that a
// failed close has still released its descriptor, as a real one does.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/codex/fsys.hpp"
#include "internal/codex/fsys_detail.hpp"
#include "internal/codex/types.hpp"

namespace codex::fault {

namespace {

enum class Op {
    Open,
    Stat,
    Mkdir,
    Read,
    Write,
    Close,
    Fsync,
    FullFsync,
    BarrierFsync,
    Rename,
    Remove,
    Chmod,
    Truncate,
    Fcntl,
    Access,
    Lock,
    ReadDir,
    Readlink
};

constexpr std::string_view kOpNames[] = {"open",     "stat",      "mkdir",        "read",   "write",   "close",
                                         "fsync",    "fullfsync", "barrierfsync", "rename", "remove",  "chmod",
                                         "truncate", "fcntl",     "access",       "flock",  "readdir", "readlink"};

// The signals a rule can raise: those whose default action ends a process.
const std::vector<std::pair<std::string_view, int>>& signalNames() {
    static const std::vector<std::pair<std::string_view, int>> names = [] {
        std::vector<std::pair<std::string_view, int>> all = {
            {"SIGHUP", SIGHUP},   {"SIGINT", SIGINT},   {"SIGTERM", SIGTERM}, {"SIGQUIT", SIGQUIT},
            {"SIGABRT", SIGABRT}, {"SIGTRAP", SIGTRAP}, {"SIGSYS", SIGSYS},   {"SIGPIPE", SIGPIPE},
            {"SIGALRM", SIGALRM}, {"SIGUSR1", SIGUSR1}, {"SIGUSR2", SIGUSR2}, {"SIGVTALRM", SIGVTALRM},
            {"SIGPROF", SIGPROF}, {"SIGXCPU", SIGXCPU}, {"SIGXFSZ", SIGXFSZ},
        };
#ifdef SIGIO
        all.emplace_back("SIGIO", SIGIO);
#endif
#ifdef SIGPWR
        all.emplace_back("SIGPWR", SIGPWR);
#endif
#ifdef SIGRTMIN
        all.emplace_back("SIGRTMIN", SIGRTMIN);
        all.emplace_back("SIGRTMAX", SIGRTMAX);
#endif
        return all;
    }();
    return names;
}

struct Rule {
    unsigned ops = 0;  // bit per Op
    long k = 0;
    int code = 0;    // errno, or 0 for kill or a signal
    int signal = 0;  // the signal to raise, or 0
    long seen = 0;
};

struct Plan {
    std::vector<Rule> rules;
    int logFd = -1;
    long calls = 0;
};

// The log is written with raw calls, outside the counted table; a failed
// write is of no concern to the tool.
void logLine(const Plan& plan, const std::string& line) {
    if (plan.logFd < 0) return;
    std::string_view rest(line);
    while (!rest.empty()) {
        const ssize_t n = ::write(plan.logFd, rest.data(), rest.size());
        if (n <= 0) return;
        rest.remove_prefix(static_cast<size_t>(n));
    }
}

[[noreturn]] void refuse(const std::string& msg) {
    // A test that asks for something this build cannot do must not pass by
    // running without faults.
    (void)!::write(2, msg.data(), msg.size());
    std::_Exit(99);
}

int parseAction(std::string_view text) {
    if (text == "kill") return 0;
    static constexpr std::pair<std::string_view, int> kNames[] = {
        {"EIO", EIO},         {"ENOSPC", ENOSPC},         {"EACCES", EACCES}, {"EINVAL", EINVAL},
        {"ENOTSUP", ENOTSUP}, {"EOPNOTSUPP", EOPNOTSUPP}, {"ENOTTY", ENOTTY},
    };
    for (const auto& [name, code] : kNames) {
        if (text == name) return code;
    }
    const int code = std::atoi(std::string(text).c_str());
    return code > 0 ? code : -1;
}

bool parseRule(std::string_view text, Rule& rule) {
    const size_t c1 = text.find(':');
    const size_t c2 = c1 == std::string_view::npos ? c1 : text.find(':', c1 + 1);
    if (c2 == std::string_view::npos) return false;
    std::string_view ops = text.substr(0, c1);
    if (ops == "all") {
        rule.ops = ~0u;
    } else {
        while (!ops.empty()) {
            const size_t comma = ops.find(',');
            const std::string_view name = ops.substr(0, comma);
            bool known = false;
            for (size_t i = 0; i < std::size(kOpNames); ++i) {
                if (kOpNames[i] == name) {
                    rule.ops |= 1u << i;
                    known = true;
                }
            }
            if (!known) return false;
            ops = comma == std::string_view::npos ? std::string_view() : ops.substr(comma + 1);
        }
    }
    rule.k = std::atol(std::string(text.substr(c1 + 1, c2 - c1 - 1)).c_str());
    const std::string_view action = text.substr(c2 + 1);
    for (const auto& [name, sig] : signalNames()) {
        if (action == name) rule.signal = sig;
    }
    rule.code = rule.signal != 0 ? 0 : parseAction(action);
    return rule.k > 0 && rule.code >= 0;
}

// Read at the first call, once main has opened any missing standard stream:
// the log must not take the number of one.
Plan load() {
    Plan plan;
    if (const char* log = std::getenv("CODEX_FAULT_LOG"); log != nullptr && *log != '\0') {
        plan.logFd = ::open(log, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    }
    const char* env = std::getenv("CODEX_FAULT");
    std::string_view text(env != nullptr ? env : "");
    while (!text.empty()) {
        const size_t semi = text.find(';');
        Rule rule;
        if (!parseRule(text.substr(0, semi), rule)) {
            refuse("CODEX_FAULT: bad rule '" + std::string(text.substr(0, semi)) + "'\n");
        }
        plan.rules.push_back(rule);
        text = semi == std::string_view::npos ? std::string_view() : text.substr(semi + 1);
    }
    return plan;
}

// Counts the call; true (with errno set) when this call is to fail. Does not
// return when this call is to be killed.
bool hit(Op op, const std::string& path) {
    static Plan plan = load();
    const int saved = errno;
    const auto index = static_cast<unsigned>(op);
    std::string line = std::to_string(++plan.calls) + " " + std::string(kOpNames[index]) + " " + path;
    int fail = 0;
    bool kill = false;
    std::vector<const Rule*> raised;
    for (Rule& rule : plan.rules) {
        if ((rule.ops & (1u << index)) == 0 || ++rule.seen != rule.k) continue;
        if (rule.signal != 0) {
            raised.push_back(&rule);
        } else if (rule.code == 0) {
            kill = true;
        } else if (fail == 0) {
            fail = rule.code;
        }
    }
    // The line is written before the signal is raised, since a signal the
    // tool does not hold ends it there.
    for (const Rule* rule : raised) {
        for (const auto& [name, sig] : signalNames()) {
            if (sig == rule->signal) logLine(plan, line + " RAISE " + std::string(name) + "\n");
        }
        ::raise(rule->signal);
    }
    if (kill) {
        logLine(plan, line + " KILL\n");
        ::raise(SIGKILL);
    }
    if (fail != 0) {
        logLine(plan, line + " FAIL " + std::to_string(fail) + "\n");
        errno = fail;
        return true;
    }
    if (raised.empty()) logLine(plan, line + "\n");
    errno = saved;
    return false;
}

// Whether CODEX_FAULT_HOST asks for Apple's flushes.
bool simulatedApple() {
    const char* env = std::getenv("CODEX_FAULT_HOST");
    const std::string_view host(env != nullptr ? env : "");
    if (host.empty() || host == "apple") return host == "apple";
    // As with a bad rule: the test must not pass with the wrong flushes.
    refuse("CODEX_FAULT_HOST: unknown host '" + std::string(host) + "'\n");
}

// Whether CODEX_FAULT_PGREP asks for pgrep from PATH.
bool pgrepFromSearchPath() {
    const char* env = std::getenv("CODEX_FAULT_PGREP");
    const std::string_view where(env != nullptr ? env : "");
    if (where.empty() || where == "search") return where == "search";
    refuse("CODEX_FAULT_PGREP: unknown value '" + std::string(where) + "'\n");
}

const fsys::Calls& real() { return fsys::systemCalls(); }

Op flushOp(fsys::FlushCall call) {
    switch (call) {
        case fsys::FlushCall::Fsync: return Op::Fsync;
        case fsys::FlushCall::FullFsync: return Op::FullFsync;
        case fsys::FlushCall::BarrierFsync: return Op::BarrierFsync;
    }
    return Op::Fsync;
}

// Apple's flushes played on a system without them: fsync stands in for the
// two fcntl calls.
int playedFlush(int fd, const std::string& path, fsys::FlushCall call) {
    if (kBuildHost != HostKind::Apple && call != fsys::FlushCall::Fsync) {
        return real().flush(fd, path, fsys::FlushCall::Fsync);
    }
    return real().flush(fd, path, call);
}

int wOpenat(int dir, const std::string& path, const char* name, int flags, mode_t mode) {
    return hit(Op::Open, path) ? -1 : real().openat(dir, path, name, flags, mode);
}
int wFstatat(int dir, const std::string& path, const char* name, struct stat* st, int flags) {
    return hit(Op::Stat, path) ? -1 : real().fstatat(dir, path, name, st, flags);
}
int wFstat(int fd, const std::string& path, struct stat* st) {
    return hit(Op::Stat, path) ? -1 : real().fstat(fd, path, st);
}
int wFcntl(int fd, const std::string& path, int cmd, int arg) {
    return hit(Op::Fcntl, path) ? -1 : real().fcntl(fd, path, cmd, arg);
}
ssize_t wRead(int fd, const std::string& path, void* buf, size_t size) {
    return hit(Op::Read, path) ? -1 : real().read(fd, path, buf, size);
}
ssize_t wWrite(int fd, const std::string& path, const void* buf, size_t size) {
    return hit(Op::Write, path) ? -1 : real().write(fd, path, buf, size);
}
int wClose(int fd, const std::string& path) {
    const int rc = real().close(fd, path);
    if (rc != 0) return rc;
    return hit(Op::Close, path) ? -1 : 0;
}
int wFlush(int fd, const std::string& path, fsys::FlushCall call) {
    return hit(flushOp(call), path) ? -1 : playedFlush(fd, path, call);
}
int wFchmod(int fd, const std::string& path, mode_t mode) {
    return hit(Op::Chmod, path) ? -1 : real().fchmod(fd, path, mode);
}
int wFtruncate(int fd, const std::string& path, off_t length) {
    return hit(Op::Truncate, path) ? -1 : real().ftruncate(fd, path, length);
}
int wRenameat(int fromDir, const std::string& from, const char* fromName, int toDir, const std::string& to,
              const char* toName) {
    return hit(Op::Rename, from) ? -1 : real().renameat(fromDir, from, fromName, toDir, to, toName);
}
int wUnlinkat(int dir, const std::string& path, const char* name, int flags) {
    return hit(Op::Remove, path) ? -1 : real().unlinkat(dir, path, name, flags);
}
int wMkdirat(int dir, const std::string& path, const char* name, mode_t mode) {
    return hit(Op::Mkdir, path) ? -1 : real().mkdirat(dir, path, name, mode);
}
int wFaccessat(int dir, const std::string& path, const char* name, int how) {
    return hit(Op::Access, path) ? -1 : real().faccessat(dir, path, name, how);
}
int wFlock(int fd, const std::string& path, int operation) {
    return hit(Op::Lock, path) ? -1 : real().flock(fd, path, operation);
}
int wReadDir(int fd, const std::string& path, std::vector<std::string>* names) {
    return hit(Op::ReadDir, path) ? -1 : real().readDir(fd, path, names);
}
ssize_t wReadlinkat(int dir, const std::string& path, const char* name, char* buf, size_t size) {
    return hit(Op::Readlink, path) ? -1 : real().readlinkat(dir, path, name, buf, size);
}

// Installs the wrapper before main runs.
[[maybe_unused]] const bool kInstalled = [] {
    const fsys::Calls table = {
        .openat = wOpenat,
        .fstatat = wFstatat,
        .fstat = wFstat,
        .fcntl = wFcntl,
        .read = wRead,
        .write = wWrite,
        .close = wClose,
        .flush = wFlush,
        .fchmod = wFchmod,
        .ftruncate = wFtruncate,
        .renameat = wRenameat,
        .unlinkat = wUnlinkat,
        .mkdirat = wMkdirat,
        .faccessat = wFaccessat,
        .readlinkat = wReadlinkat,
        .flock = wFlock,
        .readDir = wReadDir,
    };
    const fsys::HostPolicies& system = fsys::systemHostPolicies();
    const fsys::HostPolicies policies = {
        .flushHost = simulatedApple() ? HostKind::Apple : system.flushHost,
        .programHost = pgrepFromSearchPath() ? HostKind::Other : system.programHost,
    };
    fsys::installCalls(table, policies);
    return true;
}();

}  // namespace

}  // namespace codex::fault
