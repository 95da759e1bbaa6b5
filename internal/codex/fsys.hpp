// The file-system seam: every file operation of the tool goes through these
// thin wrappers over the POSIX calls. Each one reports failure as an Error
// that reads "operation path: reason", with the system's reason in lower case.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <string>
#include <string_view>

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

/// Forces the file's data to stable storage (F_FULLFSYNC on macOS where the
/// file system supports it, fsync elsewhere).
Status syncFile(int fd, const std::string& path);

/// Forces a directory's entries to stable storage.
Status syncDir(const std::string& path);

/// fchmod(2): sets the permission bits of an open file, whatever the
/// file-creation mask.
Status setMode(int fd, const std::string& path, mode_t mode);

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
