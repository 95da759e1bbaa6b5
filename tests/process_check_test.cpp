// The check for a running Codex app: which pgrep runs, and how its answers read.
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <functional>
#include <optional>

#include "internal/codex/error.hpp"
#include "internal/codex/platform.hpp"
#include "internal/codex/platform_detail.hpp"
#include "internal/codex/termination_hold.hpp"
#include "support/harness.hpp"

namespace codex::testing {
namespace {

class ProcessCheckTest : public ::testing::Test {
protected:
    TempDir root;
    std::string bin = root / "bin";
    std::string log = root / "pgrep.log";

    // A pgrep that logs each call as "arg|arg|" on its own line and then runs `tail`.
    void fakePgrep(const std::string& dir, const std::string& tail) {
        makeDirs(dir);
        writeScript(dir, "pgrep", "printf '%s|' \"$@\" >> '" + log + "'\necho >> '" + log + "'\n" + tail);
    }

    std::vector<std::string> calls() {
        std::vector<std::string> out;
        if (!pathExists(log)) return out;
        const std::string text = readFile(log);
        size_t pos = 0;
        while (pos < text.size()) {
            const size_t nl = text.find('\n', pos);
            out.push_back(text.substr(pos, nl - pos));
            pos = nl + 1;
        }
        return out;
    }

