// One run at a time: the wizard's lock on the Codex directory, taken before
// the backup and held to the end of the report, and what it clears away once
// it holds it.
#pragma once

#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include "internal/codex/error.hpp"
#include "internal/codex/fsys.hpp"

namespace codex {

/// How long a run waits for another one to finish before it gives up.
inline constexpr std::chrono::milliseconds kLockPatience{5000};

/// An exclusive lock on the Codex directory, given up when the value goes
/// away. The descriptor it was taken on must stay open while it lives.
class RunLock {
public:
    RunLock(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
    RunLock(RunLock&& other) noexcept : fd_(other.fd_), path_(std::move(other.path_)) { other.fd_ = -1; }
    RunLock& operator=(RunLock&&) = delete;
    RunLock(const RunLock&) = delete;
    RunLock& operator=(const RunLock&) = delete;
    ~RunLock();

private:
    int fd_ = -1;
    std::string path_;
};

/// Takes the lock on the open Codex directory `codexDir`, with flock and no
/// file of its own. While another run holds it, asks again every 100 ms for
/// `patience`; an error of kind ErrorKind::AnotherRun then says that another
/// run still holds it.
Result<RunLock> LockCodexDir(const fsys::Fd& codexDir, std::chrono::milliseconds patience = kLockPatience);

/// The Codex directory of a run: open, locked, and cleared of the temporary
/// files that earlier runs left behind.
struct ClaimedCodexDir {
    fsys::Fd dir;
    RunLock lock;
    /// The folders made so that the Codex directory exists, outermost first.
    std::vector<std::string> made;
};

/// Opens the Codex directory at `codexDir` (making it and its missing
/// parents with 0755, their entries flushed, when it does not exist yet) and
/// takes its lock (LockCodexDir). The directory that the run holds for that
/// path (fsys::HeldDirs) is the one taken, and one made here is held from
/// then on. Without one held, a directory that was replaced at the path while
/// this run waited is let go and the one now there taken. Under the lock the
/// temporary files of earlier runs are removed (fsys::removeTempLeftovers).
/// On any failure but another run's lock, the folders it made are removed
/// again.
Result<ClaimedCodexDir> ClaimCodexDir(const std::string& codexDir, std::chrono::milliseconds patience = kLockPatience);

/// Removes the folders in `made` (ClaimedCodexDir::made), innermost first,
/// when they are empty: a run that stops before its backup leaves no folder
/// it made. The first failure is the error; the rest is still done.
Status RemoveMadeDirs(const std::vector<std::string>& made);

}  // namespace codex
