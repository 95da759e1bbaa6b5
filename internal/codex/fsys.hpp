// The file layer's ground floor: the table of system calls that every file
// operation of the tool goes through, the descriptor type, and the thin
// wrappers over the calls. Each wrapper reports failure as an Error that reads
// "operation path: reason", with the system's reason in lower case.
//
// The table exists so that one build can stand between the tool and the
// system: the fault-injection build installs a wrapper over it before main
// runs. The shipped tool only ever uses the system's own calls.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cerrno>
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/codex/error.hpp"
#include "internal/codex/types.hpp"

namespace codex::fsys {

// --- Errors ---------------------------------------------------------------------

/// The largest config.toml or auth.json the tool reads or copies. Codex
/// writes files of a few kilobytes; a user's config.toml with years of
/// comments and tables stays far below a megabyte. 64 MiB leaves room for
/// anything a person keeps there (and for the 50 MiB file of the wizard's
/// benchmark) while bounding what status holds in memory and what a backup
/// copies, whatever a file claims to be.
inline constexpr off_t kMaxFileSize = off_t{64} * 1024 * 1024;

/// The error for a file that holds more than `limit` bytes (code EFBIG):
/// "read path: file too large (over 64 MiB)".
Error fileTooLarge(const std::string& path, off_t limit = kMaxFileSize);

/// Whether `error` says that a file is neither a regular file nor a directory.
inline bool isNotRegularFile(const Error& error) { return error.kind == ErrorKind::NotRegularFile; }

// --- The table of calls -------------------------------------------------------------

/// One system call that carries out a flush.
enum class FlushCall {
    Fsync,         // fsync(2)
    FullFsync,     // fcntl F_FULLFSYNC (Apple): fsync, then the drive's whole cache
    BarrierFsync,  // fcntl F_BARRIERFSYNC (Apple): fsync, then an ordering barrier
};

/// The system calls of the tool, each with the path the tool knows its file
/// by (for calls on a descriptor too), so that a wrapper can tell them apart.
/// Each returns what the system call returns and leaves its errno.
///
/// A call on a file by name is made relative to an open directory `dir`
/// (AT_FDCWD for a path the tool holds no directory of): `name` is what the
/// system is given, `path` the whole path the tool knows the file by.
struct Calls {
    int (*openat)(int dir, const std::string& path, const char* name, int flags, mode_t mode);
    int (*fstatat)(int dir, const std::string& path, const char* name, struct stat* st, int flags);
    int (*fstat)(int fd, const std::string& path, struct stat* st);
    int (*fcntl)(int fd, const std::string& path, int cmd, int arg);
    ssize_t (*read)(int fd, const std::string& path, void* buf, size_t size);
    ssize_t (*write)(int fd, const std::string& path, const void* buf, size_t size);
    int (*close)(int fd, const std::string& path);
    int (*flush)(int fd, const std::string& path, FlushCall call);
    int (*fchmod)(int fd, const std::string& path, mode_t mode);
    int (*ftruncate)(int fd, const std::string& path, off_t length);
    int (*renameat)(int fromDir, const std::string& from, const char* fromName, int toDir, const std::string& to,
                    const char* toName);
    /// `flags` 0 removes a file or a link, AT_REMOVEDIR an empty directory.
    int (*unlinkat)(int dir, const std::string& path, const char* name, int flags);
    int (*mkdirat)(int dir, const std::string& path, const char* name, mode_t mode);
    int (*faccessat)(int dir, const std::string& path, const char* name, int how);
    ssize_t (*readlinkat)(int dir, const std::string& path, const char* name, char* buf, size_t size);
    int (*flock)(int fd, const std::string& path, int operation);
    /// Puts the names in the open directory `fd` ("." and ".." left out)
    /// into `names`, from its first entry, whatever was read from it before.
    int (*readDir)(int fd, const std::string& path, std::vector<std::string>* names);
};

/// How the system the tool runs on is treated, beside the table of calls.
struct HostPolicies {
    /// The kind of system whose flushes the tool makes (see Flush).
    HostKind flushHost;
    /// The kind of system whose programs the tool starts: on Apple's, the
    /// process check runs the system's own pgrep rather than one from PATH.
    HostKind programHost;
};

/// The calls in use: the system's, unless a wrapper was installed.
const Calls& calls();

/// The policies in use: the system's, unless others were installed.
const HostPolicies& hostPolicies();

// --- Descriptors --------------------------------------------------------------------

/// An open descriptor with the path it was opened by. Closes when it goes
/// out of scope unless it was closed or released; for the early ways out of
/// an operation, where the result of that close does not matter.
class Fd {
public:
    Fd() = default;
    Fd(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
    Fd(Fd&& other) noexcept : fd_(other.fd_), path_(std::move(other.path_)) { other.fd_ = -1; }
    Fd& operator=(Fd&& other) noexcept;
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd();

    int get() const { return fd_; }
    const std::string& path() const { return path_; }
    /// Closes now and reports the result of the close.
    Status close();

private:
    int fd_ = -1;
    std::string path_;
};

// --- Held directories ----------------------------------------------------------------

/// The directories a run holds open, each standing in for its path. While a
/// value of this type lives, every call of this layer on a path at or under
/// a held directory is made relative to its descriptor (the longest one that
/// holds the path), and a folder between it and the final name is opened
/// without following a link; a call on a held directory itself goes to its
/// descriptor too, except a rename, removal or making of its own name, which
/// belongs to the folder above it. So no rename or link of a folder on the
/// way to a held directory can send a call elsewhere. Paths are taken as
/// written, cleaned (JoinPath). One value at a time; the directories are
/// closed when it goes.
class HeldDirs {
public:
    HeldDirs();
    ~HeldDirs();
    HeldDirs(const HeldDirs&) = delete;
    HeldDirs& operator=(const HeldDirs&) = delete;
};

/// Holds the open directory `dir` for `path` in the HeldDirs in use, in
/// place of one held for that path before; closes it when none is in use.
void holdDir(const std::string& path, Fd dir);

/// Opens the directory at `path` (through what is held already, never
/// through a link at its last name) and holds it in the HeldDirs in use;
/// nothing at all when none is.
Status holdDirAt(const std::string& path);

// --- The calls, with errors as values --------------------------------------------

/// Status of `path`, following symbolic links.
Result<struct stat> statPath(const std::string& path);

/// Status of `path` itself: a symbolic link there is not followed.
Result<struct stat> linkStatus(const std::string& path);

/// fstat(2) of an open descriptor; errors read "stat path: reason".
Result<struct stat> statOpen(const Fd& file);

/// The working directory, as an absolute path.
Result<std::string> currentDir();

/// openat(2) of `name` in the open directory `dir`, close-on-exec. `path` is
/// the whole path the tool knows the file by: errors and the descriptor
/// carry it.
Result<Fd> openAt(const Fd& dir, const std::string& name, const std::string& path, int flags, mode_t mode = 0);

/// Opens the directory `name` in `dir` to walk on from it, never through a
/// link there (that fails with "too many levels of symbolic links" or "not a
/// directory"). One that may be searched but not read is opened for the walk
/// alone where the system allows it.
Result<Fd> openDirAt(const Fd& dir, const std::string& name, const std::string& path);

/// fstatat(2) of `name` in `dir`; `flags` as the system takes them
/// (AT_SYMLINK_NOFOLLOW: a link there is not followed).
Result<struct stat> statAt(const Fd& dir, const std::string& name, const std::string& path, int flags);

/// mkdirat(2) of `name` in `dir`.
Status makeDirAt(const Fd& dir, const std::string& name, const std::string& path, mode_t mode);

/// The target of the link `name` in `dir`, as written in the link.
Result<std::string> readLinkAt(const Fd& dir, const std::string& name, const std::string& path);

/// Whether `path` is a regular file that this process may run.
bool isExecutableFile(const std::string& path);

/// open(2); the descriptor is close-on-exec.
Result<Fd> openFile(const std::string& path, int flags, mode_t mode = 0);

/// A file opened by openForReading, with its status at the time of opening.
struct OpenedFile {
    Fd file;
    struct stat st {};
};

/// Opens an existing file for reading, and keeps it only when it is a
/// regular file of at most kMaxFileSize bytes or a directory (whose reads then
/// fail with "is a directory"). The open does not block on a named pipe or a
/// device, and the kind is taken from the open descriptor, so a link to one is
/// refused too: "open path: is a named pipe, not a regular file", an error of
/// kind NotRegularFile. A larger file is refused before a byte is read: "read
/// path: file too large (over 64 MiB)". The descriptor is blocking again when
/// it is handed out.
Result<OpenedFile> openForReading(const std::string& path);

/// One read(2), retried on EINTR; 0 bytes means end of file.
Result<size_t> readSome(const Fd& file, char* buf, size_t size);

/// Writes every byte of `data`, looping over short writes and EINTR.
Status writeAll(const Fd& file, std::string_view data);

/// How far a flush takes what was written. Apple's systems tell the three
/// apart; elsewhere fsync does all three.
enum class Flush {
    WriteOut,  // handed to the drive, which may still hold it in its cache
    Barrier,   // and on storage before anything written after the flush
    Durable,   // and on storage when the flush returns (a full drive flush)
};

/// Flushes an open file (see Flush). Errors read "sync path: reason".
Status syncFile(const Fd& file, Flush kind = Flush::Durable);

/// Flushes a directory's entries (see Flush).
Status syncDir(const std::string& path, Flush kind = Flush::Durable);

/// fchmod(2): sets the permission bits of an open file, whatever the
/// file-creation mask.
Status setMode(const Fd& file, mode_t mode);

/// ftruncate(2): cuts an open file to `length` bytes. Errors read
/// "truncate path: reason".
Status truncateOpen(const Fd& file, off_t length);

/// rename(2): replaces `to` in one step. Errors read "rename from to: reason".
Status renamePath(const std::string& from, const std::string& to);

/// Removes a file, or an empty directory.
Status removePath(const std::string& path);

/// unlink(2): removes a file or a link (never what it points to), never a
/// directory.
Status removeFile(const std::string& path);

/// unlink(2) of `name` in the open directory `dir`, known as `path`: a file
/// or a link, never a directory.
Status removeFileAt(const Fd& dir, const std::string& name, const std::string& path);

/// flock(2) with `operation` (LOCK_EX, LOCK_NB, LOCK_UN), retried on EINTR.
/// Errors read "lock path: reason"; a lock that another holds, asked for
/// with LOCK_NB, has the code EWOULDBLOCK.
Status lockOpen(const Fd& file, int operation);

/// The names in an open directory, "." and ".." left out. Errors read
/// "read path: reason".
Result<std::vector<std::string>> dirNames(const Fd& dir);

/// mkdir(2) of one directory.
Status makeDir(const std::string& path, mode_t mode);

/// Makes `path` and every missing parent with `mode`, calling `made` for
/// each directory it makes. Directories that exist (also through a symbolic
/// link) are left as they are.
Status makeDirAll(const std::string& path, mode_t mode,
                  const std::function<Status(const std::string&)>& made = nullptr);

/// Whether makeDirAll(path) and then a new entry in `path` could be made,
/// found without changing anything: `path` and its existing ancestors are
/// directories, the nearest existing one may take a new entry, and so may
/// `path` when it exists. Errors read as the making would fail ("mkdir path:
/// not a directory"), or "access dir: reason" for an existing `path`.
Status checkCanCreateIn(const std::string& path);

}  // namespace codex::fsys
