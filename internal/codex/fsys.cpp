#include "internal/codex/fsys.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <new>

#include "internal/codex/fault_injection.hpp"

namespace codex::fsys {

using fault::injected;
using fault::Op;

std::string reasonText(int code) {
    std::string text = std::strerror(code);
    if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
    return text;
}

Error sysError(std::string_view op, std::string_view path, int code) {
    std::string text(op);
    text += ' ';
    text += path;
    text += ": ";
    text += reasonText(code);
    return Error{std::move(text), code};
}

Result<struct stat> statPath(const std::string& path) {
    struct stat st {};
    if (injected(Op::Stat, path) || ::stat(path.c_str(), &st) != 0) {
        return sysError("stat", path, errno);
    }
    return st;
}

Result<struct stat> linkStatus(const std::string& path) {
    struct stat st {};
    if (injected(Op::Stat, path) || ::lstat(path.c_str(), &st) != 0) {
        return sysError("stat", path, errno);
    }
    return st;
}

Result<struct stat> statOpenFile(int fd, const std::string& path) {
    struct stat st {};
    if (injected(Op::Stat, path) || ::fstat(fd, &st) != 0) {
        return sysError("stat", path, errno);
    }
    return st;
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
    return Error{"open " + path + ": is " + oddKind(mode) + ", not a regular file", kNotRegularFile};
}

}  // namespace

Error fileTooLarge(const std::string& path) {
    return Error{"read " + path + ": " + reasonText(EFBIG) + " (over " + std::to_string(kMaxFileSize >> 20) + " MiB)",
                 EFBIG};
}

Result<OpenedFile> openForReading(const std::string& path) {
    // O_NONBLOCK: opening a named pipe without a writer, or a device, returns
    // at once. O_NOCTTY: a terminal reached through a link never becomes the
    // process's controlling terminal.
    auto fd = openFile(path, O_RDONLY | O_NONBLOCK | O_NOCTTY);
    if (!fd) {
        // A socket cannot be opened at all; its kind says more than the
        // open's reason ("no such device or address").
        if (fd.error().code == ENXIO || fd.error().code == EOPNOTSUPP) {
            auto st = statPath(path);
            if (st && S_ISSOCK(st->st_mode)) return notRegularFile(path, st->st_mode);
        }
        return fd.error();
    }
    FdGuard guard(*fd, path);
    CODEX_TRY_ASSIGN(auto st, statOpenFile(*fd, path));
    const mode_t mode = st.st_mode;
    if (!S_ISREG(mode) && !S_ISDIR(mode)) return notRegularFile(path, mode);
    if (S_ISREG(mode) && st.st_size > kMaxFileSize) return fileTooLarge(path);
    const int flags = ::fcntl(*fd, F_GETFL);
    if (flags == -1 || ::fcntl(*fd, F_SETFL, flags & ~O_NONBLOCK) == -1) {
        return sysError("open", path, errno);
    }
    return OpenedFile{guard.release(), st};
}

