#include "internal/codex/fsys.hpp"
#include "internal/codex/fsys_detail.hpp"

#include "internal/codex/error.hpp"
#include "internal/codex/paths.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace codex::fsys {

Error fileTooLarge(const std::string& path, off_t limit) {
    const std::string over = limit >= (off_t{1} << 20) ? std::to_string(limit >> 20) + " MiB"
                                                       : std::to_string(limit) + " bytes";
    return Error{"read " + path + ": " + ReasonText(EFBIG) + " (over " + over + ")", EFBIG};
}

// --- The system's calls ---------------------------------------------------------------

namespace {

int sysOpenat(int dir, const std::string&, const char* name, int flags, mode_t mode) {
    return ::openat(dir, name, flags, mode);
}
int sysFstatat(int dir, const std::string&, const char* name, struct stat* st, int flags) {
    return ::fstatat(dir, name, st, flags);
}
int sysFstat(int fd, const std::string&, struct stat* st) { return ::fstat(fd, st); }
int sysFcntl(int fd, const std::string&, int cmd, int arg) { return ::fcntl(fd, cmd, arg); }
ssize_t sysRead(int fd, const std::string&, void* buf, size_t size) { return ::read(fd, buf, size); }
ssize_t sysWrite(int fd, const std::string&, const void* buf, size_t size) { return ::write(fd, buf, size); }
int sysClose(int fd, const std::string&) { return ::close(fd); }
int sysFchmod(int fd, const std::string&, mode_t mode) { return ::fchmod(fd, mode); }
int sysFtruncate(int fd, const std::string&, off_t length) { return ::ftruncate(fd, length); }
int sysRenameat(int fromDir, const std::string&, const char* fromName, int toDir, const std::string&,
                const char* toName) {
    return ::renameat(fromDir, fromName, toDir, toName);
}
int sysUnlinkat(int dir, const std::string&, const char* name, int flags) { return ::unlinkat(dir, name, flags); }
int sysMkdirat(int dir, const std::string&, const char* name, mode_t mode) { return ::mkdirat(dir, name, mode); }
int sysFaccessat(int dir, const std::string&, const char* name, int how) { return ::faccessat(dir, name, how, 0); }
ssize_t sysReadlinkat(int dir, const std::string&, const char* name, char* buf, size_t size) {
    return ::readlinkat(dir, name, buf, size);
}
int sysFlock(int fd, const std::string&, int operation) { return ::flock(fd, operation); }

int sysReadDir(int fd, const std::string&, std::vector<std::string>* names) {
    // A directory stream of its own, so that `fd` stays open and as it was.
    const int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (copy < 0) return -1;
    DIR* dir = ::fdopendir(copy);
    if (dir == nullptr) {
        const int code = errno;
        ::close(copy);
        errno = code;
        return -1;
    }
    ::rewinddir(dir);
    int code = 0;
    try {
        for (;;) {
            errno = 0;
            const dirent* entry = ::readdir(dir);
            if (entry == nullptr) {
                code = errno;
                break;
            }
            const std::string_view name(entry->d_name);
            if (name != "." && name != "..") names->emplace_back(name);
        }
    } catch (const std::bad_alloc&) {
        code = ENOMEM;
    }
    ::closedir(dir);
    errno = code;
    return code == 0 ? 0 : -1;
}
int sysFlush(int fd, const std::string&, FlushCall call) {
    // Which branches are alike depends on the system's fcntl commands.
    // NOLINTBEGIN(bugprone-branch-clone)
    switch (call) {
        case FlushCall::Fsync: return ::fsync(fd);
        case FlushCall::FullFsync:
#ifdef F_FULLFSYNC
            return ::fcntl(fd, F_FULLFSYNC);
#else
            break;
#endif
        case FlushCall::BarrierFsync:
#ifdef F_BARRIERFSYNC
            return ::fcntl(fd, F_BARRIERFSYNC);
#else
            break;
#endif
    }
    // NOLINTEND(bugprone-branch-clone)
    // A system without the call: an older Apple system, which then makes the
    // next call in line.
    errno = ENOTSUP;
    return -1;
}

// Named, so that the order of the fields and of the entries cannot part.
constexpr Calls kSystemCalls = {
    .openat = sysOpenat,
    .fstatat = sysFstatat,
    .fstat = sysFstat,
    .fcntl = sysFcntl,
    .read = sysRead,
    .write = sysWrite,
    .close = sysClose,
    .flush = sysFlush,
    .fchmod = sysFchmod,
    .ftruncate = sysFtruncate,
    .renameat = sysRenameat,
    .unlinkat = sysUnlinkat,
    .mkdirat = sysMkdirat,
    .faccessat = sysFaccessat,
    .readlinkat = sysReadlinkat,
    .flock = sysFlock,
    .readDir = sysReadDir,
};

constexpr HostPolicies kSystemHostPolicies = {.flushHost = kBuildHost, .programHost = kBuildHost};

// Constant-initialized, so that they are in place before any constructor runs.
Calls gCalls = kSystemCalls;
HostPolicies gHostPolicies = kSystemHostPolicies;

}  // namespace

