#include "internal/codex/held_dir.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <deque>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/codex/paths.hpp"
#include "internal/codex/platform.hpp"

namespace codex {

namespace {

// As many links as the system itself follows in one path.
constexpr int kMaxLinks = 40;

bool openToOthers(const struct stat& st) { return (st.st_mode & (S_IWGRP | S_IWOTH)) != 0; }
bool sticky(const struct stat& st) { return (st.st_mode & S_ISVTX) != 0; }

Error unsafe(std::string text) { return Error{std::move(text), 0, ErrorKind::UnsafePath}; }

// The elements of a cleaned absolute path, "/" giving none.
std::deque<std::string> elementsOf(const std::string& absolute) {
    std::deque<std::string> out;
    for (std::string_view element : SplitElements(absolute, '/')) {
        if (!element.empty()) out.emplace_back(element);
    }
    return out;
}

// One walk: where it is, what it holds, whom it acts as.
class Walk {
public:
    Walk(CodexDirUse use, const IdentityOps& ids, bool mayBecome = true)
        : use_(use), ids_(ids), me_(ids.euid), mayBecome_(mayBecome) {}

    Result<HeldCodexDir> run(const std::string& target) {
        std::deque<std::string> rest = elementsOf(target);
        CODEX_TRY(start());
        while (!rest.empty()) {
            const std::string name = rest.front();
            const std::string next = JoinPath({where_, name});
            auto opened = fsys::openDirAt(dir_, name, next);
            if (!opened) {
                const int code = opened.error().code;
                if (code == ENOENT) return missing(next, rest);
                if (code != ELOOP && code != ENOTDIR) return opened.error();
                CODEX_TRY_ASSIGN(auto entry, fsys::statAt(dir_, name, next, AT_SYMLINK_NOFOLLOW));
                if (!S_ISLNK(entry.st_mode)) return notADirectory(next);
                CODEX_TRY_ASSIGN(auto to, followLink(name, next, entry));
                rest.pop_front();
                std::string resolved = to;
                for (const std::string& element : rest) resolved = JoinPath({resolved, element});
                rest = elementsOf(resolved);
                CODEX_TRY(start());
                continue;
            }
            CODEX_TRY_ASSIGN(auto st, fsys::statOpen(*opened));
            if (me_ == 0) {
                // A folder others may write to: only a sticky one keeps them
                // from moving what is in it, and then only its owner can.
                if (openToOthers(dirSt_) && !sticky(dirSt_)) return unsafe(where_ + ": writable by other users");
                if (st.st_uid != 0) CODEX_TRY(becomeOwnerOf(st, next));
            }
            dir_ = std::move(*opened);
            dirSt_ = st;
            where_ = next;
            rest.pop_front();
        }
        // Root works inside the Codex directory: no one else may add to it.
        if (me_ == 0 && openToOthers(dirSt_)) return unsafe(where_ + ": writable by other users");
        return held(true, false);
    }

private:
    // Back at "/", which is as much a folder on the way as any.
    Status start() {
        CODEX_TRY_ASSIGN(auto root, fsys::openFile("/", O_RDONLY | O_DIRECTORY));
        CODEX_TRY_ASSIGN(auto st, fsys::statOpen(root));
        if (me_ == 0 && st.st_uid != 0) CODEX_TRY(becomeOwnerOf(st, "/"));
        dir_ = std::move(root);
        dirSt_ = st;
        where_.assign(1, '/');  // (a literal here sets off a false alarm of g++ 12)
        return {};
    }

    Status becomeOwnerOf(const struct stat& st, const std::string& path) {
        if (!mayBecome_) return unsafe(path + ": owned by another user");
        CODEX_TRY_ASSIGN(auto who, ids_.ownerOf(st));
        CODEX_TRY(ids_.become(who));
        me_ = who.uid;
        became_ = std::move(who);
        return {};
    }

    // Whether the entry `next` of the current folder is where only root or
    // the user the run acts as could have put it.
    bool placedByUs(const struct stat& entry) const {
        const bool ours = entry.st_uid == 0 || entry.st_uid == me_;
        const bool folderOurs = dirSt_.st_uid == 0 || dirSt_.st_uid == me_;
        return ours && folderOurs && (!openToOthers(dirSt_) || sticky(dirSt_));
    }

    // The absolute path the link `next` leads to.
    Result<std::string> followLink(const std::string& name, const std::string& next, const struct stat& entry) {
        if (!placedByUs(entry)) return unsafe(next + ": a link that another user could change");
        if (++links_ > kMaxLinks) return SysError("open", next, ELOOP);
        CODEX_TRY_ASSIGN(auto to, fsys::readLinkAt(dir_, name, next));
        if (to.empty()) return SysError("open", next, ENOENT);
        return to.front() == '/' ? JoinPath({to}) : JoinPath({where_, to});
    }

