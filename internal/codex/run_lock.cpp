#include "internal/codex/run_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>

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

RunLock::~RunLock() {
    if (fd_ >= 0) (void)fsys::calls().flock(fd_, path_, LOCK_UN);
}

Result<RunLock> LockCodexDir(const fsys::Fd& codexDir, std::chrono::milliseconds patience) {
    const auto deadline = std::chrono::steady_clock::now() + patience;
    for (;;) {
        const Status locked = fsys::lockOpen(codexDir, LOCK_EX | LOCK_NB);
        if (locked) return RunLock(codexDir.get(), codexDir.path());
        if (locked.error().code != EWOULDBLOCK) return locked.error();
        if (std::chrono::steady_clock::now() >= deadline) return anotherRun(codexDir.path());
        sleepFor(kLockPoll);
    }
}

Status RemoveMadeDirs(const std::vector<std::string>& made) {
    Status first;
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
