#include "internal/codex/run_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <optional>
#include <utility>

#include "internal/codex/fsys_io.hpp"
#include "internal/codex/paths.hpp"

namespace codex {

namespace {

constexpr std::chrono::milliseconds kLockPoll{100};

// How many times a Codex directory that was replaced while this run waited
// for its lock is opened again before the run gives up.
constexpr int kClaimAttempts = 3;

void sleepFor(std::chrono::milliseconds span) {
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(span);
    struct timespec left {
        static_cast<time_t>(seconds.count()), static_cast<long>((span - seconds).count()) * 1000000L
    };
    while (::nanosleep(&left, &left) != 0 && errno == EINTR) {
    }
}

Error anotherRun(const std::string& path) {
    return Error{"lock " + path + ": another run holds it", EWOULDBLOCK, ErrorKind::AnotherRun};
}

}  // namespace

namespace {

bool sameFile(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// Whether the lock file `file` is still at its name in `dir`: one that a run
// removed as it ended is let go, and the one now there is taken instead.
bool stillNamed(const fsys::Fd& dir, const fsys::Fd& file) {
    auto named = fsys::statAt(dir, std::string(kLockFileName), file.path(), AT_SYMLINK_NOFOLLOW);
    auto held = fsys::statOpen(file);
    return named && held && sameFile(*named, *held);
}

}  // namespace

RunLock::~RunLock() {
    if (file_.get() < 0) return;
    // The lock file goes while it is still held, so that the Codex directory
    // is left as the run found it; a run waiting on it then takes a new one.
    if (stillNamed(dir_, file_)) (void)fsys::removeFileAt(dir_, std::string(kLockFileName), file_.path());
    (void)fsys::lockOpen(file_, LOCK_UN);
}

namespace {

// The lock file of the open Codex directory `codexDir`, made when missing,
// and checked to be the run's own: a regular file of the user the run acts
// as, with one link and no one else's permission.
Result<fsys::Fd> openLockFile(const fsys::Fd& codexDir) {
    const std::string path = JoinPath({codexDir.path(), std::string(kLockFileName)});
    CODEX_TRY_ASSIGN(auto file, fsys::openAt(codexDir, std::string(kLockFileName), path,
                                             O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY, 0600));
    CODEX_TRY_ASSIGN(auto st, fsys::statOpen(file));
    if (!S_ISREG(st.st_mode) || st.st_uid != ::geteuid() || st.st_nlink != 1) {
        return Error{"lock " + path + ": not a file of the run's own", EPERM};
    }
    if ((st.st_mode & 07777) != 0600) CODEX_TRY(fsys::setMode(file, 0600));
    return file;
}

}  // namespace

Result<RunLock> LockCodexDir(const fsys::Fd& codexDir, std::chrono::milliseconds patience) {
    CODEX_TRY_ASSIGN(auto dir, fsys::openAt(codexDir, ".", codexDir.path(), O_RDONLY | O_DIRECTORY));
    const auto deadline = std::chrono::steady_clock::now() + patience;
    for (;;) {
        CODEX_TRY_ASSIGN(auto file, openLockFile(codexDir));
        const Status locked = fsys::lockOpen(file, LOCK_EX | LOCK_NB);
        if (locked && stillNamed(codexDir, file)) return RunLock(std::move(dir), std::move(file));
        if (locked) continue;  // removed by the run that held it: the next one
        if (locked.error().code != EWOULDBLOCK) return locked.error();
        if (std::chrono::steady_clock::now() >= deadline) return anotherRun(codexDir.path());
        sleepFor(kLockPoll);
    }
}

Status RemoveMadeDirs(const std::vector<std::string>& made) {
    Status first;
    if (!made.empty()) {
        const Status removed = fsys::removeFile(JoinPath({made.back(), std::string(kLockFileName)}));
        if (!removed && removed.error().code != ENOENT) first = removed;
    }
    for (auto it = made.rbegin(); it != made.rend(); ++it) {
        const Status removed = fsys::removePath(*it);
        if (!removed && removed.error().code != ENOENT && first) first = removed;
    }
    return first;
}

namespace {

// The directory at `codexDir`, made when it is missing, open and locked;
// nullopt when the one locked is no longer at the path. A Codex directory
// that the run holds (fsys::HeldDirs) is the one opened and locked, wherever
// it now is; one made here is held from then on.
Result<std::optional<ClaimedCodexDir>> claimOnce(const std::string& codexDir, std::chrono::milliseconds patience,
                                                 std::vector<std::string>& made) {
    CODEX_TRY(fsys::makeDirAll(codexDir, 0755, [&](const std::string& dirMade) -> Status {
        made.push_back(dirMade);
        return fsys::syncDir(ParentDir(dirMade), fsys::Flush::WriteOut);
    }));
    if (!made.empty()) CODEX_TRY(fsys::holdDirAt(codexDir));
    CODEX_TRY_ASSIGN(auto dir, fsys::openFile(codexDir, O_RDONLY | O_DIRECTORY));
    CODEX_TRY_ASSIGN(auto lock, LockCodexDir(dir, patience));
    CODEX_TRY_ASSIGN(auto held, fsys::statOpen(dir));
    auto there = fsys::statPath(codexDir);
    if (!there && there.error().code != ENOENT) return there.error();
    if (!there || there->st_dev != held.st_dev || there->st_ino != held.st_ino) {
        return std::optional<ClaimedCodexDir>();
    }
    return std::optional<ClaimedCodexDir>(ClaimedCodexDir{std::move(dir), std::move(lock), {}});
}

}  // namespace

Result<ClaimedCodexDir> ClaimCodexDir(const std::string& codexDir, std::chrono::milliseconds patience) {
    std::vector<std::string> made;
    auto fail = [&](Error error) -> Error {
        // Another run is at work in what this one made: it stays.
        if (error.kind != ErrorKind::AnotherRun) (void)RemoveMadeDirs(made);
        return error;
    };
    for (int attempt = 0; attempt < kClaimAttempts; ++attempt) {
        auto claimed = claimOnce(codexDir, patience, made);
        if (!claimed) return fail(claimed.error());
        if (!*claimed) continue;
        ClaimedCodexDir& out = **claimed;
        if (const Status cleared = fsys::removeTempLeftovers(out.dir); !cleared) return fail(cleared.error());
        out.made = made;
        return std::move(out);
    }
    return fail(anotherRun(codexDir));
}

}  // namespace codex
