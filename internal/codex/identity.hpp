// Root working in another user's home takes that user's identity before it
// touches anything there, so that it can do what the user can do and nothing
// more, and everything it creates belongs to the user as a matter of course.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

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

/// The user that owns a file of status `st`: the id with the name and
/// primary group that the user database gives, or with the file's group and
/// no name when the id has no entry there. A lookup that fails, rather than
/// finding no entry, is an error ("getpwuid 501: input/output error").
Result<Identity> ownerOf(const struct stat& st);

/// Becomes `who` for the rest of the process: supplementary groups, group,
/// then user, each checked, and checked again afterwards (root cannot be
/// taken back). Errors read "setuid 501: operation not permitted".
Status becomeIdentity(const Identity& who);

}  // namespace codex
