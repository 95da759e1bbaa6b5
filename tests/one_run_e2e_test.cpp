// One wizard run at a time: a run that finds the Codex directory held by
// another waits a few seconds for it and then stops with nothing changed; runs
// started together take turns, so the two Codex files always come from one
// run; and a run clears the temporary files that a killed run left behind.
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "internal/codex/config_text_detail.hpp"
#include "support/harness.hpp"
#include "support/wizard.hpp"

namespace codex::testing {
namespace {

using namespace wizard;
using std::chrono::milliseconds;
using std::chrono::steady_clock;

const std::string kAnotherRun = "检测到另一个配置向导正在运行。\n请等它结束后再重新运行此工具。\n";

class OneRunAtATime : public ::testing::Test {
protected:
    TempDir root;
    std::string home = root / "home";
    std::string codex = home + "/.codex";
    std::string bin = fakePgrepDir(root);

    void SetUp() override {
        writeFile(codex + "/config.toml", "model = \"o3\"\n", 0600);
        writeFile(codex + "/auth.json", "{\"OPENAI_API_KEY\": \"sk-old\"}\n", 0600);
    }

    RunResult run(const std::string& mode, const std::string& key) const {
        RunOptions o;
        o.env = toolEnv(home, bin);
        o.stdinData = mode + "\n" + key + "\n" + key + "\n";
        o.timeLimit = milliseconds(30000);
        return runTool(o);
    }

