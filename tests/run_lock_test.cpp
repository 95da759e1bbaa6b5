// One run at a time: the lock file in the Codex directory, and the leftovers
// of earlier runs that a run clears once it holds it.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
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

// On failure the test is marked as failed and an empty Fd comes back, as ASSERT cannot be used in
// a function that returns a value. O_DIRECTORY makes the open fail for anything but a folder.
fsys::Fd openDir(const std::string& path) {
    auto dir = fsys::openFile(path, O_RDONLY | O_DIRECTORY);
    EXPECT_TRUE(dir) << dir.error().text;
    return dir ? std::move(*dir) : fsys::Fd();
}

ino_t inodeOf(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

// Both contenders live in one process, each with its own open directory. The 300 ms patience is
// checked from both sides: at least that long, so it did not give up early, and under 3000 ms,
// which leaves room for a slow machine.
TEST(RunLockTest, ASecondLockWaitsItsPatienceThenSaysAnotherRunHoldsIt) {
    TempDir tmp;
    const fsys::Fd first = openDir(tmp.path());
    const fsys::Fd second = openDir(tmp.path());
    {
        // Zero patience means that a lock held elsewhere is reported without waiting. The result
        // must be kept in `held`, because the lock lasts only as long as that value.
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
    // With no patience left to wait, this succeeds only if the end of the block above really
    // released the lock.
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
        // Plays the other run with plain system calls, so the test pins down the lock file's name
        // and the use of flock: ClaimCodexDir must respect a lock that this code's own functions
        // did not take.
        const int other = ::open((codex + "/.codex-qelvix.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        ASSERT_GE(other, 0);
        ASSERT_EQ(::flock(other, LOCK_EX), 0);
        // The swap comes before the close, which is what releases the flock. The waiting claim
        // therefore gets its lock in a folder that has already moved to "old codex", and must
        // notice that and turn to the new one.
        std::thread ending([&] {
            std::this_thread::sleep_for(milliseconds(300));
            if (c.replaced) {
                std::filesystem::rename(codex, tmp / "old codex");
                makeDirs(codex);
            }
            ::close(other);
        });
        const auto start = steady_clock::now();
        // A patience of 5000 ms is far above the 300 ms the thread sleeps, so running out of time
        // would mean the release was missed.
        auto claimed = ClaimCodexDir(codex, milliseconds(5000));
        // Joined before the first ASSERT: that macro returns from the test on failure, and
        // destroying a thread that is still joinable ends the whole program.
        ending.join();
        ASSERT_TRUE(claimed) << claimed.error().text;
        EXPECT_GE(steady_clock::now() - start, milliseconds(300));
        // Empty in both cases: the folder was there at the start, and its replacement was made by
        // the other run, so this claim has nothing of its own to take away later.
        EXPECT_EQ(claimed->made, std::vector<std::string>{});
        // The lock is on the directory now at the path: nobody else takes it.
        auto held = fsys::statOpen(claimed->dir);
        ASSERT_TRUE(held);
        // Compares the folder behind the open descriptor with the one at the path. In the replaced
        // case, a claim still holding "old codex" would show a different inode.
        EXPECT_EQ(held->st_ino, inodeOf(codex));
        const fsys::Fd again = openDir(codex);
        auto refused = LockCodexDir(again, milliseconds(0));
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().kind, ErrorKind::AnotherRun);
    }
}

// A leftover is a regular file named ".codex-qelvix-" plus digits, with a single link and owned by
// the user. The other entries each break one of these conditions and must survive.
TEST(RunLockTest, OnlyTheToolsOwnLeftoverFilesAreRemovedEmptiedFirst) {
    TempDir tmp;
    const std::string codex = tmp / "codex";
    const std::string key = "{\"OPENAI_API_KEY\": \"sk-left-behind\"}";
    writeFile(codex + "/.codex-qelvix-1234", key, 0600);
    // Open on the leftover, to see what was in it when it went.
    const int leftover = ::open((codex + "/.codex-qelvix-1234").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(leftover, 0);
    struct Kept {
        const char* name;
        const char* why;
    };
    const Kept kept[] = {
        {".codex-qelvix-", "no number"},
        {".codex-qelvix-notes.txt", "a user's file of a similar name"},
        {".codex-qelvix-12a", "not digits alone"},
        {".codex-qelvix-5", "a hard link to another file"},
        {".codex-qelvix-6", "a named pipe"},
        {".codex-qelvix-77", "a symbolic link"},
        {".codex-qelvix-8", "another user's file"},
        {".codex-qelvix-9", "a folder"},
        {"codex-qelvix-5", "no leading dot"},
        {"x.codex-qelvix-6", "another prefix"},
        {"config.toml", "a Codex file"},
    };
    writeFile(codex + "/.codex-qelvix-", "", 0600);
    writeFile(codex + "/.codex-qelvix-notes.txt", "notes", 0600);
    writeFile(codex + "/.codex-qelvix-12a", "x", 0600);
    writeFile(tmp / "outside", "the target of a link");
    // This hard link and the symlink below lead to "outside". Emptying either one would wipe that
    // file, which is why its content is checked at the end.
    ASSERT_EQ(::link((tmp / "outside").c_str(), (codex + "/.codex-qelvix-5").c_str()), 0);
    ASSERT_EQ(::mkfifo((codex + "/.codex-qelvix-6").c_str(), 0600), 0);
    ASSERT_EQ(::symlink((tmp / "outside").c_str(), (codex + "/.codex-qelvix-77").c_str()), 0);
    writeFile(codex + "/.codex-qelvix-8", "another user's", 0600);
    // Only root can give a file away. For other users the file is deleted, and the loop below
    // skips its entry.
    if (::geteuid() == 0) {
        ASSERT_EQ(::chown((codex + "/.codex-qelvix-8").c_str(), 4242, 4242), 0);
    } else {
        std::filesystem::remove(codex + "/.codex-qelvix-8");
    }
    makeDirs(codex + "/.codex-qelvix-9");
    writeFile(codex + "/codex-qelvix-5", "x");
    writeFile(codex + "/x.codex-qelvix-6", "x");
    writeFile(codex + "/config.toml", "model = \"o3\"\n");

    // The clearing is part of the claim; no separate call is made for it.
    auto claimed = ClaimCodexDir(codex, milliseconds(0));
    ASSERT_TRUE(claimed) << claimed.error().text;
    for (const Kept& k : kept) {
        if (std::string(k.name) == ".codex-qelvix-8" && ::geteuid() != 0) continue;
        EXPECT_TRUE(pathExists(codex + "/" + k.name)) << k.why;
    }
    EXPECT_FALSE(pathExists(codex + "/.codex-qelvix-1234"));
    struct stat st {};
    // Removing a name does not erase data that another descriptor or link can still reach, so the
    // file must have been cut to 0 bytes before it was unlinked.
    ASSERT_EQ(::fstat(leftover, &st), 0);
    EXPECT_EQ(st.st_size, 0) << "the key was still in it when it was removed";
    ::close(leftover);
    EXPECT_EQ(readFile(tmp / "outside"), "the target of a link");
}

TEST(RunLockTest, TheLockIsAFileOnlyTheRunsUserCanOpenAndAReaderOfTheDirectoryHoldsNothing) {
    TempDir tmp;
    const fsys::Fd dir = openDir(tmp.path());
    // Whoever reads the directory may flock it: that stops no run.
    const int reader = ::open(tmp.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(reader, 0);
    // An exclusive flock on the directory itself, held while LockCodexDir is tried with zero
    // patience. That call can only succeed if the lock sits on the file inside the directory.
    ASSERT_EQ(::flock(reader, LOCK_EX), 0);
    {
        auto held = LockCodexDir(dir, milliseconds(0));
        ASSERT_TRUE(held) << held.error().text;
        const std::string lock = tmp / ".codex-qelvix.lock";
        // With 0600 an ordinary other user cannot open the lock file, and so cannot flock it to
        // keep runs out.
        EXPECT_EQ(fileMode(lock), 0600u);
        EXPECT_FALSE(isSymlink(lock));
    }
    ::close(reader);

    // A lock file that is not the run's own is refused, never followed.
    struct Case {
        const char* what;
        std::function<void(const std::string&)> make;
    };
    // "elsewhere" does not exist, so an open that followed the link and was allowed to create
    // would make it; the last check in the loop looks for that.
    const Case cases[] = {
        {"a link", [&](const std::string& at) { std::filesystem::create_symlink(tmp / "elsewhere", at); }},
        {"a named pipe", [](const std::string& at) { ASSERT_EQ(::mkfifo(at.c_str(), 0600), 0); }},
        {"a hard link",
         [&](const std::string& at) {
             writeFile(tmp / "other", "");
             ASSERT_EQ(::link((tmp / "other").c_str(), at.c_str()), 0);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir other;
        const std::string lock = other / ".codex-qelvix.lock";
        c.make(lock);
        const fsys::Fd otherDir = openDir(other.path());
        auto refused = LockCodexDir(otherDir, milliseconds(0));
        ASSERT_FALSE(refused);
        // The refusal must not look like a busy lock: AnotherRun suggests that waiting may help,
        // which is not so for a file of the wrong kind.
        EXPECT_NE(refused.error().kind, ErrorKind::AnotherRun);
        EXPECT_FALSE(pathExists(tmp / "elsewhere"));
    }
}

TEST(RunLockTest, FoldersMadeForTheLockAreNamedAndGoAgain) {
    TempDir tmp;
    const std::string home = tmp / "home";
    const std::string codex = home + "/.codex";
    {
        auto claimed = ClaimCodexDir(codex, milliseconds(0));
        ASSERT_TRUE(claimed) << claimed.error().text;
        // Listed from the outermost folder inwards. Removal has to go the other way, since a
        // folder can be removed only when it is empty.
        EXPECT_EQ(claimed->made, (std::vector<std::string>{home, codex}));
        // Called while `claimed` still holds the lock, so the lock file inside the new folder must
        // not keep the folders from going.
        EXPECT_TRUE(RemoveMadeDirs(claimed->made));
    }
    EXPECT_FALSE(pathExists(home));

    // A claim that fails takes away what it made on the way.
    writeFile(tmp / "plain", "a file where a folder must be");
    // The parent is a plain file, so making the path fails there, and the message names that
    // parent instead of the .codex folder asked for.
    auto blocked = ClaimCodexDir(tmp / "plain/.codex", milliseconds(0));
    ASSERT_FALSE(blocked);
    EXPECT_EQ(blocked.error().text, "mkdir " + (tmp / "plain") + ": not a directory");
    EXPECT_EQ(listDir(tmp.path()), std::vector<std::string>{"plain"});
}

}  // namespace
}  // namespace codex::testing
