#include "internal/codex/fsys.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>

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
        return Result<struct stat>::failure(sysError("stat", path, errno));
    }
    return {st, std::nullopt};
}

Result<int> openFile(const std::string& path, int flags, mode_t mode) {
    int fd;
    do {
        fd = injected(Op::Open, path) ? -1 : ::open(path.c_str(), flags | O_CLOEXEC, mode);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return {-1, sysError("open", path, errno)};
    return {fd, std::nullopt};
}

Result<size_t> readSome(int fd, const std::string& path, char* buf, size_t size) {
    for (;;) {
        const ssize_t n = injected(Op::Read, path) ? -1 : ::read(fd, buf, size);
        if (n >= 0) return {static_cast<size_t>(n), std::nullopt};
        if (errno != EINTR) return Result<size_t>::failure(sysError("read", path, errno));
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
    return std::nullopt;
}

Status closeFile(int fd, const std::string& path) {
    // A close interrupted by a signal has still released the descriptor, so
    // it is never retried.
    if (::close(fd) != 0 && errno != EINTR) return sysError("close", path, errno);
    if (injected(Op::Close, path)) return sysError("close", path, errno);
    return std::nullopt;
}

Status syncFile(int fd, const std::string& path) {
    if (injected(Op::Fsync, path)) return sysError("sync", path, errno);
#if defined(__APPLE__) && defined(F_FULLFSYNC)
    if (::fcntl(fd, F_FULLFSYNC) == 0) return std::nullopt;
    // File systems without F_FULLFSYNC (network shares, some FUSE mounts)
    // still honour fsync.
#endif
    int rc;
    do {
        rc = ::fsync(fd);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) return sysError("sync", path, errno);
    return std::nullopt;
}

Status syncDir(const std::string& path) {
    auto fd = openFile(path, O_RDONLY | O_DIRECTORY);
    if (!fd.ok()) return fd.error;
    FdGuard guard(fd.value, path);
    if (auto err = syncFile(fd.value, path)) return err;
    return guard.close();
}

Status setMode(int fd, const std::string& path, mode_t mode) {
    if (injected(Op::Chmod, path) || ::fchmod(fd, mode) != 0) return sysError("chmod", path, errno);
    return std::nullopt;
}

Status renamePath(const std::string& from, const std::string& to) {
    if (injected(Op::Rename, from) || ::rename(from.c_str(), to.c_str()) != 0) {
        const int code = errno;
        std::string text = "rename " + from + " " + to + ": " + reasonText(code);
        return Error{std::move(text), code};
    }
    return std::nullopt;
}

Status removePath(const std::string& path) {
    if (!injected(Op::Remove, path) && ::unlink(path.c_str()) == 0) return std::nullopt;
    const int unlinkErr = errno;
    if (!injected(Op::Remove, path) && ::rmdir(path.c_str()) == 0) return std::nullopt;
    const int rmdirErr = errno;
    // Report the reason that fits what is at the path: rmdir's when it is a
    // directory, unlink's otherwise.
    return sysError("remove", path, rmdirErr == ENOTDIR ? unlinkErr : rmdirErr);
}

Status makeDir(const std::string& path, mode_t mode) {
    if (injected(Op::Mkdir, path) || ::mkdir(path.c_str(), mode) != 0) return sysError("mkdir", path, errno);
    return std::nullopt;
}

Status makeDirAll(const std::string& path, mode_t mode) {
    struct stat st {};
    if (!injected(Op::Stat, path) && ::stat(path.c_str(), &st) == 0) {
        if (S_ISDIR(st.st_mode)) return std::nullopt;
        return sysError("mkdir", path, ENOTDIR);
    }
    // Make the parent first, then this one.
    std::string_view trimmed(path);
    while (trimmed.size() > 1 && trimmed.back() == '/') trimmed.remove_suffix(1);
    const size_t slash = trimmed.rfind('/');
    if (slash != std::string_view::npos && slash > 0) {
        if (auto err = makeDirAll(std::string(trimmed.substr(0, slash)), mode)) return err;
    }
    if (injected(Op::Mkdir, path) || ::mkdir(path.c_str(), mode) != 0) {
        const int code = errno;
        // Someone else may have made it in between; a directory is all we need.
        if (!injected(Op::Stat, path) && ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return std::nullopt;
        return sysError("mkdir", path, code);
    }
    return std::nullopt;
}

Result<std::string> readWholeFile(const std::string& path) {
    auto fd = openFile(path, O_RDONLY);
    if (!fd.ok()) return Result<std::string>::failure(*fd.error);
    FdGuard guard(fd.value, path);
    std::string data;
    struct stat st {};
    if (!injected(Op::Stat, path) && ::fstat(fd.value, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) {
        data.reserve(static_cast<size_t>(st.st_size) + 1);
    }
    char buf[64 * 1024];
    for (;;) {
        auto n = readSome(fd.value, path, buf, sizeof buf);
        if (!n.ok()) return Result<std::string>::failure(*n.error);
        if (n.value == 0) break;
        data.append(buf, n.value);
    }
    return {std::move(data), std::nullopt};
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
