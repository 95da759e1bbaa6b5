// One run at a time: the wizard's lock in the Codex directory, taken before
// the backup and held to the end of the report, and what it clears away once
// it holds it.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/codex/error.hpp"
#include "internal/codex/fsys.hpp"

namespace codex {

/// How long a run waits for another one to finish before it gives up.
inline constexpr std::chrono::milliseconds kLockPatience{5000};

/// The name of the lock file in the Codex directory.
inline constexpr std::string_view kLockFileName = ".codex-qelvix.lock";

/// An exclusive lock on the Codex directory's lock file, given up when the
/// value goes away, when the lock file is removed too.
class RunLock {
public:
    RunLock(fsys::Fd dir, fsys::Fd file) : dir_(std::move(dir)), file_(std::move(file)) {}
    RunLock(RunLock&& other) noexcept = default;
    RunLock& operator=(RunLock&&) = delete;
    RunLock(const RunLock&) = delete;
    RunLock& operator=(const RunLock&) = delete;
    ~RunLock();

private:
    fsys::Fd dir_;
    fsys::Fd file_;
};

/// Takes the lock of the open Codex directory `codexDir`: flock on its lock
/// file (kLockFileName), made when missing with 0600 and opened without
/// following a link, so that only the user the run acts as can open it and
/// hold it; a reader of the directory holds nothing. The lock file is
/// removed as the lock is given up, and one removed while this run waited on
/// it is let go for the one now there. A lock file that is not
/// a regular file of that user with one link is refused ("lock PATH: not a
/// file of the run's own"). While another run holds it, asks again every
/// 100 ms for `patience`; an error of kind ErrorKind::AnotherRun then says
/// that another run still holds it.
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
/// when they are empty but for the run's lock file, which goes first: a run
/// that stops before its backup leaves no folder it made. The first failure
/// is the error; the rest is still done.
Status RemoveMadeDirs(const std::vector<std::string>& made);

}  // namespace codex