    Result<HeldCodexDir> missing(const std::string& next, const std::deque<std::string>& rest) {
        toMake_.assign(rest.begin(), rest.end());
        // Status makes nothing, and reads nothing past what is missing.
        if (use_ == CodexDirUse::Look) return held(false, true);
        if (me_ == 0 && openToOthers(dirSt_)) {
            return unsafe(next + ": missing, in a folder that other users may write to");
        }
        return held(false, true);
    }

    // Something other than a folder where a folder must be: the run meets it
    // as "not a directory" at the first file it asks for.
    Result<HeldCodexDir> notADirectory(const std::string& next) {
        if (me_ == 0 && openToOthers(dirSt_)) return unsafe(next + ": in a folder that other users may write to");
        return held(false, false);
    }

    Result<HeldCodexDir> held(bool reached, bool missing) {
        HeldCodexDir out;
        out.dir = std::move(dir_);
        out.path = where_;
        out.reached = reached;
        out.missing = missing;
        out.became = became_;
        out.toMake = toMake_;
        return out;
    }

    CodexDirUse use_;
    const IdentityOps& ids_;
    uid_t me_;
    bool mayBecome_;
    std::optional<Identity> became_;
    std::vector<std::string> toMake_;
    fsys::Fd dir_;
    struct stat dirSt_ {};
    std::string where_;
    int links_ = 0;
};

}  // namespace

IdentityOps IdentityOps::real() {
    IdentityOps ops;
    ops.euid = ::geteuid();
    ops.ownerOf = [](const struct stat& st) { return codex::ownerOf(st); };
    ops.become = [](const Identity& who) -> Status {
        CODEX_TRY(becomeIdentity(who));
        // A change of identity sets whether the process may leave a core
        // file anew, by the system's rule for such processes: the key typed
        // later must stay out of one all the same, or the run goes no further.
        return KeepCoreFilesOut();
    };
    return ops;
}

Result<HeldCodexDir> holdCodexDir(const CodexPaths& paths, CodexDirUse use, const IdentityOps& ids) {
    std::string target = paths.CodexDir;
    if (target.empty() || target.front() != '/') {
        CODEX_TRY_ASSIGN(auto cwd, fsys::currentDir());
        target = JoinPath({cwd, target});
    }
    Walk walk(use, ids);
    auto held = walk.run(target);
    // A user other than root meets any other obstacle on the way where a run
    // meets it without the walk, at the first file it asks for; nothing is
    // held then.
    if (!held && ids.euid != 0 && held.error().kind != ErrorKind::UnsafePath) return HeldCodexDir{};
    return held;
}

std::optional<std::string> deepestFolderPath(const std::string& codexDir, const HeldCodexDir& held) {
    if (!held.missing || held.toMake.empty()) return std::nullopt;
    const std::string clean = JoinPath({codexDir});
    const std::vector<std::string_view> names = SplitElements(clean, '/');
    if (names.size() < held.toMake.size()) return std::nullopt;
    for (size_t i = 0; i < held.toMake.size(); ++i) {
        if (names[names.size() - held.toMake.size() + i] != held.toMake[i]) return std::nullopt;
    }
    std::string out = clean;
    for (size_t i = 0; i < held.toMake.size(); ++i) out = ParentDir(out);
    if (out == ".") return std::nullopt;
    return out;
}

Status checkBackupsLink(const CodexPaths& paths, const IdentityOps& ids) {
    if (ids.euid != 0) return {};
    auto entry = fsys::linkStatus(paths.BackupRoot);
    if (!entry || !S_ISLNK(entry->st_mode)) return {};
    std::string target = paths.BackupRoot;
    if (target.front() != '/') {
        CODEX_TRY_ASSIGN(auto cwd, fsys::currentDir());
        target = JoinPath({cwd, target});
    }
    // Root stays root here: its backup goes nowhere another user could reach.
    Walk walk(CodexDirUse::Write, ids, false);
    CODEX_TRY(walk.run(target));
    return {};
}

Status CheckBackupsLink(const CodexPaths& paths) { return checkBackupsLink(paths, IdentityOps::real()); }

Result<HeldCodexDir> HoldCodexDir(const CodexPaths& paths, CodexDirUse use) {
    return holdCodexDir(paths, use, IdentityOps::real());
}

}  // namespace codex
