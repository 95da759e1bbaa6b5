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

TEST(OwnerOfTest, AKnownUserBringsNameAndPrimaryGroupAnUnknownIdTheFilesGroup) {
    struct stat st {};
    st.st_uid = kUser;
    st.st_gid = kGroup;
    auto who = ownerOf(st);
    ASSERT_TRUE(who) << who.error().text;
    EXPECT_EQ(*who, (Identity{kUser, kGroup, ""}));

    const struct passwd* nobody = ::getpwnam("nobody");
    if (nobody == nullptr) GTEST_SKIP() << "no user nobody";
    const Identity expected{nobody->pw_uid, nobody->pw_gid, "nobody"};
    st.st_uid = nobody->pw_uid;
    st.st_gid = 0;
    who = ownerOf(st);
    ASSERT_TRUE(who) << who.error().text;
    EXPECT_EQ(*who, expected);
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