    // The check as it runs with a pgrep taken from PATH. Where that is this
    // build's own way (every system but Apple's) it is the tool's whole check;
    // on a Mac, which always runs /usr/bin/pgrep, it is the same search and
    // runs with this host's arguments.
    static bool running() {
        if constexpr (kBuildHost == HostKind::Other) {
            const Result<bool> r = IsCodexRunning(PlatformMacOS);
            EXPECT_TRUE(r) << r.error().text;
            return *r;
        }
        return pgrepFindsCodex(pgrepProgram(HostKind::Other), kBuildHost, ::geteuid());
    }
};

// The logged call of pgrep for `name` as this build makes it.
std::string loggedCall(const std::string& name) {
    std::string line;
    for (const std::string& arg : pgrepArguments(kBuildHost, ::geteuid(), name)) line += arg + "|";
    return line;
}

TEST(PgrepArguments, TheUsersOwnProcessesByExactNameAndOnAppleItsOwnAncestorsToo) {
    using Args = std::vector<std::string>;
    EXPECT_EQ(pgrepArguments(HostKind::Apple, 501, "Codex Helper"), (Args{"-a", "-u", "501", "-x", "Codex Helper"}));
    EXPECT_EQ(pgrepArguments(HostKind::Other, 0, "Codex Helper"), (Args{"-u", "0", "-x", "Codex Helper"}));
    // The name is the last argument, one argument with its space.
    for (const HostKind host : {HostKind::Apple, HostKind::Other}) {
        EXPECT_EQ(pgrepArguments(host, 1000, "Codex").back(), "Codex");
    }
}

TEST_F(ProcessCheckTest, ApplesOwnPgrepRunsWhateverThePathHolds) {
    // A pgrep first in PATH that would report Codex as running.
    fakePgrep(bin, "exit 0\n");
    for (const std::optional<std::string>& value :
         {std::optional<std::string>(bin), std::optional<std::string>(bin + ":/usr/bin:/bin"),
          std::optional<std::string>(""), std::optional<std::string>()}) {
        ScopedEnv path("PATH", value);
        EXPECT_EQ(pgrepProgram(HostKind::Apple), "/usr/bin/pgrep") << value.value_or("(unset)");
        const std::string other = pgrepProgram(HostKind::Other);
        EXPECT_EQ(other, value && value->rfind(bin, 0) == 0 ? bin + "/pgrep" : "") << value.value_or("(unset)");
    }
    EXPECT_EQ(calls(), std::vector<std::string>{});
    EXPECT_FALSE(pgrepFindsCodex("", kBuildHost, ::geteuid()));
}

TEST_F(ProcessCheckTest, AsksForCodexThenCodexHelperByExactName) {
    struct Case {
        std::string matching;  // the name the fake pgrep finds
        bool running;
        std::vector<std::string> calls;
    };
    const Case cases[] = {
        {"Codex", true, {loggedCall("Codex")}},
        {"Codex Helper", true, {loggedCall("Codex"), loggedCall("Codex Helper")}},
        {"nothing", false, {loggedCall("Codex"), loggedCall("Codex Helper")}},
    };
    ScopedEnv path("PATH", bin);
    for (const Case& c : cases) {
        std::filesystem::remove(log);
        // The name asked for is the last argument.
        fakePgrep(bin, "for last; do :; done\n[ \"$last\" = '" + c.matching + "' ]\n");
        EXPECT_EQ(running(), c.running) << c.matching;
        EXPECT_EQ(calls(), c.calls) << c.matching;
    }
}

TEST_F(ProcessCheckTest, EveryFailureOfPgrepReadsAsNotRunning) {
    struct Case {
        std::string what;
        std::function<void()> make;
    };
    const Case cases[] = {
        {"exit status 2", [&] { fakePgrep(bin, "exit 2\n"); }},
        {"killed by a signal", [&] { fakePgrep(bin, "kill -KILL $$\nexit 0\n"); }},
        {"not executable", [&] { writeFile(bin + "/pgrep", "#!/bin/sh\nexit 0\n", 0644); }},
        {"a directory", [&] { makeDirs(bin + "/pgrep"); }},
        {"cannot start", [&] { writeFile(bin + "/pgrep", "#!/nonexistent/sh\nexit 0\n", 0755); }},
        {"no pgrep in the folder", [&] { makeDirs(bin); }},
    };
    ScopedEnv path("PATH", bin);
    for (const Case& c : cases) {
        std::filesystem::remove_all(bin);
        c.make();
        EXPECT_FALSE(running()) << c.what;
    }
}

TEST_F(ProcessCheckTest, WithoutASearchPathNothingRuns) {
    fakePgrep(bin, "exit 0\n");
    ScopedCwd cwd(bin);
    for (const std::optional<std::string>& value : {std::optional<std::string>(""), std::optional<std::string>()}) {
        ScopedEnv path("PATH", value);
        EXPECT_FALSE(running()) << value.value_or("(unset)");
    }
    EXPECT_EQ(calls(), std::vector<std::string>{});
}

TEST_F(ProcessCheckTest, EmptyAndRelativeSearchPathElementsAreSkipped) {
    // A pgrep in the working directory would report Codex as running; only
    // the one found through an absolute element may run.
    fakePgrep(root / "cwdbin", "exit 0\n");
    writeScript(root.path(), "pgrep", "echo relative >> '" + log + "'\nexit 0\n");
    const std::string absolute = root / "absbin";
    makeDirs(absolute);
    writeScript(absolute, "pgrep", "echo absolute >> '" + log + "'\nexit 1\n");
    ScopedCwd cwd(root.path());

    for (const std::string& value : {std::string(":cwdbin:.:./cwdbin"), std::string("cwdbin::") + absolute}) {
        std::filesystem::remove(log);
        ScopedEnv path("PATH", value);
        EXPECT_FALSE(running()) << value;
        const std::vector<std::string> want = value.find(absolute) == std::string::npos
                                                  ? std::vector<std::string>{}
                                                  : std::vector<std::string>{"absolute", "absolute"};
        EXPECT_EQ(calls(), want) << value;
    }
}

// Points one of this process's descriptors elsewhere while it lives.
class Redirect {
public:
    Redirect(int fd, int to) : fd_(fd), saved_(::dup(fd)) { ::dup2(to, fd); }
    ~Redirect() {
        ::dup2(saved_, fd_);
        ::close(saved_);
    }

private:
    int fd_;
    int saved_;
};

TEST_F(ProcessCheckTest, PgrepGetsNoInputAndItsOutputGoesNowhere) {
    fakePgrep(bin, "if read line; then echo \"read $line\" >> '" + log +
                       "'; fi\n"
                       "echo pgrep-out\necho pgrep-err >&2\nexit 1\n");
    ScopedEnv path("PATH", bin);
    int input[2];
    ASSERT_EQ(::pipe(input), 0);
    ASSERT_EQ(::write(input[1], "typed\ntyped\n", 12), 12);
    ::close(input[1]);
    const std::string sink = root / "sink";
    const int sinkFd = ::open(sink.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(sinkFd, 0);
    {
        Redirect in(0, input[0]);
        Redirect out(1, sinkFd);
        Redirect err(2, sinkFd);
        EXPECT_FALSE(running());
    }
    ::close(input[0]);
    ::close(sinkFd);
    EXPECT_EQ(readFile(sink), "");
    EXPECT_EQ(calls(), (std::vector<std::string>{loggedCall("Codex"), loggedCall("Codex Helper")}));
}

TEST_F(ProcessCheckTest, PgrepStartsWithTheDefaultSignalDispositions) {
    // The tool ignores SIGPIPE for itself (as this test binary does); a pgrep
    // that inherited that would survive this signal and report a match.
    const auto previous = ::signal(SIGPIPE, SIG_IGN);
    fakePgrep(bin, "kill -PIPE $$\nexit 0\n");
    ScopedEnv path("PATH", bin);
    EXPECT_FALSE(running());
    EXPECT_EQ(calls().size(), 2u);
    ::signal(SIGPIPE, previous);
}

TEST_F(ProcessCheckTest, PgrepStartsWithNoSignalHeld) {
    // A pgrep started while the tool holds its signals must not hold them.
    fakePgrep(bin, "kill -USR1 $$\nexit 0\n");
    ScopedEnv path("PATH", bin);
    const TerminationHold hold;
    EXPECT_FALSE(running());
    EXPECT_EQ(calls().size(), 2u);
}

// A copy of a harmless long-running program, started under a chosen name so
// that the system knows the process by it; killed and reaped at the end. The
// name is both the file's and argv[0]: Linux's pgrep matches the kernel's
// name, taken from the file, while Apple's matches the base name of argv[0]
// where it may read the arguments (root may), and the kernel's otherwise.
class NamedProcess {
public:
    /// Runs as `user` and `group` when given (root only), else as this process.
    NamedProcess(const TempDir& dir, const std::string& name, std::optional<uid_t> user = std::nullopt,
                 gid_t group = 0) {
        const std::string program = dir / name;
        std::filesystem::copy_file("/bin/sleep", program);
        std::filesystem::permissions(program, std::filesystem::perms(0755));
        std::string arg0 = name, seconds = "60";
        char* argv[] = {arg0.data(), seconds.data(), nullptr};
        char* envp[] = {nullptr};
        // The pipe closes when the program has started in the child.
        int started[2];
        if (::pipe(started) != 0) return;
        ::fcntl(started[1], F_SETFD, FD_CLOEXEC);
        pid_ = ::fork();
        if (pid_ == 0) {
            const int null = ::open("/dev/null", O_RDONLY);
            if (null < 0 || ::dup2(null, 0) < 0) ::_exit(127);
            if (user && (::setgroups(0, nullptr) != 0 || ::setgid(group) != 0 || ::setuid(*user) != 0)) ::_exit(127);
            ::execve(program.c_str(), argv, envp);
            ::_exit(127);
        }
        ::close(started[1]);
        char byte;
        while (::read(started[0], &byte, 1) < 0 && errno == EINTR) {
        }
        ::close(started[0]);
    }
    ~NamedProcess() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGKILL);
        int status = 0;
        while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
        }
    }
    NamedProcess(const NamedProcess&) = delete;
    NamedProcess& operator=(const NamedProcess&) = delete;
    bool started() const { return pid_ > 0; }

private:
    pid_t pid_ = -1;
};