const Calls& systemCalls() { return kSystemCalls; }

const HostPolicies& systemHostPolicies() { return kSystemHostPolicies; }

const Calls& calls() { return gCalls; }

const HostPolicies& hostPolicies() { return gHostPolicies; }

void installCalls(const Calls& table, const HostPolicies& policies) {
    gCalls = table;
    gHostPolicies = policies;
}

// --- Descriptors ----------------------------------------------------------------------

Fd& Fd::operator=(Fd&& other) noexcept {
    if (this != &other) {
        if (fd_ >= 0) (void)close();
        fd_ = other.fd_;
        path_ = std::move(other.path_);
        other.fd_ = -1;
    }
    return *this;
}

Fd::~Fd() {
    if (fd_ >= 0) (void)close();
}

Status Fd::close() {
    const int fd = fd_;
    fd_ = -1;
    // A close interrupted by a signal has still released the descriptor, so
    // it is never retried.
    if (calls().close(fd, path_) != 0 && errno != EINTR) return SysError("close", path_, errno);
    return {};
}

// --- Held directories ----------------------------------------------------------------

namespace {

struct HeldEntry {
    std::string path;  // cleaned
    Fd dir;
};

// openat(2) through the table, close-on-exec, made again when a signal
// interrupts it.
int openRetrying(int dir, const std::string& path, const char* name, int flags, mode_t mode) {
    int fd;
    do {
        fd = calls().openat(dir, path, name, flags | O_CLOEXEC, mode);
    } while (fd < 0 && errno == EINTR);
    return fd;
}

// The directories of the HeldDirs in use; null when none is.
std::vector<HeldEntry>* gHeld = nullptr;

// Where a call on a path is made: by `name` relative to `dir`, with `via`
// the folder opened on the way to it, if one was.
struct Place {
    Fd via;
    int dir = AT_FDCWD;
    std::string name;
    // The held directory itself: `dir`, with the name ".".
    bool self = false;
};

// What a call on a path works on: the file it names (open, stat, access),
// or its name in the folder above it (rename, removal, making, a status
// that does not follow a link there).
enum class Reach { File, Entry };

// The part of `path` under `held`: nullopt when `path` is not at or under it.
std::optional<std::string_view> under(std::string_view path, std::string_view held) {
    if (path.substr(0, held.size()) != held) return std::nullopt;
    std::string_view rest = path.substr(held.size());
    if (rest.empty()) return rest;
    if (held != "/" && rest.front() != '/') return std::nullopt;
    while (!rest.empty() && rest.front() == '/') rest.remove_prefix(1);
    return rest;
}

Result<Place> placeOf(const std::string& path, Reach reach) {
    Place place;
    place.name = path;
    if (gHeld == nullptr || gHeld->empty()) return place;
    const std::string clean = JoinPath({path});
    const HeldEntry* best = nullptr;
    std::string_view rest;
    for (const HeldEntry& entry : *gHeld) {
        if (best != nullptr && entry.path.size() <= best->path.size()) continue;
        if (const auto part = under(clean, entry.path)) {
            best = &entry;
            rest = *part;
        }
    }
    if (best == nullptr) return place;
    if (rest.empty()) {
        // The held directory's own name is its parent's, which is not held.
        if (reach == Reach::File) {
            place.dir = best->dir.get();
            place.self = true;
            place.name.assign(1, '.');  // (a literal here sets off a false alarm of g++ 12)
        }
        return place;
    }
    const std::vector<std::string_view> names = SplitElements(rest, '/');
    int dir = best->dir.get();
    std::string where = best->path;
    for (size_t i = 0; i + 1 < names.size(); ++i) {
        where = JoinPath({where, names[i]});
        const std::string name(names[i]);
        const int fd = openRetrying(dir, where, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW, 0);
        if (fd < 0) return SysError("open", where, errno);
        place.via = Fd(fd, where);
        dir = fd;
    }
    place.dir = dir;
    place.name = std::string(names.back());
    return place;
}

int failWith(const Error& error) {
    errno = error.code;
    return -1;
}

// The calls on a path, made where placeOf puts them; each returns what its
// system call returns and leaves its errno, that of a folder on the way
// that could not be opened included.
int pathOpen(const std::string& path, int flags, mode_t mode) {
    auto place = placeOf(path, Reach::File);
    if (!place) return failWith(place.error());
    return openRetrying(place->dir, path, place->name.c_str(), flags, mode);
}

int pathStat(const std::string& path, struct stat* st, int flags) {
    auto place = placeOf(path, (flags & AT_SYMLINK_NOFOLLOW) != 0 ? Reach::Entry : Reach::File);
    if (!place) return failWith(place.error());
    // Even one held for the walk alone, that may not be searched, has a status.
    if (place->self) return calls().fstat(place->dir, path, st);
    return calls().fstatat(place->dir, path, place->name.c_str(), st, flags);
}

int pathAccess(const std::string& path, int how) {
    auto place = placeOf(path, Reach::File);
    if (!place) return failWith(place.error());
    return calls().faccessat(place->dir, path, place->name.c_str(), how);
}

int pathMkdir(const std::string& path, mode_t mode) {
    auto place = placeOf(path, Reach::Entry);
    if (!place) return failWith(place.error());
    return calls().mkdirat(place->dir, path, place->name.c_str(), mode);
}

int pathUnlink(const std::string& path, int flags) {
    auto place = placeOf(path, Reach::Entry);
    if (!place) return failWith(place.error());
    return calls().unlinkat(place->dir, path, place->name.c_str(), flags);
}

int pathRename(const std::string& from, const std::string& to) {
    auto fromPlace = placeOf(from, Reach::Entry);
    if (!fromPlace) return failWith(fromPlace.error());
    auto toPlace = placeOf(to, Reach::Entry);
    if (!toPlace) return failWith(toPlace.error());
    return calls().renameat(fromPlace->dir, from, fromPlace->name.c_str(), toPlace->dir, to, toPlace->name.c_str());
}

}  // namespace

