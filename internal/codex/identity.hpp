// Root working in another user's home takes that user's identity before it
// touches anything there, so that it can do what the user can do and nothing
// more, and everything it creates belongs to the user as a matter of course.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>

#include "internal/codex/error.hpp"
#include "internal/codex/types.hpp"

namespace codex {

/// A user to act as: the user's id, primary group, and name in the user
/// database (empty when the id has no entry there).
struct Identity {
    uid_t uid = 0;
    gid_t gid = 0;
    std::string name;

    bool operator==(const Identity&) const = default;
};

/// Whom a run with the effective user `euid` must act as under `paths`:
/// nullopt unless `euid` is root and the home directory (the parent of the
/// Codex directory, or its nearest ancestor that exists) or, in root's own
/// home, the Codex directory itself (not following a link there) belongs to
/// someone else; then that owner, with the primary group and name that the
/// user database gives, or the directory's group when it has no entry.
Result<std::optional<Identity>> identityFor(const CodexPaths& paths, uid_t euid);

/// Becomes `who` for the rest of the process: supplementary groups, group,
/// then user, each checked, and checked again afterwards (root cannot be
/// taken back). Errors read "setuid 501: operation not permitted".
Status becomeIdentity(const Identity& who);

/// identityFor(paths, geteuid()) and, when it names someone, becomeIdentity:
/// what a run does once it knows its paths and before it touches anything.
Status BecomeHomeOwner(const CodexPaths& paths);

}  // namespace codex
