// Root in another user's home acts as that user; a termination signal waits
// for the end of the work it would cut in two.
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "internal/codex/error.hpp"
#include "internal/codex/identity.hpp"
#include "internal/codex/platform.hpp"
#include "internal/codex/termination_hold.hpp"
#include "support/harness.hpp"

namespace codex::testing {
namespace {

constexpr uid_t kUser = 4242;
constexpr gid_t kGroup = 4343;

// Runs `body` in a child process and returns its wait status, so that a
// change of identity or a signal never reaches the test process.
int inChild(const std::function<int()>& body) {
    const pid_t pid = ::fork();
    if (pid == 0) ::_exit(body());
    int status = 0;
    ::waitpid(pid, &status, 0);
    return status;
}

std::string describe(const Result<std::optional<Identity>>& who) {
    if (!who) return "error " + who.error().text;
    if (!*who) return "none";
    return std::to_string((*who)->uid) + ":" + std::to_string((*who)->gid) + ":" + (*who)->name;
}

TEST(IdentityForTest, RootTakesTheOwnerOfTheHomeOrOfWhatStandsInIt) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to give folders away";
    TempDir root;
    const std::string home = root / "home";
    makeDirs(home);
    const CodexPaths paths = ResolveCodexPaths(home);

    // Root's own home, and a run that is not root's, stay as they are.
    EXPECT_EQ(describe(identityFor(paths, 0)), "none");
    ASSERT_EQ(::chown(home.c_str(), kUser, kGroup), 0);
    EXPECT_EQ(describe(identityFor(paths, 1000)), "none");
    // An id without an entry in the user database keeps the folder's group.
    EXPECT_EQ(describe(identityFor(paths, 0)), "4242:4343:");
    // The home decides, whatever owns the Codex folder inside it.
    makeDirs(paths.CodexDir);
    EXPECT_EQ(describe(identityFor(paths, 0)), "4242:4343:");

    // A home that is not there yet: the folder it would be made in decides.
    const CodexPaths deeper = ResolveCodexPaths(home + "/a/b");
    EXPECT_EQ(describe(identityFor(deeper, 0)), "4242:4343:");
    // A home below a regular file is left to the run to report.
    writeFile(root / "file", "", 0644);
    EXPECT_EQ(describe(identityFor(ResolveCodexPaths(root / "file"), 0)), "none");

    // In root's own home, a Codex folder of someone else's, or a link that
    // someone else placed there, is theirs.
    const std::string rootHome = root / "roothome";
    makeDirs(rootHome + "/.codex");
    const CodexPaths rootPaths = ResolveCodexPaths(rootHome);
    EXPECT_EQ(describe(identityFor(rootPaths, 0)), "none");
    ASSERT_EQ(::chown(rootPaths.CodexDir.c_str(), kUser, kGroup), 0);
    EXPECT_EQ(describe(identityFor(rootPaths, 0)), "4242:4343:");
    ASSERT_EQ(::rmdir(rootPaths.CodexDir.c_str()), 0);
    ASSERT_EQ(::symlink(root.path().c_str(), rootPaths.CodexDir.c_str()), 0);
    ASSERT_EQ(::lchown(rootPaths.CodexDir.c_str(), kUser, kGroup), 0);
    EXPECT_EQ(describe(identityFor(rootPaths, 0)), "4242:4343:");
}

TEST(IdentityForTest, AKnownUserBringsNameAndPrimaryGroup) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to give folders away";
    const struct passwd* nobody = ::getpwnam("nobody");
    if (nobody == nullptr) GTEST_SKIP() << "no user nobody";
    const uid_t uid = nobody->pw_uid;
    const gid_t gid = nobody->pw_gid;
    TempDir root;
    makeDirs(root / "home");
    ASSERT_EQ(::chown((root / "home").c_str(), uid, 0), 0);
    EXPECT_EQ(describe(identityFor(ResolveCodexPaths(root / "home"), 0)),
              std::to_string(uid) + ":" + std::to_string(gid) + ":nobody");
}