    // Holds the Codex directory's lock as a run of the tool does, until released.
    class OtherRun {
    public:
        explicit OtherRun(const std::string& dir)
            : fd_(::open((dir + "/.codex-qelvix.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600)) {
            EXPECT_GE(fd_, 0);
            EXPECT_EQ(::flock(fd_, LOCK_EX), 0);
        }
        ~OtherRun() { release(); }
        void release() {
            if (fd_ >= 0) ::close(fd_);
            fd_ = -1;
        }

    private:
        int fd_;
    };
};

TEST_F(OneRunAtATime, ARunThatFindsTheDirectoryHeldWaitsThenStopsWithNothingChanged) {
    OtherRun other(codex);
    const auto before = snapshotTree(home);
    const auto start = steady_clock::now();
    const RunResult r = run("", kShortKey);
    const auto waited = steady_clock::now() - start;
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.out, kMenu + kPrompts);
    EXPECT_EQ(r.err, kAnotherRun);
    EXPECT_GE(waited, milliseconds(5000));
    EXPECT_LT(waited, milliseconds(15000));
    EXPECT_EQ(snapshotTree(home), before);
}

TEST_F(OneRunAtATime, ARunThatWaitsGoesOnOnceTheOtherRunEnds) {
    OtherRun other(codex);
    std::thread ending([&] {
        std::this_thread::sleep_for(milliseconds(1000));
        other.release();
    });
    const auto start = steady_clock::now();
    const RunResult r = run("2", kShortKey);
    ending.join();
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_GE(steady_clock::now() - start, milliseconds(1000));
    EXPECT_EQ(readFile(codex + "/auth.json"), authJSONFor(kShortKey));
}

TEST_F(OneRunAtATime, AnotherUsersHoldOnTheDirectoryBlocksNothing) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root";
    const struct passwd* pw = ::getpwnam("nobody");
    if (pw == nullptr) GTEST_SKIP() << "no user nobody";
    ASSERT_EQ(::chmod(codex.c_str(), 0755), 0);
    ASSERT_EQ(run("", kShortKey).exitCode, 0);  // the lock file is there now
    const std::string lock = codex + "/.codex-qelvix.lock";
    const uid_t uid = pw->pw_uid;
    const gid_t gid = pw->pw_gid;
    int ready[2];
    int done[2];
    // Not inherited by the runs of the tool (pipe2 is not on every system).
    auto closedOnExec = [](int(&ends)[2]) {
        return ::pipe(ends) == 0 && ::fcntl(ends[0], F_SETFD, FD_CLOEXEC) == 0 &&
               ::fcntl(ends[1], F_SETFD, FD_CLOEXEC) == 0;
    };
    ASSERT_TRUE(closedOnExec(ready));
    ASSERT_TRUE(closedOnExec(done));
    // Another user, as `setpriv --reuid=nobody flock ~/.codex sleep` would:
    // the directory held with flock, and the lock file tried.
    const int dir = ::open(codex.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(dir, 0);
    const pid_t holder = ::fork();
    ASSERT_GE(holder, 0);
    if (holder == 0) {
        ::close(ready[0]);
        ::close(done[1]);
        char said = 'h';
        if (::setgroups(0, nullptr) != 0 || ::setgid(gid) != 0 || ::setuid(uid) != 0) {
            said = 'u';
        } else if (::flock(dir, LOCK_EX | LOCK_NB) != 0) {
            said = 'd';
        } else if (::open(lock.c_str(), O_RDONLY | O_CLOEXEC) >= 0) {
            said = 'o';
        }
        (void)!::write(ready[1], &said, 1);
        char c;
        (void)!::read(done[0], &c, 1);
        ::_exit(0);
    }
    ::close(dir);
    ::close(ready[1]);
    ::close(done[0]);
    char said = 0;
    ASSERT_EQ(::read(ready[0], &said, 1), 1);
    EXPECT_EQ(said, 'h') << "u: no switch, d: no flock on the directory, o: the lock file opened";

    const auto start = steady_clock::now();
    const RunResult r = run("2", kShortKey);
    EXPECT_LT(steady_clock::now() - start, milliseconds(4000));
    ::close(done[1]);
    ::close(ready[0]);
    int status = 0;
    ::waitpid(holder, &status, 0);
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(readFile(codex + "/auth.json"), authJSONFor(kShortKey));
}

TEST_F(OneRunAtATime, RunsStartedTogetherLeaveBothFilesFromOneRun) {
    // Each run writes its own key and mode; whichever comes last, config.toml
    // and auth.json must be the pair one run wrote.
    struct Started {
        std::string mode, key;
        std::future<RunResult> result;
    };
    std::vector<Started> runs;
    for (int i = 0; i < 4; ++i) {
        Started s{i % 2 == 0 ? "1" : "2", kKeyPrefix + "run" + std::to_string(i) + "-" + keyBody(20), {}};
        s.result = std::async(std::launch::async, [this, mode = s.mode, key = s.key] { return run(mode, key); });
        runs.push_back(std::move(s));
    }
    for (Started& s : runs) {
        const RunResult r = s.result.get();
        EXPECT_EQ(r.exitCode, 0) << r.err;
    }
    const std::string auth = readFile(codex + "/auth.json");
    const std::string config = readFile(codex + "/config.toml");
    int matches = 0;
    for (const Started& s : runs) {
        if (auth != authJSONFor(s.key)) continue;
        ++matches;
        EXPECT_EQ(detectMode(config).Mode, s.mode == "2" ? ModeSimple : ModeProvider) << config;
    }
    EXPECT_EQ(matches, 1) << auth;
    EXPECT_EQ(backupDirs(home).size(), runs.size());
    EXPECT_EQ(tempLeftovers(home), std::vector<std::string>{});
}

TEST_F(OneRunAtATime, ARunClearsTheTemporaryFilesAKilledRunLeft) {
    writeFile(codex + "/.codex-qelvix-3141592653", authJSONFor(kShortKey), 0600);
    writeFile(codex + "/.codex-qelvix-notes.txt", "the user's own", 0600);
    writeFile(root / "elsewhere", "kept");
    ASSERT_EQ(::symlink((root / "elsewhere").c_str(), (codex + "/.codex-qelvix-27").c_str()), 0);
    const RunResult r = run("", kShortKey);
    EXPECT_EQ(r.exitCode, 0) << r.err;
    std::vector<std::string> left = tempLeftovers(home);
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left, (std::vector<std::string>{codex + "/.codex-qelvix-27", codex + "/.codex-qelvix-notes.txt"}));
    EXPECT_EQ(readFile(root / "elsewhere"), "kept");
}

}  // namespace
}  // namespace codex::testing
