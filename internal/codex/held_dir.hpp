// The Codex directory, reached from "/" one folder at a time with each folder
// held open as it is passed, so that what the run decides about a folder
// (whose it is, who else could change it) holds for the folder it then works
// in. Root decides on the way whom it acts as: at the first folder that
// belongs to someone else it becomes that user, and up to there it goes only
// where no other user could move or replace what it passes.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "internal/codex/fsys.hpp"
#include "internal/codex/identity.hpp"
#include "internal/codex/types.hpp"

namespace codex {

/// What a run does in the Codex directory.
enum class CodexDirUse {
    Write,  // the wizard: folders that are missing are made later
    Look,   // status: nothing is made, and a missing folder ends the walk
};

/// The end of the walk.
struct HeldCodexDir {
    /// The Codex directory, or, when it is not there (yet), the deepest
    /// folder on its way that is.
    fsys::Fd dir;
    /// The path of `dir`, with the links on the way followed.
    std::string path;
    /// Whether `dir` is the Codex directory itself.
    bool reached = false;
    /// Whether a folder on the way, or the Codex directory, is missing.
    bool missing = false;
    /// The user that root became on the way, if it did.
    std::optional<Identity> became;
    /// When a folder is missing: the folders still to make in `dir`, each
    /// in the one before, the Codex directory last.
    std::vector<std::string> toMake;
};

/// How the walk learns whom it acts as and takes another identity; its
/// tests stand in their own.
struct IdentityOps {
    uid_t euid = 0;
    std::function<Result<Identity>(const struct stat&)> ownerOf;
    std::function<Status(const Identity&)> become;

    /// The process's own: geteuid, the user database, and a switch that
    /// keeps core files out afterwards.
    static IdentityOps real();
};

/// Walks from "/" to the Codex directory of `paths` (a relative one from the
/// working directory's absolute path), opening each folder without following
/// a link there. A link is followed only when neither it nor its folder could
/// be changed by another user than root or the one the run acts as; its
/// target is walked by the same rule, from "/" again for an absolute one, at
/// most 40 links in all. As root: the first folder owned by another user
/// makes the run that user, before anything in it is opened; up to there a
/// folder that others may write to is passed only when it is sticky (then
/// only its owner can move an entry), a missing folder is accepted for the
/// wizard only in a folder that no one else may write to, and the Codex
/// directory itself must be closed to others. Refusals are errors of kind
/// UnsafePath that name the folder; the others are the file errors met.
Result<HeldCodexDir> holdCodexDir(const CodexPaths& paths, CodexDirUse use, const IdentityOps& ids);

/// The path, as `codexDir` writes it, of the folder that `held` stopped in
/// when the Codex directory is missing: `codexDir` less the folders still to
/// make. nullopt when nothing is missing, or when a link on the way leads
/// elsewhere than `codexDir` writes (the folders to make are then not its
/// last names), or when that folder is the working directory.
std::optional<std::string> deepestFolderPath(const std::string& codexDir, const HeldCodexDir& held);
Result<HeldCodexDir> HoldCodexDir(const CodexPaths& paths, CodexDirUse use);

/// As root (`ids.euid` 0, which a run that became another user no longer
/// is): when the backups folder of `paths` is a link, walks to it by the
/// rule of holdCodexDir, except that a folder of another user is refused
/// rather than become ("PATH: owned by another user", of kind UnsafePath):
/// root's backup, with the old key, never lands where another user could
/// reach it. Anything else passes.
Status checkBackupsLink(const CodexPaths& paths, const IdentityOps& ids);
Status CheckBackupsLink(const CodexPaths& paths);

}  // namespace codex
