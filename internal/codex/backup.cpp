#include "internal/codex/backup.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <memory>
#include <new>

#include "internal/codex/config.hpp"
#include "internal/codex/fsys.hpp"
#include "internal/codex/json.hpp"
#include "internal/codex/platform.hpp"
#include "internal/codex/sha256.hpp"

namespace codex {

namespace {

constexpr size_t kCopyBufferSize = 64 * 1024;

std::tm utc(std::time_t t) {
    std::tm out{};
    gmtime_r(&t, &out);
    return out;
}

std::time_t systemNow() { return std::time(nullptr); }

// Makes a backup directory that did not exist before: `base`, or else
// `base`-2, `base`-3, ... so that two runs never share one.
Result<std::string> makeFreshDir(const std::string& base) {
    for (int n = 1; n < 100000; ++n) {
        const std::string candidate = n == 1 ? base : base + "-" + std::to_string(n);
        auto err = fsys::makeDir(candidate, 0755);
        if (!err) return {candidate, std::nullopt};
        if (err->code != EEXIST) return Result<std::string>::failure(*err);
    }
    return Result<std::string>::failure(fsys::sysError("mkdir", base, EEXIST));
}

struct FileDigest {
    std::string hex;
    uint64_t size = 0;
};

Result<FileDigest> digestFile(const std::string& path) {
    using Failure = Result<FileDigest>;
    auto in = fsys::openForReading(path);
    if (!in.ok()) return Failure::failure(*in.error);
    fsys::FdGuard file(in.value.fd, path);

    Sha256 sha;
    std::unique_ptr<char[]> buffer(new (std::nothrow) char[kCopyBufferSize]);
    if (!buffer) return Failure::failure(fsys::sysError("read", path, ENOMEM));
    FileDigest out;
    for (;;) {
        auto n = fsys::readSome(file.get(), path, buffer.get(), kCopyBufferSize);
        if (!n.ok()) return Failure::failure(*n.error);
        if (n.value == 0) break;
        sha.update(std::string_view(buffer.get(), n.value));
        out.size += n.value;
        if (out.size > static_cast<uint64_t>(fsys::kMaxFileSize)) return Failure::failure(fsys::fileTooLarge(path));
    }
    out.hex = sha.finish();
    if (out.hex.empty()) return Failure::failure(Error{"sha256 " + path + ": digest failed"});
    return {std::move(out), std::nullopt};
}

Error digestMismatch(const std::string& copy) {
    return Error{"backup copy " + copy + " does not match its recorded digest"};
}

// Refuses a live file that no copy could take whole (a named pipe, a socket,
// a device, or a file over the size bound), before the backup directory is
// made, so that such a file leaves nothing behind. Any other failure to open
// it is met again, and reported, where the copy is made.
Status refuseUncopyable(const std::string& path) {
    auto opened = fsys::openForReading(path);
    if (opened.ok()) return fsys::closeFile(opened.value.fd, path);
    if (opened.error->code == fsys::kNotRegularFile || opened.error->code == EFBIG) return opened.error;
    return std::nullopt;
}

JsonObject recordJson(const FileBackupRecord& record) {
    JsonObject o;
    o.add("original_path", record.OriginalPath);
    if (!record.BackupPath.empty()) o.add("backup_path", record.BackupPath);
    o.add("existed", record.Existed);
    if (!record.SHA256.empty()) o.add("sha256", record.SHA256);
    return o;
}

}  // namespace

Result<bool> fileExists(const std::string& path) {
    auto st = fsys::statPath(path);
    if (st.ok()) return {true, std::nullopt};
    if (st.error->code == ENOENT) return {false, std::nullopt};
    return Result<bool>::failure(*st.error);
}

Status copyFile(const std::string& src, const std::string& dst, fsys::Flush flush) {
    auto in = fsys::openForReading(src);
    if (!in.ok()) return in.error;
    fsys::FdGuard source(in.value.fd, src);

    std::unique_ptr<char[]> buffer(new (std::nothrow) char[kCopyBufferSize]);
    if (!buffer) return fsys::sysError("read", src, ENOMEM);

    // A new file is made exclusively and given its owner; an existing one
    // (or whatever a link there points to) is emptied and keeps its own.
    bool created = true;
    auto out = fsys::openFile(dst, O_RDWR | O_CREAT | O_EXCL, 0600);
    if (!out.ok() && out.error->code == EEXIST) {
        created = false;
        out = fsys::openFile(dst, O_RDWR | O_CREAT | O_TRUNC, 0600);
    }
    if (!out.ok()) return out.error;
    fsys::FdGuard target(out.value, dst);
    if (created) {
        if (auto err = fsys::giveOwner(out.value, dst)) return err;
    }

    off_t copied = 0;
    for (;;) {
        auto n = fsys::readSome(source.get(), src, buffer.get(), kCopyBufferSize);
        if (!n.ok()) return n.error;
        if (n.value == 0) break;
        // A file that grows while it is copied is held to the same bound.
        copied += static_cast<off_t>(n.value);
        if (copied > fsys::kMaxFileSize) return fsys::fileTooLarge(src);
        if (auto err = fsys::writeAll(out.value, dst, std::string_view(buffer.get(), n.value))) return err;
    }
    if (auto err = fsys::syncFile(out.value, dst, flush)) return err;
    auto closed = target.close();
    (void)source.close();
    return closed;
}

Result<std::string> sha256ForFile(const std::string& path) {
    auto digest = digestFile(path);
    if (!digest.ok()) return Result<std::string>::failure(*digest.error);
    return {std::move(digest.value.hex), std::nullopt};
}

Result<std::string> encodeManifest(const BackupManifest& manifest) {
    JsonObject files;
    for (const auto& [key, record] : manifest.Files) files.add(key, recordJson(record));  // byte order of keys
    JsonObject root;
    root.add("platform", manifest.Platform);
    root.add("created_at", manifest.CreatedAt);
    root.add("mode", manifest.Mode);
    root.add("backup_dir", manifest.BackupDir);
    root.add("files", std::move(files));
    return EncodeJson(root);
}

Status writeManifest(const BackupManifest& manifest) {
    auto encoded = encodeManifest(manifest);
    if (!encoded.ok()) return encoded.error;
    const std::string path = JoinPath({manifest.BackupDir, "manifest.json"});
    auto fd = fsys::openFile(path, O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (!fd.ok()) return fd.error;
    fsys::FdGuard file(fd.value, path);
    if (auto err = fsys::giveOwner(fd.value, path)) return err;
    if (auto err = fsys::writeAll(fd.value, path, encoded.value)) return err;
    if (auto err = fsys::syncFile(fd.value, path, fsys::Flush::WriteOut)) return err;
    return file.close();
}

Result<BackupManifest> CreateBackup(const CodexPaths& paths, const ConfigMode& mode, std::string_view platform) {
    return CreateBackup(paths, mode, platform, systemNow);
}

Result<BackupManifest> CreateBackup(const CodexPaths& paths, const ConfigMode& mode, std::string_view platform,
                                    const BackupClock& now) {
    using Failure = Result<BackupManifest>;
    const std::string base = JoinPath({paths.BackupRoot, TimestampString(utc(now()))});

    // Note which parents are new, so that their entries are flushed too.
    const bool codexDirExisted = fileExists(paths.CodexDir).value;
    const bool rootExisted = fileExists(paths.BackupRoot).value;
    for (const std::string* live : {&paths.ConfigPath, &paths.AuthPath}) {
        if (auto err = refuseUncopyable(*live)) return Failure::failure(*err);
    }
    if (auto err = fsys::makeDirAll(paths.BackupRoot, 0755)) return Failure::failure(*err);
    auto dir = makeFreshDir(base);
    if (!dir.ok()) return Failure::failure(*dir.error);
    const std::string& backupDir = dir.value;
    // The directory goes to its owner once it is filled, whatever the
    // outcome: until then no one else can place a link in it for the copies
    // to follow.
    struct HandOver {
        const std::string& dir;
        bool done = false;
        ~HandOver() {
            if (!done) (void)fsys::giveDirOwner(dir);
        }
    } handOver{backupDir};

    BackupManifest manifest;
    for (const auto& [key, live] : {std::pair<std::string_view, const std::string&>{"config", paths.ConfigPath},
                                    std::pair<std::string_view, const std::string&>{"auth", paths.AuthPath}}) {
        std::string_view copyName;
        for (const auto& [k, name] : backupFileNames) {
            if (k == key) copyName = name;
        }
        const std::string copyPath = JoinPath({backupDir, copyName});
        auto exists = fileExists(live);
        if (!exists.ok()) return Failure::failure(*exists.error);
        FileBackupRecord record;
        record.OriginalPath = live;
        if (exists.value) {
            if (auto err = copyFile(live, copyPath, fsys::Flush::WriteOut)) return Failure::failure(*err);
            // The digest is taken from the live file, read again after the copy.
            auto digest = sha256ForFile(live);
            if (!digest.ok()) return Failure::failure(*digest.error);
            record.BackupPath = copyPath;
            record.Existed = true;
            record.SHA256 = std::move(digest.value);
        }
        manifest.Files.emplace(std::string(key), std::move(record));
    }

    manifest.Platform = std::string(platform);
    manifest.CreatedAt = RFC3339UTC(utc(now()));
    manifest.Mode = mode;
    manifest.BackupDir = backupDir;
    if (auto err = writeManifest(manifest)) return Failure::failure(*err);
    handOver.done = true;
    if (auto err = fsys::giveDirOwner(backupDir)) return Failure::failure(*err);

    // The backup must be on disk before any live file is replaced. Its files
    // and folders are handed to the drive, and the last flush is a barrier:
    // nothing written after it reaches the disk before them. That is all a
    // replacement needs, and it spares a full drive flush.
    std::vector<std::string> dirs = {backupDir, paths.BackupRoot};
    if (!rootExisted) dirs.push_back(paths.CodexDir);
    if (!codexDirExisted) dirs.push_back(ParentDir(paths.CodexDir));
    for (size_t i = 0; i < dirs.size(); ++i) {
        const fsys::Flush flush = i + 1 == dirs.size() ? fsys::Flush::Barrier : fsys::Flush::WriteOut;
        if (auto err = fsys::syncDir(dirs[i], flush)) return Failure::failure(*err);
    }
    return {std::move(manifest), std::nullopt};
}

namespace {

// Streams the backup copy into the temporary file `fd` of a put-back, and
// checks on the way that the bytes are still the ones the manifest records.
Status copyCheckedInto(const FileBackupRecord& record, int fd, const std::string& tempPath) {
    auto in = fsys::openForReading(record.BackupPath);
    if (!in.ok()) return in.error;
    fsys::FdGuard source(in.value.fd, record.BackupPath);
    Sha256 sha;
    std::unique_ptr<char[]> buffer(new (std::nothrow) char[kCopyBufferSize]);
    if (!buffer) return fsys::sysError("read", record.BackupPath, ENOMEM);
    for (;;) {
        auto n = fsys::readSome(source.get(), record.BackupPath, buffer.get(), kCopyBufferSize);
        if (!n.ok()) return n.error;
        if (n.value == 0) break;
        sha.update(std::string_view(buffer.get(), n.value));
        if (auto err = fsys::writeAll(fd, tempPath, std::string_view(buffer.get(), n.value))) return err;
    }
    (void)source.close();
    if (sha.finish() != record.SHA256) return digestMismatch(record.BackupPath);
    return std::nullopt;
}

// Puts the copy of `record` (`copySize` bytes) at `target` the way a write
// puts a file there. The new file takes the permission bits of the regular
// file it replaces, 0600 when there is none. A target that already holds the
// copy's bytes is left as it is.
Status putBack(const FileBackupRecord& record, uint64_t copySize, const std::string& target) {
    mode_t mode = 0600;
    // A target that cannot be examined is replaced all the same; the write
    // reports what stands in its way.
    auto st = fsys::statPath(target);
    if (st.ok() && S_ISREG(st.value.st_mode)) {
        mode = st.value.st_mode & 0777;
        if (static_cast<uint64_t>(st.value.st_size) == copySize) {
            auto live = digestFile(target);
            if (live.ok() && live.value.hex == record.SHA256) return std::nullopt;
        }
    }
    return atomicWriteFrom(target, [&](int fd, const std::string& tempPath) -> Status {
        if (mode != 0600) {
            if (auto err = fsys::setMode(fd, tempPath, mode)) return err;
        }
        return copyCheckedInto(record, fd, tempPath);
    });
}

}  // namespace

Result<std::vector<std::string>> RestoreBackup(const BackupManifest& manifest, const CodexPaths& paths) {
    using Failure = Result<std::vector<std::string>>;
    // A record that no Codex path belongs to is refused before anything is done.
    for (const auto& [key, record] : manifest.Files) {
        if (key != "config" && key != "auth") {
            return Failure::failure(Error{"backup record for " + key + " has no restore target"});
        }
    }
    // config.toml first, then auth.json: the order the wizard's report shows.
    const std::pair<std::string_view, const std::string&> targets[] = {{"config", paths.ConfigPath},
                                                                        {"auth", paths.AuthPath}};
    auto recordOf = [&](std::string_view key) -> const FileBackupRecord* {
        const auto it = manifest.Files.find(std::string(key));
        return it == manifest.Files.end() ? nullptr : &it->second;
    };

    // Every copy that is to be put back is read and checked against the
    // digest recorded for it before any live file is touched.
    uint64_t copySizes[std::size(targets)] = {};
    for (size_t i = 0; i < std::size(targets); ++i) {
        const FileBackupRecord* record = recordOf(targets[i].first);
        if (record == nullptr || !record->Existed) continue;
        if (record->BackupPath.empty()) {
            return Failure::failure(
                Error{"backup record for " + std::string(targets[i].first) + " is missing backup_path"});
        }
        auto digest = digestFile(record->BackupPath);
        if (!digest.ok()) return Failure::failure(*digest.error);
        if (digest.value.hex != record->SHA256) return Failure::failure(digestMismatch(record->BackupPath));
        copySizes[i] = digest.value.size;
    }

    std::vector<std::string> actions;
    for (size_t i = 0; i < std::size(targets); ++i) {
        const FileBackupRecord* record = recordOf(targets[i].first);
        const std::string& target = targets[i].second;
        if (record == nullptr) continue;
        if (record->Existed) {
            if (auto err = putBack(*record, copySizes[i], target)) return Failure::failure(*err);
            actions.push_back("restored " + target);
        } else {
            auto exists = fileExists(target);
            if (!exists.ok()) return Failure::failure(*exists.error);
            if (exists.value) {
                if (auto err = fsys::removePath(target)) return Failure::failure(*err);
                // The removal is durable before it is reported.
                if (auto err = fsys::syncDir(ParentDir(target))) return Failure::failure(*err);
                actions.push_back("removed " + target);
            }
        }
    }
    return {std::move(actions), std::nullopt};
}

}  // namespace codex