TEST(BecomeIdentityTest, EveryIdIsTheUsersAndRootIsGone) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to change identity";
    const int status = inChild([] {
        if (!becomeIdentity(Identity{kUser, kGroup, ""})) return 2;
        gid_t groups[8];
        const int n = ::getgroups(8, groups);
        if (n != 1 || groups[0] != kGroup) return 3;
        if (::getuid() != kUser || ::geteuid() != kUser || ::getgid() != kGroup || ::getegid() != kGroup) return 4;
        return ::setuid(0) == 0 ? 5 : 0;
    });
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

TEST(BecomeIdentityTest, AFailedSwitchSaysWhichStepFailed) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to change identity";
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    const int status = inChild([&] {
        ::close(fds[0]);
        // A process that is no longer root cannot take another identity.
        if (::setgid(kGroup) != 0 || ::setuid(kUser) != 0) return 2;
        const Status st = becomeIdentity(Identity{kUser + 1, kGroup + 1, ""});
        const std::string text = st ? "ok" : st.error().text;
        (void)!::write(fds[1], text.data(), text.size());
        return 0;
    });
    ::close(fds[1]);
    std::string text;
    char buf[256];
    for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) text.append(buf, static_cast<size_t>(n));
    ::close(fds[0]);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_EQ(text, "setgroups 4344: operation not permitted");
}

// Raises `sig` in a child under a hold, and gives what the child wrote
// before the hold ended ("held"), after it ("-survived"), and its status.
std::pair<std::string, int> raiseUnderHold(int sig) {
    int fds[2];
    if (::pipe(fds) != 0) return {"pipe failed", 0};
    const int status = inChild([&] {
        ::close(fds[0]);
        const struct rlimit noCore {};
        ::setrlimit(RLIMIT_CORE, &noCore);  // several of the signals dump core
        ::signal(sig, SIG_DFL);
        TerminationHold hold;
        ::raise(sig);
        (void)!::write(fds[1], "held", 4);
        hold.release();
        (void)!::write(fds[1], "-survived", 9);
        return 0;
    });
    ::close(fds[1]);
    char buf[32] = {};
    const ssize_t n = ::read(fds[0], buf, sizeof buf - 1);
    ::close(fds[0]);
    return {std::string(buf, n > 0 ? static_cast<size_t>(n) : 0), status};
}

TEST(TerminationHoldTest, ASignalThatWouldEndTheProcessWaitsForTheEndOfTheHoldThenActs) {
    std::vector<int> ending = {SIGHUP,  SIGINT,  SIGTERM, SIGQUIT,   SIGABRT, SIGTRAP, SIGSYS, SIGPIPE,
                               SIGALRM, SIGUSR1, SIGUSR2, SIGVTALRM, SIGPROF, SIGXCPU, SIGXFSZ};
#if defined(SIGIO) && defined(__linux__)
    ending.push_back(SIGIO);  // elsewhere discarded by default
#endif
#ifdef SIGPWR
    ending.push_back(SIGPWR);
#endif
#ifdef SIGRTMIN
    for (int sig = SIGRTMIN; sig <= SIGRTMAX; ++sig) ending.push_back(sig);
#endif
    for (const int sig : ending) {
        SCOPED_TRACE(sig);
        const auto [written, status] = raiseUnderHold(sig);
        EXPECT_EQ(written, "held");
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == sig) << status;
    }
}

TEST(TerminationHoldTest, AFaultOfTheProcessActsAtOnce) {
    for (const int sig : {SIGSEGV, SIGBUS, SIGFPE, SIGILL}) {
        SCOPED_TRACE(sig);
        const auto [written, status] = raiseUnderHold(sig);
        EXPECT_EQ(written, "");
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == sig) << status;
    }
}

TEST(TerminationHoldTest, AnIgnoredSignalStaysIgnored) {
    const int status = inChild([] {
        ::signal(SIGHUP, SIG_IGN);
        {
            TerminationHold hold;
            ::raise(SIGHUP);
        }
        return 7;
    });
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 7) << status;
}

}  // namespace
}  // namespace codex::testing