std::string systemPgrep() {
    for (const char* candidate : {"/usr/bin/pgrep", "/bin/pgrep"}) {
        if (::access(candidate, X_OK) == 0) return candidate;
    }
    return {};
}

TEST_F(ProcessCheckTest, SystemPgrepFindsAProcessNamedExactlyCodexHelper) {
    const std::string pgrep = systemPgrep();
    ASSERT_FALSE(pgrep.empty()) << "the system's pgrep is needed for this test";
    // The tool's own check: on a Mac Apple's pgrep whatever PATH holds,
    // elsewhere the one found through PATH.
    ScopedEnv path("PATH", std::filesystem::path(pgrep).parent_path().string());
    const auto check = [] { return IsCodexRunning(PlatformMacOS).value_or(false); };
    if (check()) GTEST_SKIP() << "a process named Codex or Codex Helper already runs on this machine";

    {
        NamedProcess longer(root, "Codex Helper2");
        ASSERT_TRUE(longer.started());
        EXPECT_FALSE(check()) << "a longer name must not match";
    }
    NamedProcess helper(root, "Codex Helper");
    ASSERT_TRUE(helper.started());
    EXPECT_TRUE(check());
}

TEST_F(ProcessCheckTest, AnotherUsersCodexDoesNotCount) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to start processes as other users";
    const struct passwd* nobody = ::getpwnam("nobody");
    ASSERT_NE(nobody, nullptr);
    const uid_t theirUid = nobody->pw_uid;
    const gid_t theirGid = nobody->pw_gid;
    const std::string pgrep = systemPgrep();
    ASSERT_FALSE(pgrep.empty()) << "the system's pgrep is needed for this test";
    ScopedEnv path("PATH", std::filesystem::path(pgrep).parent_path().string());

    // Any user may start a program named Codex.
    std::filesystem::permissions(root.path(), std::filesystem::perms(0755));
    NamedProcess theirs(root, "Codex", theirUid, theirGid);
    ASSERT_TRUE(theirs.started());
    EXPECT_TRUE(pgrepFindsCodex(pgrep, kBuildHost, theirUid)) << "their process is there to be found";
    // The tool's whole check, run as a user of its own, for whom no other
    // test starts a Codex: their process does not count.
    constexpr uid_t kMe = 54321;
    const pid_t pid = ::fork();
    if (pid == 0) {
        if (::setgid(kMe) != 0 || ::setuid(kMe) != 0) ::_exit(2);
        ::_exit(IsCodexRunning(PlatformMacOS).value_or(true) ? 1 : 0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
}

}  // namespace
}  // namespace codex::testing
