// The owner hand-over: when root works in another user's Codex directory,
// every file and directory the tool creates is given to that user. The whole
// of it lives here and in the calls of giveOwner and giveDirOwner, so that it
// can go in one stroke once a run takes that user's identity instead.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>

#include "internal/codex/fsys.hpp"

namespace codex::fsys {

/// Who gets what the tool creates when root works in another user's Codex
/// directory.
struct FileOwner {
    uid_t uid = 0;
    gid_t gid = 0;
};

/// Sets the owner that every file and directory the tool creates from now
/// on is given; nullopt (the start) leaves them to the user running it.
void setNewFileOwner(std::optional<FileOwner> owner);

/// Gives `file`, which the tool has just created, the owner set by
/// setNewFileOwner; nothing when none is set. The change goes through the
/// descriptor, so no link can redirect it.
Status giveOwner(const Fd& file);

/// Same for the directory the tool has just made at `path`: it is opened
/// without following a link and must be a directory, then changed through
/// its descriptor.
Status giveDirOwner(const std::string& path);

}  // namespace codex::fsys
