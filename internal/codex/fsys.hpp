// The file-system seam: every file operation of the tool goes through these
// thin wrappers over the POSIX calls. Each one reports failure as an Error
// that reads "operation path: reason", with the system's reason in lower case.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/codex/platform.hpp"
#include "internal/codex/types.hpp"

namespace codex::fsys {

/// "op path: reason" for the errno value `code`.
Error sysError(std::string_view op, std::string_view path, int code);

/// The system's reason for `code`, in lower case ("no such file or directory").
std::string reasonText(int code);

/// Status of `path`, following symbolic links.
Result<struct stat> statPath(const std::string& path);

/// open(2); the descriptor is close-on-exec.
Result<int> openFile(const std::string& path, int flags, mode_t mode = 0);

/// One read(2), retried on EINTR; 0 bytes means end of file.
Result<size_t> readSome(int fd, const std::string& path, char* buf, size_t size);

/// Writes every byte of `data`, looping over short writes and EINTR.
Status writeAll(int fd, const std::string& path, std::string_view data);

/// close(2). The descriptor is gone afterwards whatever the result.
Status closeFile(int fd, const std::string& path);

/// How far a flush takes what was written. Apple's systems tell the three
/// apart; elsewhere fsync does all three.
enum class Flush {
    WriteOut,  // handed to the drive, which may still hold it in its cache
    Barrier,   // and on storage before anything written after the flush
    Durable,   // and on storage when the flush returns (a full drive flush)
};

/// One system call that carries out a flush.
enum class FlushCall {
    Fsync,         // fsync(2)
    FullFsync,     // fcntl F_FULLFSYNC (Apple): fsync, then the drive's whole cache
    BarrierFsync,  // fcntl F_BARRIERFSYNC (Apple): fsync, then an ordering barrier
};

/// The calls that carry out a flush of `kind` on `host`, in the order they
/// are tried: each one after the first only when the file system does not
/// support the one before.
std::vector<FlushCall> flushCalls(HostKind host, Flush kind);

/// Whether a flush call's errno value says that the file system does not
/// support that call (network shares, some FUSE and removable volumes),
/// rather than that it failed.
bool flushUnsupported(int code);

/// Carries out a flush of `kind` on `host` through `call`, which makes one
/// call and returns 0 or its errno value. A call interrupted by a signal is
/// made again; a call that the file system does not support hands over to
/// the next in line, and when it supports none the flush is skipped. Any
/// other failure ends the flush with its errno value, which no later call
/// can hide. Returns 0 or that errno value.
int runFlush(HostKind host, Flush kind, const std::function<int(FlushCall)>& call);

/// Flushes an open file (see Flush). Errors read "sync path: reason".
Status syncFile(int fd, const std::string& path, Flush kind = Flush::Durable);

/// Flushes a directory's entries (see Flush).
Status syncDir(const std::string& path, Flush kind = Flush::Durable);

/// rename(2): replaces `to` in one step. Errors read "rename from to: reason".
Status renamePath(const std::string& from, const std::string& to);

/// Removes a file, or an empty directory.
Status removePath(const std::string& path);

/// mkdir(2) of one directory.
Status makeDir(const std::string& path, mode_t mode);

/// Makes `path` and every missing parent with `mode`. Directories that exist
/// (also through a symbolic link) are left as they are.
Status makeDirAll(const std::string& path, mode_t mode);

/// Reads a whole file.
Result<std::string> readWholeFile(const std::string& path);

/// Closes a descriptor when it goes out of scope unless it was released;
/// for the early ways out of an operation, where the close result does not
/// matter.
class FdGuard {
public:
    FdGuard(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
    FdGuard(const FdGuard&) = delete;
    FdGuard& operator=(const FdGuard&) = delete;
    ~FdGuard();
    int get() const { return fd_; }
    /// Closes now and reports the result of the close.
    Status close();

private:
    int fd_;
    std::string path_;
};

}  // namespace codex::fsys
