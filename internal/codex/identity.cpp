#include "internal/codex/identity.hpp"

#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "internal/codex/error.hpp"
#include "internal/codex/fsys.hpp"
#include "internal/codex/paths.hpp"
#include "internal/codex/platform.hpp"

namespace codex {

namespace {

// The user database's name and primary group for `uid`; nullopt when the
// id has no entry (or the lookup fails, which reads the same).
std::optional<Identity> lookUpUser(uid_t uid) {
    long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buffer(size > 0 ? static_cast<size_t>(size) : 16384);
    for (;;) {
        struct passwd entry {};
        struct passwd* found = nullptr;
        const int rc = ::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found);
        if (rc == ERANGE && buffer.size() < (size_t{1} << 20)) {
            buffer.resize(buffer.size() * 2);
            continue;
        }
        if (rc != 0 || found == nullptr) return std::nullopt;
        return Identity{uid, entry.pw_gid, entry.pw_name != nullptr ? entry.pw_name : ""};
    }
}

Identity ownerOf(const struct stat& st) {
    if (auto known = lookUpUser(st.st_uid)) return *known;
    return Identity{st.st_uid, st.st_gid, ""};
}

}  // namespace

Result<std::optional<Identity>> identityFor(const CodexPaths& paths, uid_t euid) {
    const std::optional<Identity> same;
    if (euid != 0) return same;

    // The home directory, or the nearest ancestor of it that exists: the
    // tool would make the missing ones, inside that ancestor.
    std::string dir = ParentDir(paths.CodexDir);
    for (;;) {
        auto st = fsys::statPath(dir);
        if (st) {
            if (st->st_uid != euid) return std::optional<Identity>(ownerOf(*st));
            break;
        }
        // A home below a regular file cannot hold a Codex directory; the
        // run meets the same path and says why, as for any user.
        if (st.error().code == ENOTDIR) return same;
        if (st.error().code != ENOENT) return st.error();
        const std::string up = ParentDir(dir);
        if (up == dir) return same;
        dir = up;
    }

    // Root's own home: a Codex directory there that someone else owns (or a
    // link to one that someone else placed) is still that person's.
    auto codex = fsys::linkStatus(paths.CodexDir);
    if (codex && codex->st_uid != euid) return std::optional<Identity>(ownerOf(*codex));
    if (!codex && codex.error().code != ENOENT && codex.error().code != ENOTDIR) return codex.error();
    return same;
}

Status becomeIdentity(const Identity& who) {
    // Groups first: once the user id is given up, they cannot be changed.
    if (!who.name.empty()) {
        if (::initgroups(who.name.c_str(), who.gid) != 0) {
            return IdError("initgroups", who.uid, errno);
        }
    } else {
        const gid_t only = who.gid;
        if (::setgroups(1, &only) != 0) return IdError("setgroups", who.gid, errno);
    }
    if (::setgid(who.gid) != 0) return IdError("setgid", who.gid, errno);
    if (::setuid(who.uid) != 0) return IdError("setuid", who.uid, errno);

    // Every id of the process is now the user's, and root is gone for good.
    if (::getuid() != who.uid || ::geteuid() != who.uid) return IdError("setuid", who.uid, EPERM);
    if (::getgid() != who.gid || ::getegid() != who.gid) return IdError("setgid", who.gid, EPERM);
    if (who.uid != 0 && ::setuid(0) == 0) return IdError("setuid", who.uid, EPERM);
    return {};
}

Status BecomeHomeOwner(const CodexPaths& paths) {
    CODEX_TRY_ASSIGN(auto who, identityFor(paths, ::geteuid()));
    if (!who) return {};
    CODEX_TRY(becomeIdentity(*who));
    // A change of identity sets whether the process may leave a core file
    // anew, by the system's rule for such processes: the key typed later
    // must stay out of one all the same.
    (void)KeepCoreFilesOut();
    return {};
}

}  // namespace codex