Result<int> openFile(const std::string& path, int flags, mode_t mode) {
    int fd;
    do {
        fd = injected(Op::Open, path) ? -1 : ::open(path.c_str(), flags | O_CLOEXEC, mode);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return sysError("open", path, errno);
    return fd;
}

Result<size_t> readSome(int fd, const std::string& path, char* buf, size_t size) {
    for (;;) {
        const ssize_t n = injected(Op::Read, path) ? -1 : ::read(fd, buf, size);
        if (n >= 0) return static_cast<size_t>(n);
        if (errno != EINTR) return sysError("read", path, errno);
    }
}

Status writeAll(int fd, const std::string& path, std::string_view data) {
    while (!data.empty()) {
        const ssize_t n = injected(Op::Write, path) ? -1 : ::write(fd, data.data(), data.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return sysError("write", path, errno);
        }
        data.remove_prefix(static_cast<size_t>(n));
    }
    return {};
}

Status closeFile(int fd, const std::string& path) {
    // A close interrupted by a signal has still released the descriptor, so
    // it is never retried.
    if (::close(fd) != 0 && errno != EINTR) return sysError("close", path, errno);
    if (injected(Op::Close, path)) return sysError("close", path, errno);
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

namespace {

// The kind of system whose flush calls are made: this build's, or Apple's
// when the fault-injection build is asked to play it.
HostKind flushHost() { return fault::simulatedApple() ? HostKind::Apple : kBuildHost; }

Op faultOp(FlushCall call) {
    switch (call) {
        case FlushCall::Fsync: return Op::Fsync;
        case FlushCall::FullFsync: return Op::FullFsync;
        case FlushCall::BarrierFsync: return Op::BarrierFsync;
    }
    return Op::Fsync;
}

// For an Apple call that this system's headers do not have. An older Apple
// system reports it unsupported, so that the next call in line is made.
// Elsewhere these calls are only made when the fault-injection build plays
// Apple's flushes, and fsync stands in for them.
[[maybe_unused]] int missingAppleCall(int fd) {
    if constexpr (kBuildHost == HostKind::Apple) {
        errno = ENOTSUP;
        return -1;
    }
    return ::fsync(fd);
}

int makeFlushCall(int fd, FlushCall call) {
    int rc = -1;
    switch (call) {
        case FlushCall::Fsync: rc = ::fsync(fd); break;
        case FlushCall::FullFsync:
#ifdef F_FULLFSYNC
            rc = ::fcntl(fd, F_FULLFSYNC);
#else
            rc = missingAppleCall(fd);
#endif
            break;
        case FlushCall::BarrierFsync:
#ifdef F_BARRIERFSYNC
            rc = ::fcntl(fd, F_BARRIERFSYNC);
#else
            rc = missingAppleCall(fd);
#endif
            break;
    }
    return rc == -1 ? errno : 0;
}

}  // namespace

Status syncFile(int fd, const std::string& path, Flush kind) {
    const int code = runFlush(flushHost(), kind, [&](FlushCall call) {
        return injected(faultOp(call), path) ? errno : makeFlushCall(fd, call);
    });
    if (code != 0) return sysError("sync", path, code);
    return {};
}

Status syncDir(const std::string& path, Flush kind) {
    CODEX_TRY_ASSIGN(auto fd, openFile(path, O_RDONLY | O_DIRECTORY));
    FdGuard guard(fd, path);
    CODEX_TRY(syncFile(fd, path, kind));
    return guard.close();
}

Status setMode(int fd, const std::string& path, mode_t mode) {
    if (injected(Op::Chmod, path) || ::fchmod(fd, mode) != 0) return sysError("chmod", path, errno);
    return {};
}

Status renamePath(const std::string& from, const std::string& to) {
    if (injected(Op::Rename, from) || ::rename(from.c_str(), to.c_str()) != 0) {
        const int code = errno;
        std::string text = "rename " + from + " " + to + ": " + reasonText(code);
        return Error{std::move(text), code};
    }
    return {};
}

Status removePath(const std::string& path) {
    if (!injected(Op::Remove, path) && ::unlink(path.c_str()) == 0) return {};
    const int unlinkErr = errno;
    if (!injected(Op::Remove, path) && ::rmdir(path.c_str()) == 0) return {};
    const int rmdirErr = errno;
    // Report the reason that fits what is at the path: rmdir's when it is a
    // directory, unlink's otherwise.
    return sysError("remove", path, rmdirErr == ENOTDIR ? unlinkErr : rmdirErr);
}

Status makeDir(const std::string& path, mode_t mode) {
    if (injected(Op::Mkdir, path) || ::mkdir(path.c_str(), mode) != 0) return sysError("mkdir", path, errno);
    return {};
}

namespace {
std::optional<FileOwner> gNewFileOwner;
}  // namespace

void setNewFileOwner(std::optional<FileOwner> owner) { gNewFileOwner = owner; }

Status giveOwner(int fd, const std::string& path) {
    if (!gNewFileOwner) return {};
    if (::fchown(fd, gNewFileOwner->uid, gNewFileOwner->gid) != 0) return sysError("chown", path, errno);
    return {};
}

Status giveDirOwner(const std::string& path) {
    if (!gNewFileOwner) return {};
    CODEX_TRY_ASSIGN(auto fd, openFile(path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW));
    FdGuard dir(fd, path);
    CODEX_TRY(giveOwner(fd, path));
    return dir.close();
}

Status makeDirAll(const std::string& path, mode_t mode) {
    struct stat st {};
    if (!injected(Op::Stat, path) && ::stat(path.c_str(), &st) == 0) {
        if (S_ISDIR(st.st_mode)) return {};
        return sysError("mkdir", path, ENOTDIR);
    }
    // Make the parent first, then this one.
    std::string_view trimmed(path);
    while (trimmed.size() > 1 && trimmed.back() == '/') trimmed.remove_suffix(1);
    const size_t slash = trimmed.rfind('/');
    if (slash != std::string_view::npos && slash > 0) {
        CODEX_TRY(makeDirAll(std::string(trimmed.substr(0, slash)), mode));
    }
    if (injected(Op::Mkdir, path) || ::mkdir(path.c_str(), mode) != 0) {
        const int code = errno;
        // Someone else may have made it in between; a directory is all we need.
        if (!injected(Op::Stat, path) && ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
        return sysError("mkdir", path, code);
    }
    return giveDirOwner(path);
}

Result<std::string> readWholeFile(const std::string& path) {
    CODEX_TRY_ASSIGN(auto opened, openForReading(path));
    FdGuard guard(opened.fd, path);
    std::string data;
    try {
        if (S_ISREG(opened.st.st_mode) && opened.st.st_size > 0) {
            data.reserve(static_cast<size_t>(opened.st.st_size) + 1);
        }
        char buf[64 * 1024];
        for (;;) {
            CODEX_TRY_ASSIGN(auto n, readSome(guard.get(), path, buf, sizeof buf));
            if (n == 0) break;
            // A file that grows while it is read is held to the same bound.
            if (data.size() + n > static_cast<size_t>(kMaxFileSize)) return fileTooLarge(path);
            data.append(buf, n);
        }
    } catch (const std::bad_alloc&) {
        return sysError("read", path, ENOMEM);
    }
    return data;
}

FdGuard::~FdGuard() {
    if (fd_ >= 0) (void)closeFile(fd_, path_);
}

Status FdGuard::close() {
    const int fd = fd_;
    fd_ = -1;
    return closeFile(fd, path_);
}

}  // namespace codex::fsys