HeldDirs::HeldDirs() {
    static std::vector<HeldEntry> dirs;
    dirs.clear();
    gHeld = &dirs;
}

HeldDirs::~HeldDirs() {
    if (gHeld != nullptr) gHeld->clear();
    gHeld = nullptr;
}

void holdDir(const std::string& path, Fd dir) {
    if (gHeld == nullptr) return;
    std::string clean = JoinPath({path});
    for (HeldEntry& entry : *gHeld) {
        if (entry.path == clean) {
            entry.dir = std::move(dir);
            return;
        }
    }
    gHeld->push_back(HeldEntry{std::move(clean), std::move(dir)});
}

namespace {

bool byUs(const struct stat& st) { return st.st_uid == 0 || st.st_uid == ::geteuid(); }

// Whether the link `name` in the held folder `dir` is where only root or the
// user the run acts as could have put it, as the walk to the Codex directory
// judges one.
bool linkPlacedByUs(int dir, const std::string& path, const std::string& name) {
    struct stat entry {};
    struct stat folder {};
    if (calls().fstatat(dir, path, name.c_str(), &entry, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISLNK(entry.st_mode)) {
        return false;
    }
    if (calls().fstat(dir, path, &folder) != 0) return false;
    const bool closed = (folder.st_mode & (S_IWGRP | S_IWOTH)) == 0 || (folder.st_mode & S_ISVTX) != 0;
    return byUs(entry) && byUs(folder) && closed;
}

}  // namespace

Status holdDirAt(const std::string& path) {
    if (gHeld == nullptr) return {};
    CODEX_TRY_ASSIGN(auto place, placeOf(path, Reach::Entry));
    // A folder reached by path is opened as any path is; in a held one, a
    // link is followed only when no other user could have placed it.
    const bool inHeld = place.dir != AT_FDCWD;
    auto openDir = [&](int nofollow) {
        return openRetrying(place.dir, path, place.name.c_str(), O_RDONLY | O_DIRECTORY | nofollow, 0);
    };
    int fd = openDir(inHeld ? O_NOFOLLOW : 0);
    if (fd < 0 && inHeld && (errno == ELOOP || errno == ENOTDIR)) {
        const int code = errno;
        if (linkPlacedByUs(place.dir, path, place.name)) {
            fd = openDir(0);
        } else {
            errno = code;
        }
    }
    if (fd < 0) return SysError("open", path, errno);
    holdDir(path, Fd(fd, path));
    return {};
}

// --- The calls, with errors as values --------------------------------------------

Result<struct stat> statPath(const std::string& path) {
    struct stat st {};
    if (pathStat(path, &st, 0) != 0) return SysError("stat", path, errno);
    return st;
}

Result<struct stat> linkStatus(const std::string& path) {
    struct stat st {};
    if (pathStat(path, &st, AT_SYMLINK_NOFOLLOW) != 0) return SysError("stat", path, errno);
    return st;
}

Result<struct stat> statOpen(const Fd& file) {
    struct stat st {};
    if (calls().fstat(file.get(), file.path(), &st) != 0) return SysError("stat", file.path(), errno);
    return st;
}

Result<std::string> currentDir() {
    std::vector<char> buffer(4096);
    for (;;) {
        if (::getcwd(buffer.data(), buffer.size()) != nullptr) return std::string(buffer.data());
        if (errno != ERANGE || buffer.size() >= (size_t{1} << 20)) return SysError("getcwd", ".", errno);
        buffer.resize(buffer.size() * 2);
    }
}

Result<Fd> openAt(const Fd& dir, const std::string& name, const std::string& path, int flags, mode_t mode) {
    const int fd = openRetrying(dir.get(), path, name.c_str(), flags, mode);
    if (fd < 0) return SysError("open", path, errno);
    return Fd(fd, path);
}

Result<Fd> openDirAt(const Fd& dir, const std::string& name, const std::string& path) {
    auto opened = openAt(dir, name, path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
#if defined(O_PATH)
    // A folder that may be searched but not read (0711) is still on the way.
    if (!opened && opened.error().code == EACCES) {
        opened = openAt(dir, name, path, O_PATH | O_DIRECTORY | O_NOFOLLOW);
    }
#endif
    return opened;
}

Result<struct stat> statAt(const Fd& dir, const std::string& name, const std::string& path, int flags) {
    struct stat st {};
    if (calls().fstatat(dir.get(), path, name.c_str(), &st, flags) != 0) return SysError("stat", path, errno);
    return st;
}

Status makeDirAt(const Fd& dir, const std::string& name, const std::string& path, mode_t mode) {
    if (calls().mkdirat(dir.get(), path, name.c_str(), mode) != 0) return SysError("mkdir", path, errno);
    return {};
}

Result<std::string> readLinkAt(const Fd& dir, const std::string& name, const std::string& path) {
    std::vector<char> buffer(256);
    for (;;) {
        const ssize_t n = calls().readlinkat(dir.get(), path, name.c_str(), buffer.data(), buffer.size());
        if (n < 0) return SysError("readlink", path, errno);
        if (static_cast<size_t>(n) < buffer.size()) return std::string(buffer.data(), static_cast<size_t>(n));
        if (buffer.size() >= (size_t{1} << 16)) return SysError("readlink", path, ENAMETOOLONG);
        buffer.resize(buffer.size() * 2);
    }
}

bool isExecutableFile(const std::string& path) {
    struct stat st {};
    return pathStat(path, &st, 0) == 0 && S_ISREG(st.st_mode) && pathAccess(path, X_OK) == 0;
}

Result<Fd> openFile(const std::string& path, int flags, mode_t mode) {
    const int fd = pathOpen(path, flags, mode);
    if (fd < 0) return SysError("open", path, errno);
    return Fd(fd, path);
}

namespace {

// What a file that is neither a regular file nor a directory is.
const char* oddKind(mode_t mode) {
    if (S_ISFIFO(mode)) return "a named pipe";
    if (S_ISSOCK(mode)) return "a socket";
    if (S_ISCHR(mode)) return "a character device";
    if (S_ISBLK(mode)) return "a block device";
    return "a special file";
}

Error notRegularFile(const std::string& path, mode_t mode) {
    return Error{"open " + path + ": is " + oddKind(mode) + ", not a regular file", 0, ErrorKind::NotRegularFile};
}

}  // namespace

Result<OpenedFile> openForReading(const std::string& path) {
    // O_NONBLOCK: opening a named pipe without a writer, or a device, returns
    // at once. O_NOCTTY: a terminal reached through a link never becomes the
    // process's controlling terminal.
    auto opened = openFile(path, O_RDONLY | O_NONBLOCK | O_NOCTTY);
    if (!opened) {
        // A socket cannot be opened at all; its kind says more than the
        // open's reason ("no such device or address").
        if (opened.error().code == ENXIO || opened.error().code == EOPNOTSUPP) {
            auto st = statPath(path);
            if (st && S_ISSOCK(st->st_mode)) return notRegularFile(path, st->st_mode);
        }
        return opened.error();
    }
    Fd file = std::move(*opened);
    CODEX_TRY_ASSIGN(auto st, statOpen(file));
    const mode_t mode = st.st_mode;
    if (!S_ISREG(mode) && !S_ISDIR(mode)) return notRegularFile(path, mode);
    if (S_ISREG(mode) && st.st_size > kMaxFileSize) return fileTooLarge(path);
    const int flags = calls().fcntl(file.get(), path, F_GETFL, 0);
    if (flags == -1 || calls().fcntl(file.get(), path, F_SETFL, flags & ~O_NONBLOCK) == -1) {
        return SysError("open", path, errno);
    }
    return OpenedFile{std::move(file), st};
}

Result<size_t> readSome(const Fd& file, char* buf, size_t size) {
    for (;;) {
        const ssize_t n = calls().read(file.get(), file.path(), buf, size);
        if (n >= 0) return static_cast<size_t>(n);
        if (errno != EINTR) return SysError("read", file.path(), errno);
    }
}

Status writeAll(const Fd& file, std::string_view data) {
    while (!data.empty()) {
        const ssize_t n = calls().write(file.get(), file.path(), data.data(), data.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return SysError("write", file.path(), errno);
        }
        data.remove_prefix(static_cast<size_t>(n));
    }
    return {};
}

std::vector<FlushCall> flushCalls(HostKind host, Flush kind) {
    if (host != HostKind::Apple) return {FlushCall::Fsync};
    switch (kind) {
        case Flush::WriteOut: return {FlushCall::Fsync};
        // Without barriers, only a full flush keeps the order.
        case Flush::Barrier: return {FlushCall::BarrierFsync, FlushCall::FullFsync, FlushCall::Fsync};
        case Flush::Durable: return {FlushCall::FullFsync, FlushCall::Fsync};
    }
    return {FlushCall::FullFsync, FlushCall::Fsync};
}

bool flushUnsupported(int code) {
    // ENOTSUP and EOPNOTSUPP are one value on Linux and two on macOS.
    return code == EINVAL || code == ENOTSUP || code == EOPNOTSUPP || code == ENOTTY;
}

int runFlush(HostKind host, Flush kind, const std::function<int(FlushCall)>& call) {
    for (const FlushCall each : flushCalls(host, kind)) {
        int code;
        do {
            code = call(each);
        } while (code == EINTR);
        if (code == 0) return 0;
        if (!flushUnsupported(code)) return code;
    }
    // The file system offers no flush at all; there is nothing more to do.
    return 0;
}

Status syncFile(const Fd& file, Flush kind) {
    const Calls& table = calls();
    const int code = runFlush(hostPolicies().flushHost, kind, [&](FlushCall call) {
        return table.flush(file.get(), file.path(), call) == 0 ? 0 : errno;
    });
    if (code != 0) return SysError("sync", file.path(), code);
    return {};
}

Status syncDir(const std::string& path, Flush kind) {
    CODEX_TRY_ASSIGN(auto dir, openFile(path, O_RDONLY | O_DIRECTORY));
    CODEX_TRY(syncFile(dir, kind));
    return dir.close();
}

Status setMode(const Fd& file, mode_t mode) {
    if (calls().fchmod(file.get(), file.path(), mode) != 0) return SysError("chmod", file.path(), errno);
    return {};
}

Status truncateOpen(const Fd& file, off_t length) {
    int rc;
    do {
        rc = calls().ftruncate(file.get(), file.path(), length);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) return SysError("truncate", file.path(), errno);
    return {};
}

Status renamePath(const std::string& from, const std::string& to) {
    if (pathRename(from, to) != 0) {
        const int code = errno;
        std::string text = "rename " + from + " " + to + ": " + ReasonText(code);
        return Error{std::move(text), code};
    }
    return {};
}

Status removePath(const std::string& path) {
    if (pathUnlink(path, 0) == 0) return {};
    const int unlinkErr = errno;
    if (pathUnlink(path, AT_REMOVEDIR) == 0) return {};
    const int rmdirErr = errno;
    // Report the reason that fits what is at the path: rmdir's when it is a
    // directory, unlink's otherwise.
    return SysError("remove", path, rmdirErr == ENOTDIR ? unlinkErr : rmdirErr);
}

Status removeFile(const std::string& path) {
    if (pathUnlink(path, 0) != 0) return SysError("remove", path, errno);
    return {};
}

Status removeFileAt(const Fd& dir, const std::string& name, const std::string& path) {
    if (calls().unlinkat(dir.get(), path, name.c_str(), 0) != 0) return SysError("remove", path, errno);
    return {};
}

Status lockOpen(const Fd& file, int operation) {
    int rc;
    do {
        rc = calls().flock(file.get(), file.path(), operation);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) return SysError("lock", file.path(), errno);
    return {};
}

Result<std::vector<std::string>> dirNames(const Fd& dir) {
    std::vector<std::string> names;
    if (calls().readDir(dir.get(), dir.path(), &names) != 0) return SysError("read", dir.path(), errno);
    return names;
}

Status makeDir(const std::string& path, mode_t mode) {
    if (pathMkdir(path, mode) != 0) return SysError("mkdir", path, errno);
    return {};
}

Status makeDirAll(const std::string& path, mode_t mode, const std::function<Status(const std::string&)>& made) {
    struct stat st {};
    if (pathStat(path, &st, 0) == 0) {
        if (S_ISDIR(st.st_mode)) return {};
        return SysError("mkdir", path, ENOTDIR);
    }
    // Make the parent first, then this one.
    std::string_view trimmed(path);
    while (trimmed.size() > 1 && trimmed.back() == '/') trimmed.remove_suffix(1);
    const size_t slash = trimmed.rfind('/');
    if (slash != std::string_view::npos && slash > 0) {
        CODEX_TRY(makeDirAll(std::string(trimmed.substr(0, slash)), mode, made));
    }
    if (pathMkdir(path, mode) != 0) {
        const int code = errno;
        // Someone else may have made it in between; a directory is all we need.
        if (pathStat(path, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode)) return {};
        return SysError("mkdir", path, code);
    }
    return made ? made(path) : Status{};
}

namespace {

// makeDirAll(path) without making anything: whether it would succeed.
Status checkMakeDirAll(const std::string& path) {
    struct stat st {};
    if (pathStat(path, &st, 0) == 0) {
        if (S_ISDIR(st.st_mode)) return {};
        return SysError("mkdir", path, ENOTDIR);
    }
    std::string_view trimmed(path);
    while (trimmed.size() > 1 && trimmed.back() == '/') trimmed.remove_suffix(1);
    const size_t slash = trimmed.rfind('/');
    std::string parent = ".";
    if (slash == 0) parent = "/";
    if (slash != std::string_view::npos && slash > 0) parent = std::string(trimmed.substr(0, slash));
    if (parent == path) return {};
    CODEX_TRY(checkMakeDirAll(parent));
    // A parent that is there must take the new entry; one that is not is
    // made by this run, and its own parent was asked.
    if (pathStat(parent, &st, 0) != 0) return {};
    if (pathAccess(parent, W_OK | X_OK) != 0) return SysError("mkdir", path, errno);
    return {};
}

}  // namespace

Status checkCanCreateIn(const std::string& path) {
    CODEX_TRY(checkMakeDirAll(path));
    struct stat st {};
    if (pathStat(path, &st, 0) != 0) return {};  // to be made: its parent was checked
    if (pathAccess(path, W_OK | X_OK) != 0) return SysError("access", path, errno);
    return {};
}

}  // namespace codex::fsys
