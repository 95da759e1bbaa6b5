// The file-system seam: every file operation of the tool goes through these
// thin wrappers over the POSIX calls. Each one reports failure as an Error
// that reads "operation path: reason", with the system's reason in lower case.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cerrno>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/codex/types.hpp"

namespace codex::fsys {

/// "op path: reason" for the errno value `code`.
Error sysError(std::string_view op, std::string_view path, int code);

/// The system's reason for `code`, in lower case ("no such file or directory").
std::string reasonText(int code);

/// Status of `path`, following symbolic links.
Result<struct stat> statPath(const std::string& path);

/// Status of `path` itself: a symbolic link there is not followed.
Result<struct stat> linkStatus(const std::string& path);

/// fstat(2) of an open descriptor; errors read "stat path: reason".
Result<struct stat> statOpenFile(int fd, const std::string& path);

/// The largest config.toml or auth.json the tool reads or copies. Codex
/// writes files of a few kilobytes; a user's config.toml with years of
/// comments and tables stays far below a megabyte. 64 MiB leaves room for
/// anything a person keeps there (and for the 50 MiB file of the wizard's
/// benchmark) while bounding what status holds in memory and what a backup
/// copies, whatever a file claims to be.
inline constexpr off_t kMaxFileSize = off_t{64} * 1024 * 1024;

/// The code of openForReading's error for a file that is neither a regular
/// file nor a directory.
inline constexpr int kNotRegularFile = EINVAL;

/// A file opened by openForReading, with its status at the time of opening.
struct OpenedFile {
    int fd = -1;
    struct stat st {};
};

/// Opens an existing file for reading, and keeps it only when it is a
/// regular file of at most kMaxFileSize bytes or a directory (whose reads then
/// fail with "is a directory"). The open does not block on a named pipe or a
/// device, and the kind is taken from the open descriptor, so a link to one is
/// refused too: "open path: is a named pipe, not a regular file". A larger
/// file is refused before a byte is read: "read path: file too large (over
/// 64 MiB)". The descriptor is blocking again when it is handed out.
Result<OpenedFile> openForReading(const std::string& path);

/// The error for a file that holds more than kMaxFileSize bytes.
Error fileTooLarge(const std::string& path);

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

/// fchmod(2): sets the permission bits of an open file, whatever the
/// file-creation mask.
Status setMode(int fd, const std::string& path, mode_t mode);

/// rename(2): replaces `to` in one step. Errors read "rename from to: reason".
Status renamePath(const std::string& from, const std::string& to);

/// Removes a file, or an empty directory.
Status removePath(const std::string& path);

/// mkdir(2) of one directory; the caller gives it its owner (giveDirOwner)
/// once it is filled.
Status makeDir(const std::string& path, mode_t mode);

/// Makes `path` and every missing parent with `mode`, each given the owner
/// set by setNewFileOwner. Directories that exist (also through a symbolic
/// link) are left as they are.
Status makeDirAll(const std::string& path, mode_t mode);

/// Who gets what the tool creates when root works in another user's Codex
/// directory.
struct FileOwner {
    uid_t uid = 0;
    gid_t gid = 0;
};

/// Sets the owner that every file and directory the tool creates from now
/// on is given; nullopt (the start) leaves them to the user running it.
void setNewFileOwner(std::optional<FileOwner> owner);

/// Gives the file or directory open on `fd`, which the tool has just
/// created, the owner set by setNewFileOwner; nothing when none is set. The
/// change goes through the descriptor, so no link can redirect it.
Status giveOwner(int fd, const std::string& path);

/// Same for the directory the tool has just made at `path`: it is opened
/// without following a link and must be a directory, then changed through
/// its descriptor.
Status giveDirOwner(const std::string& path);

/// Reads a whole file, through openForReading. Memory that cannot be had
/// is an error of the read ("cannot allocate memory").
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
    /// Hands the descriptor to the caller, who closes it.
    int release() {
        const int fd = fd_;
        fd_ = -1;
        return fd;
    }

private:
    int fd_;
    std::string path_;
};

}  // namespace codex::fsys
