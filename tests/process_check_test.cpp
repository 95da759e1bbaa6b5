// The check for a running Codex: which processes count, how this host lists
// them, and which pgrep may run.
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>

#include "internal/codex/error.hpp"
#include "internal/codex/platform.hpp"
#include "internal/codex/platform_detail.hpp"
#include "internal/codex/termination_hold.hpp"
#include "support/harness.hpp"

namespace codex::testing {
namespace {

constexpr uid_t kMe = 501;
constexpr uid_t kOther = 502;

// The bundles of a Mac and their identifiers.
std::string bundleIdentifier(const std::string& bundle) {
    // Two bundles are called ChatGPT.app but carry different identifiers, so a rule that looked at
    // the bundle's name alone would fail the table below.
    static const std::map<std::string, std::string> ids = {
        {"/Applications/ChatGPT.app", "com.openai.codex"},
        {"/Users/user/Applications/ChatGPT 2.app", "com.openai.codex"},
        {"/Applications/Codex.app", "com.openai.codex"},
        {"/Applications/ChatGPT Classic.app", "com.openai.chat"},
        {"/Applications/Old/ChatGPT.app", "com.openai.chat"},
        {"/Applications/Editor.app", "com.example.editor"},
    };
    const auto it = ids.find(bundle);
    // A path outside the table gives an empty identifier, which is how the case of the unreadable
    // bundle under /Volumes comes about.
    return it == ids.end() ? "" : it->second;
}

// Each case feeds a process list to the rule as user kMe. The GPU helper's name is cut to 15
// characters, "Codex Helper (G", while its path still holds the whole name. Where an app and a
// session both run, the session is listed first, so taking the first match would give the wrong
// name.
TEST(RunningCodexName, TheUsersCodexInAnyOfItsFormsAndNothingElse) {
    const std::string app = "/Applications/ChatGPT.app/Contents";
    const struct {
        const char* what;
        std::vector<RunningProcess> processes;
        // The name expected back; empty when no process in the list counts.
        std::string shown;
    } cases[] = {
        {"today's app", {{kMe, "ChatGPT", app + "/MacOS/ChatGPT"}}, "ChatGPT（Codex）"},
        {"its renderer helper",
         {{kMe, "ChatGPT Helper (Renderer)",
           app + "/Frameworks/ChatGPT Helper (Renderer).app/Contents/MacOS/ChatGPT Helper (Renderer)"}},
         "ChatGPT（Codex）"},
        {"its app-server", {{kMe, "codex", app + "/Resources/codex"}}, "ChatGPT（Codex）"},
        {"its command-line app",
         {{kMe, "codex", app + "/Resources/codex-cli/CodexCLI.app/Contents/MacOS/codex"}},
         "ChatGPT（Codex）"},
        {"a copy under another name",
         {{kMe, "ChatGPT", "/Users/user/Applications/ChatGPT 2.app/Contents/MacOS/ChatGPT"}},
         "ChatGPT 2（Codex）"},
        {"the app as it shipped first", {{kMe, "Codex", "/Applications/Codex.app/Contents/MacOS/Codex"}}, "Codex"},
        {"the first app's helper, listed by name", {{kMe, "Codex Helper", ""}}, "Codex"},
        {"the first app's GPU helper, by its program",
         {{kMe, "Codex Helper (G", "/x/Codex Helper (GPU).app/Contents/MacOS/Codex Helper (GPU)"}},
         "Codex"},
        {"a command-line session", {{kMe, "codex", "/usr/local/lib/node_modules/@openai/codex/vendor/codex"}}, "codex"},
        {"a session listed by name", {{kMe, "codex", ""}}, "codex"},
        {"an editor's app-server", {{kMe, "codex", "/Applications/Editor.app/Contents/Resources/codex"}}, "codex"},
        {"the app named before a session",
         {{kMe, "codex", "/usr/local/bin/codex"}, {kMe, "ChatGPT", app + "/MacOS/ChatGPT"}},
         "ChatGPT（Codex）"},
        {"the first app named before a session", {{kMe, "codex", ""}, {kMe, "Codex", ""}}, "Codex"},
        // Not Codex.
        {"the classic chat app",
         {{kMe, "ChatGPT", "/Applications/ChatGPT Classic.app/Contents/MacOS/ChatGPT"},
          {kMe, "ChatGPT Helper",
           "/Applications/ChatGPT Classic.app/Contents/Frameworks/ChatGPT Helper.app/Contents/"
           "MacOS/ChatGPT Helper"}},
         ""},
        {"the classic chat app under the old name",
         {{kMe, "ChatGPT", "/Applications/Old/ChatGPT.app/Contents/MacOS/ChatGPT"}},
         ""},
        {"a bundle whose identifier cannot be read",
         {{kMe, "ChatGPT", "/Volumes/x/ChatGPT.app/Contents/MacOS/ChatGPT"}},
         ""},
        {"ChatGPT listed by name alone", {{kMe, "ChatGPT", ""}}, ""},
        {"another user's app, helper and session",
         {{kOther, "ChatGPT", app + "/MacOS/ChatGPT"}, {kOther, "Codex Helper", ""}, {kOther, "codex", ""}},
         ""},
        {"longer names", {{kMe, "Codex Helper2", ""}, {kMe, "codex-qelvix-config", ""}, {kMe, "codex2", ""}}, ""},
        {"a program called ChatGPT.app", {{kMe, "ChatGPT.app", "/usr/local/bin/ChatGPT.app"}}, ""},
        {"nothing", {}, ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(runningCodexName(c.processes, kMe, bundleIdentifier), c.shown) << c.what;
    }
    // Where the system gives no bundles, names alone decide.
    EXPECT_EQ(runningCodexName({{kMe, "ChatGPT", app + "/MacOS/ChatGPT"}}, kMe, nullptr), "");
}

// Of the six lines given, three are read. The blank line, the one without a leading number and the
// one that starts with a space are passed over without spoiling their neighbours.
TEST(ProcessesFromPgrep, ReadsTheNamesOfItsListing) {
    const std::vector<RunningProcess> got = processesFromPgrep(
        "1 launchd\n4242 Codex Helper (Renderer)\n77 codex\n\nnot a line\n 8 x\n", kMe);
    std::vector<std::string> names;
    for (const RunningProcess& p : got) {
        // The listing has no user column, so the uid given by the caller is put on each entry; the
        // path stays empty because pgrep -l prints just the number and the name.
        EXPECT_EQ(p.uid, kMe);
        EXPECT_EQ(p.executable, "");
        names.push_back(p.name);
    }
    // Only the first space separates number from name, so "Codex Helper (Renderer)" keeps its own
    // spaces.
    EXPECT_EQ(names, (std::vector<std::string>{"launchd", "Codex Helper (Renderer)", "codex"}));
    // Without -l pgrep would print bare process numbers, and -u limits the listing to one
    // effective user.
    EXPECT_EQ(pgrepArguments(501), (std::vector<std::string>{"-l", "-u", "501"}));
}

// The check as this host makes it with a pgrep from PATH; on a Mac the
// tool lists processes itself, and these tests run the test build there.
class ProcessCheckTest : public ::testing::Test {
protected:
    void SetUp() override {
        // A skip raised in SetUp also keeps the test body from running.
        if constexpr (kBuildHost == HostKind::Apple) GTEST_SKIP() << "Apple's build lists processes itself";
    }
    // Must stay ahead of bin and log: members are initialised in order of declaration, and both
    // paths are built from this one.
    TempDir root;
    std::string bin = root / "bin";
    std::string log = root / "pgrep.log";

    // A pgrep that logs each call as "arg|arg|" on its own line and then runs `tail`.
    void fakePgrep(const std::string& dir, const std::string& tail) {
        makeDirs(dir);
        // printf repeats its format for each argument and echo ends the line, so the call "pgrep
        // -l -u 501" is logged as "-l|-u|501|". The log is appended to, so a second call would
        // show as a second line.
        writeScript(dir, "pgrep", "printf '%s|' \"$@\" >> '" + log + "'\necho >> '" + log + "'\n" + tail);
    }
    // A log that does not exist means that no fake has run since it was last removed.
    std::string calls() { return pathExists(log) ? readFile(log) : ""; }
    static std::string running() {
        // The platform asked about is macOS although the host is another system, which is what
        // leads the check to pgrep here.
        const Result<std::string> r = IsCodexRunning(PlatformMacOS);
        EXPECT_TRUE(r) << r.error().text;
        // No test expects "?", so an error also fails the caller's comparison and cannot pass for
        // "not running".
        return r ? *r : "?";
    }
    std::string loggedCall() const { return "-l|-u|" + std::to_string(::geteuid()) + "|\n"; }
};

// pgrep exits with 0 when something matched, 1 when nothing did and higher on an error. The last
// case prints a Codex but exits with 2, and the name must be dropped.
TEST_F(ProcessCheckTest, OnePgrepListsTheUsersProcesses) {
    const struct {
        std::string listing;
        int status;
        std::string shown;
    } cases[] = {
        {"1 init\n4242 Codex\n", 0, "Codex"},
        {"4242 Codex Helper\n", 0, "Codex"},
        {"9 codex\n", 0, "codex"},
        {"9 ChatGPT\n9 Codex Helper2\n", 0, ""},
        {"", 1, ""},
        {"4242 Codex\n", 2, ""},  // pgrep failed: nothing it said counts
    };
    ScopedEnv path("PATH", bin);
    for (const auto& c : cases) {
        // The fakes append, so a line left from the round before would break the comparison of
        // calls.
        std::filesystem::remove(log);
        // The listing becomes printf's format inside single quotes, so a case must contain neither
        // a percent sign nor a single quote.
        fakePgrep(bin, "printf '" + c.listing + "'\nexit " + std::to_string(c.status) + "\n");
        EXPECT_EQ(running(), c.shown) << c.listing;
        // Equality with one logged line proves both the arguments and that pgrep was started
        // exactly once.
        EXPECT_EQ(calls(), loggedCall()) << c.listing;
    }
}

// Where the script can run at all, it prints "1 Codex" before it dies, so a check that trusted the
// output without looking at how the process ended would report Codex.
TEST_F(ProcessCheckTest, EveryFailureOfPgrepReadsAsNotRunning) {
    const struct {
        std::string what;
        std::function<void()> make;
    } cases[] = {
        {"killed by a signal", [&] { fakePgrep(bin, "echo '1 Codex'\nkill -KILL $$\n"); }},
        {"not executable", [&] { writeFile(bin + "/pgrep", "#!/bin/sh\necho '1 Codex'\n", 0644); }},
        {"a directory", [&] { makeDirs(bin + "/pgrep"); }},
        {"cannot start", [&] { writeFile(bin + "/pgrep", "#!/nonexistent/sh\necho '1 Codex'\n", 0755); }},
        {"no pgrep in the folder", [&] { makeDirs(bin); }},
    };
    ScopedEnv path("PATH", bin);
    for (const auto& c : cases) {
        // The cases leave a file or a folder at the same path; without a clean start, making the
        // folder named pgrep would run into the file of the case before.
        std::filesystem::remove_all(bin);
        c.make();
        EXPECT_EQ(running(), "") << c.what;
    }
}

TEST_F(ProcessCheckTest, OnlyAPgrepThatNoOtherUserCouldHavePlacedRuns) {
    const struct passwd* nobody = ::getpwnam("nobody");
    ASSERT_NE(nobody, nullptr);
    const std::string theirs = root / "theirs";
    fakePgrep(theirs, "echo '1 Codex'\n");
    // Giving a folder to another user takes root's rights; without them the test stops at this
    // assertion.
    ASSERT_EQ(::chown(theirs.c_str(), nobody->pw_uid, nobody->pw_gid), 0);
    const std::string shared = root / "shared";
    // Here the folder becomes writable by its group; in the next setup the folder is left alone
    // and the script itself is made writable by others.
    fakePgrep(shared, "echo '1 Codex'\n");
    ::chmod(shared.c_str(), 0775);
    const std::string openFile = root / "open";
    fakePgrep(openFile, "echo '1 Codex'\n");
    ::chmod((openFile + "/pgrep").c_str(), 0757);
    // Empty and relative elements are skipped too.
    fakePgrep(root / "cwdbin", "echo '1 Codex'\n");
    // With this working directory the relative element "cwdbin" would lead to a real, runnable
    // fake, so skipping it is a decision of the check and not a failed lookup.
    ScopedCwd cwd(root.path());
    for (const std::string& value : {theirs, shared, openFile, std::string(":cwdbin:."), std::string("")}) {
        std::filesystem::remove(log);
        ScopedEnv path("PATH", value);
        EXPECT_EQ(running(), "") << value;
        // An empty log shows that the script was not started, which is more than its output being
        // ignored.
        EXPECT_EQ(calls(), "") << value;
    }
    // Past them, the first one that passes runs.
    fakePgrep(bin, "echo '1 codex'\n");
    // The rejected fakes list "Codex" and the accepted one "codex", so the returned name tells
    // which of them ran.
    ScopedEnv path("PATH", theirs + ":cwdbin:" + shared + ":" + bin);
    std::filesystem::remove(log);
    EXPECT_EQ(running(), "codex");
    // All the fakes share one log, so a rejected one that ran first would add a line here.
    EXPECT_EQ(calls(), loggedCall());
}

// Points one of this process's descriptors elsewhere while it lives.
class Redirect {
public:
    // saved_ is filled before the body runs, so it duplicates the original target; dup2 then
    // closes fd, and that copy alone can bring the target back.
    Redirect(int fd, int to) : fd_(fd), saved_(::dup(fd)) { ::dup2(to, fd); }
    ~Redirect() {
        ::dup2(saved_, fd_);
        ::close(saved_);
    }

private:
    int fd_;
    // Owned by this object, and closed once the original is back in place.
    int saved_;
};

TEST_F(ProcessCheckTest, PgrepGetsNoInputAndNothingReachesTheTerminal) {
    // The script logs a line if it can read one, and writes to standard error. Its exit status 1
    // is the ordinary "nothing matched", so the result itself is unremarkable.
    fakePgrep(bin, "if read line; then echo \"read $line\" >> '" + log +
                       "'; fi\n"
                       "echo pgrep-err >&2\nexit 1\n");
    ScopedEnv path("PATH", bin);
    int input[2];
    ASSERT_EQ(::pipe(input), 0);
    // Twelve bytes fit in a pipe's buffer, so this cannot block. With the writing end closed next,
    // a reader would get the two lines and then end of input instead of hanging.
    ASSERT_EQ(::write(input[1], "typed\ntyped\n", 12), 12);
    ::close(input[1]);
    const std::string sink = root / "sink";
    const int sinkFd = ::open(sink.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(sinkFd, 0);
    {
        // The inner block puts the three descriptors back before the sink is closed and read.
        Redirect in(0, input[0]);
        Redirect out(1, sinkFd);
        Redirect err(2, sinkFd);
        EXPECT_EQ(running(), "");
    }
    ::close(input[0]);
    ::close(sinkFd);
    EXPECT_EQ(readFile(sink), "");
    // A script that had got at the pipe would have added "read typed" after the call.
    EXPECT_EQ(calls(), loggedCall());
}

TEST_F(ProcessCheckTest, PgrepStartsWithDefaultSignalsAndNoneHeld) {
    // The tool ignores SIGPIPE for itself (as this test binary does); a pgrep
    // that inherited that would survive this signal and list a Codex.
    const auto previous = ::signal(SIGPIPE, SIG_IGN);
    // Under the default action the shell dies at the kill and never reaches the echo.
    fakePgrep(bin, "kill -PIPE $$\necho '1 Codex'\n");
    ScopedEnv path("PATH", bin);
    EXPECT_EQ(running(), "");
    ::signal(SIGPIPE, previous);
    // Nor may it hold the signals the tool holds.
    fakePgrep(bin, "kill -USR1 $$\necho '1 Codex'\n");
    // A blocked signal stays blocked across fork and exec. If the hold were passed on, SIGUSR1
    // would stay pending and the script would go on to list a Codex.
    const TerminationHold hold;
    EXPECT_EQ(running(), "");
}

// A copy of a harmless long-running program, started under a chosen name so
// that the system knows the process by it; killed and reaped at the end.
class NamedProcess {
public:
    /// Runs as `user` and `group` when given (root only), else as this process.
    NamedProcess(const TempDir& dir, const std::string& name, std::optional<uid_t> user = std::nullopt,
                 gid_t group = 0) {
        const std::string program = dir / name;
        // copy_file throws when the target exists, so a name can be used once per folder. On Linux
        // the system takes the process name from the file started and cuts it to 15 characters,
        // which the names used here fit.
        std::filesystem::copy_file("/bin/sleep", program);
        std::filesystem::permissions(program, std::filesystem::perms(0755));
        // Writable strings, since execve takes pointers to non-const characters; they are made
        // before the fork so that the child has nothing to allocate.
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
            // The user is changed last, because after setuid the process would no longer have the
            // right to drop its groups or set its group.
            if (user && (::setgroups(0, nullptr) != 0 || ::setgid(group) != 0 || ::setuid(*user) != 0)) ::_exit(127);
            ::execve(program.c_str(), argv, envp);
            ::_exit(127);
        }
        ::close(started[1]);
        // The read returns 0 once no writing end is open, which is when exec closes the child's
        // copy or the child exits. Until the exec the child still bears the test binary's name,
        // and a listing made then would miss it.
        char byte;
        while (::read(started[0], &byte, 1) < 0 && errno == EINTR) {
        }
        ::close(started[0]);
    }
    ~NamedProcess() {
        // Needed before the kill: a pid of -1 would send SIGKILL to every process this user may
        // signal.
        if (pid_ <= 0) return;
        ::kill(pid_, SIGKILL);
        int status = 0;
        // Until it is reaped, a killed child keeps its entry in the process table.
        while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
        }
    }
    // A copy would kill and reap the same pid a second time, when the system may have given it to
    // another process.
    NamedProcess(const NamedProcess&) = delete;
    NamedProcess& operator=(const NamedProcess&) = delete;
    // pid_ stays -1 when the pipe or the fork fails, and the tests then stop before they look for
    // the process.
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
    ScopedEnv path("PATH", std::filesystem::path(pgrep).parent_path().string());
    // The next expectation is an empty answer, which a real Codex of this user would spoil.
    if (!running().empty()) GTEST_SKIP() << "something of Codex already runs on this machine as this user";
    {
        // The block ends this process before the helper starts, so the two are never listed
        // together.
        NamedProcess longer(root, "Codex Helper2");
        ASSERT_TRUE(longer.started());
        EXPECT_EQ(running(), "") << "a longer name must not match";
    }
    NamedProcess helper(root, "Codex Helper");
    ASSERT_TRUE(helper.started());
    EXPECT_EQ(running(), "Codex");
}

TEST_F(ProcessCheckTest, AnotherUsersCodexDoesNotCount) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to start processes as other users";
    const struct passwd* nobody = ::getpwnam("nobody");
    ASSERT_NE(nobody, nullptr);
    const std::string pgrep = systemPgrep();
    ASSERT_FALSE(pgrep.empty()) << "the system's pgrep is needed for this test";
    ScopedEnv path("PATH", std::filesystem::path(pgrep).parent_path().string());

    // Any user may start a program named Codex.
    std::filesystem::permissions(root.path(), std::filesystem::perms(0755));
    // The child becomes nobody before it executes the copy, so that user must be able to enter the
    // folder, as just allowed.
    NamedProcess theirs(root, "Codex", nobody->pw_uid, nobody->pw_gid);
    ASSERT_TRUE(theirs.started());
    // The tool's whole check, run as a user of its own, for whom no other
    // test starts a Codex: their process does not count.
    constexpr uid_t kLoner = 54321;
    // Giving up root cannot be undone, so a child does it and the test process keeps its rights.
    const pid_t pid = ::fork();
    if (pid == 0) {
        if (::setgid(kLoner) != 0 || ::setuid(kLoner) != 0) ::_exit(2);
        // Called directly, since a failed expectation in the child would not reach the parent's
        // test result. The answer travels as the exit status: 0 for no Codex, 1 for a wrong answer
        // or an error, 2 when the user could not be changed. _exit also skips the destructors, so
        // the child does not kill the other user's process.
        const Result<std::string> r = IsCodexRunning(PlatformMacOS);
        ::_exit(r && r->empty() ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
}

}  // namespace
}  // namespace codex::testing
