// One run at a time: the lock on the Codex directory, and the leftovers of
// earlier runs that a run clears once it holds it.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "internal/codex/fsys.hpp"
#include "internal/codex/run_lock.hpp"
#include "support/harness.hpp"

namespace codex::testing {
namespace {

using std::chrono::milliseconds;
using std::chrono::steady_clock;

fsys::Fd openDir(const std::string& path) {
    auto dir = fsys::openFile(path, O_RDONLY | O_DIRECTORY);
    EXPECT_TRUE(dir) << dir.error().text;
    return dir ? std::move(*dir) : fsys::Fd();
}

ino_t inodeOf(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

TEST(RunLockTest, ASecondLockWaitsItsPatienceThenSaysAnotherRunHoldsIt) {
    TempDir tmp;
    const fsys::Fd first = openDir(tmp.path());
    const fsys::Fd second = openDir(tmp.path());
    {
        auto held = LockCodexDir(first, milliseconds(0));
        ASSERT_TRUE(held) << held.error().text;

        const auto start = steady_clock::now();
        auto refused = LockCodexDir(second, milliseconds(300));
        const auto waited = steady_clock::now() - start;
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().kind, ErrorKind::AnotherRun);
        EXPECT_EQ(refused.error().text, "lock " + tmp.path() + ": another run holds it");
        EXPECT_GE(waited, milliseconds(300));
        EXPECT_LT(waited, milliseconds(3000));
    }
    // The first lock went with its value: the second is taken at once.
    const auto start = steady_clock::now();
    auto taken = LockCodexDir(second, milliseconds(0));
    EXPECT_TRUE(taken) << taken.error().text;
    EXPECT_LT(steady_clock::now() - start, milliseconds(300));
}

TEST(RunLockTest, AWaitingRunTakesTheDirectoryAtThePathOnceTheOtherRunEnds) {
    const struct {
        const char* name;
        // The other run takes its directory away before it ends (as a run
        // whose backup failed removes the one it made), and a new one is made.
        bool replaced;
    } cases[] = {{"the other run just ends", false}, {"the directory is replaced meanwhile", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir tmp;
        const std::string codex = tmp / "codex";
        makeDirs(codex);
        const int other = ::open(codex.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        ASSERT_GE(other, 0);
        ASSERT_EQ(::flock(other, LOCK_EX), 0);
        std::thread ending([&] {
            std::this_thread::sleep_for(milliseconds(300));
            if (c.replaced) {
                std::filesystem::rename(codex, tmp / "old codex");
                makeDirs(codex);
            }
            ::close(other);
        });
        const auto start = steady_clock::now();
        auto claimed = ClaimCodexDir(codex, milliseconds(5000));
        ending.join();
        ASSERT_TRUE(claimed) << claimed.error().text;
        EXPECT_GE(steady_clock::now() - start, milliseconds(300));
        EXPECT_EQ(claimed->made, std::vector<std::string>{});
        // The lock is on the directory now at the path: nobody else takes it.
        auto held = fsys::statOpen(claimed->dir);
        ASSERT_TRUE(held);
        EXPECT_EQ(held->st_ino, inodeOf(codex));
        const fsys::Fd again = openDir(codex);
        auto refused = LockCodexDir(again, milliseconds(0));
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().kind, ErrorKind::AnotherRun);
    }
}

TEST(RunLockTest, OnlyTheToolsOwnLeftoverFilesAreRemoved) {
    TempDir tmp;
    const std::string codex = tmp / "codex";
    writeFile(codex + "/.codex-qelvix-1234", "{\"OPENAI_API_KEY\": \"sk-left-behind\"}", 0600);
    writeFile(codex + "/.codex-qelvix-", "", 0600);
    writeFile(codex + "/config.toml", "model = \"o3\"\n");
    writeFile(codex + "/codex-qelvix-5", "not ours: no leading dot");
    writeFile(codex + "/x.codex-qelvix-6", "not ours: another prefix");
    makeDirs(codex + "/.codex-qelvix-dir");
    writeFile(tmp / "outside", "the target of a link");
    ASSERT_EQ(::symlink((tmp / "outside").c_str(), (codex + "/.codex-qelvix-77").c_str()), 0);

    auto claimed = ClaimCodexDir(codex, milliseconds(0));
    ASSERT_TRUE(claimed) << claimed.error().text;
    EXPECT_EQ(listDir(codex), (std::vector<std::string>{".codex-qelvix-77", ".codex-qelvix-dir", "codex-qelvix-5",
                                                        "config.toml", "x.codex-qelvix-6"}));
    EXPECT_TRUE(isSymlink(codex + "/.codex-qelvix-77"));
    EXPECT_EQ(readFile(tmp / "outside"), "the target of a link");
}

TEST(RunLockTest, FoldersMadeForTheLockAreNamedAndGoAgain) {
    TempDir tmp;
    const std::string home = tmp / "home";
    const std::string codex = home + "/.codex";
    {
        auto claimed = ClaimCodexDir(codex, milliseconds(0));
        ASSERT_TRUE(claimed) << claimed.error().text;
        EXPECT_EQ(claimed->made, (std::vector<std::string>{home, codex}));
        EXPECT_TRUE(RemoveMadeDirs(claimed->made));
    }
    EXPECT_FALSE(pathExists(home));

    // A claim that fails takes away what it made on the way.
    writeFile(tmp / "plain", "a file where a folder must be");
    auto blocked = ClaimCodexDir(tmp / "plain/.codex", milliseconds(0));
    ASSERT_FALSE(blocked);
    EXPECT_EQ(blocked.error().text, "mkdir " + (tmp / "plain") + ": not a directory");
    EXPECT_EQ(listDir(tmp.path()), std::vector<std::string>{"plain"});
}

}  // namespace
}  // namespace codex::testing
