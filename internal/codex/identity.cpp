#include "internal/codex/identity.hpp"

#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "internal/codex/error.hpp"

namespace codex {

namespace {

// What getpwuid_r answers when the id has no entry: 0 as the standard says,
// or one of the values some systems give for the same thing.
bool noEntry(int rc) { return rc == 0 || rc == ENOENT || rc == ESRCH || rc == EBADF || rc == EPERM; }

}  // namespace

Result<Identity> ownerOf(const struct stat& st) {
    long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buffer(size > 0 ? static_cast<size_t>(size) : 16384);
    for (;;) {
        struct passwd entry {};
        struct passwd* found = nullptr;
        const int rc = ::getpwuid_r(st.st_uid, &entry, buffer.data(), buffer.size(), &found);
        if (rc == ERANGE && buffer.size() < (size_t{1} << 20)) {
            buffer.resize(buffer.size() * 2);
            continue;
        }
        if (found != nullptr) return Identity{st.st_uid, entry.pw_gid, entry.pw_name != nullptr ? entry.pw_name : ""};
        // Without the user's groups the switch would be a different user's;
        // only an id that has no entry at all goes on without them.
        if (!noEntry(rc)) return IdError("getpwuid", st.st_uid, rc);
        return Identity{st.st_uid, st.st_gid, ""};
    }
}

Status becomeIdentity(const Identity& who) {
    const uid_t oldUid = ::getuid();
    const uid_t oldEuid = ::geteuid();
    const gid_t oldGid = ::getgid();
    const gid_t oldEgid = ::getegid();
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
    // Nor can the old user or the old group be taken back, through the real
    // or the effective id alike.
    for (const uid_t old : {oldUid, oldEuid}) {
        if (old != who.uid && (::setuid(old) == 0 || ::seteuid(old) == 0)) return IdError("setuid", who.uid, EPERM);
    }
    for (const gid_t old : {oldGid, oldEgid}) {
        if (old != who.gid && (::setgid(old) == 0 || ::setegid(old) == 0)) return IdError("setgid", who.gid, EPERM);
    }
    return {};
}

}  // namespace codex
