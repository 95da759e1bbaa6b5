#include "internal/codex/backup.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <ctime>

#include "internal/codex/backup_detail.hpp"
#include "internal/codex/error.hpp"
#include "internal/codex/fsys.hpp"
#include "internal/codex/fsys_io.hpp"
#include "internal/codex/json.hpp"
#include "internal/codex/paths.hpp"
#include "internal/codex/sha256.hpp"

namespace codex {

namespace {

// One Codex file: its key in a backup's manifest, where the live file is in
// CodexPaths, and the name of its copy in a backup directory.
struct CodexFile {
    std::string_view key;
    std::string CodexPaths::*live;
    std::string_view copyName;
};

// The Codex files that a backup holds, in the order they are copied and put
// back: config.toml first, then auth.json. Fixed when the program is built,
// so it is filled before any command runs.
constexpr std::array<CodexFile, 2> backupFileNames = {{
    {"config", &CodexPaths::ConfigPath, "config.toml.bak"},
    {"auth", &CodexPaths::AuthPath, "auth.json.bak"},
}};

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
        if (err) return candidate;
        if (err.error().code != EEXIST) return err.error();
    }
    return SysError("mkdir", base, EEXIST);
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
    if (opened) return opened->file.close();
    if (fsys::isNotRegularFile(opened.error()) || opened.error().code == EFBIG) return opened.error();
    return {};
}

// How many times a live file that changes while it is backed up is copied
// before the backup gives up.
constexpr int kCopyAttempts = 3;

// Copies `live` to `copy` and returns the digest of the live file, read again
// after the copy. The restore puts a copy back only if it matches that digest,
// so a live file that another program saved in between is copied again, until
// the copy and the live file agree; one that keeps changing fails the backup.
Result<std::string> copyWithDigest(const std::string& live, const std::string& copy) {
    for (int attempt = 0; attempt < kCopyAttempts; ++attempt) {
        Sha256 copied;
        CODEX_TRY(copyFile(live, copy, fsys::Flush::WriteOut, &copied, CopyBits::FromSource));
        CODEX_TRY_ASSIGN(auto digest, sha256ForFile(live));
        const std::string copiedHex = copied.finish();
        if (copiedHex.empty()) return Error{"sha256 " + copy + ": " + copied.failure()};
        if (copiedHex == digest) return digest;
    }
    return Error{"copy " + live + ": the file kept changing while it was copied"};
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
    if (st) return true;
    if (st.error().code == ENOENT) return false;
    return st.error();
}

Status copyFile(const std::string& src, const std::string& dst, fsys::Flush flush, Sha256* copied, CopyBits bits) {
    CODEX_TRY_ASSIGN(auto in, fsys::openForReading(src));

    CODEX_TRY_ASSIGN(auto target, fsys::openFile(dst, O_RDWR | O_CREAT | O_TRUNC, 0600));
    if (bits == CopyBits::FromSource) {
        CODEX_TRY(fsys::setMode(target, in.st.st_mode & 0777));
    }

    CODEX_TRY(fsys::readPieces(in.file, [&](std::string_view piece) {
        if (copied != nullptr) copied->update(piece);
        return fsys::writeAll(target, piece);
    }));
    CODEX_TRY(fsys::syncFile(target, flush));
    auto closed = target.close();
    (void)in.file.close();
    return closed;
}

namespace {

// The SHA-256 of a file's bytes as 64 lowercase hexadecimal digits, how
// many bytes there were, and the file's permission bits.
struct FileDigest {
    std::string hex;
    uint64_t size = 0;
    mode_t bits = 0;
};

Result<FileDigest> digestFile(const std::string& path) {
    CODEX_TRY_ASSIGN(auto in, fsys::openForReading(path));
    Sha256 sha;
    FileDigest out;
    out.bits = in.st.st_mode & 0777;
    CODEX_TRY(fsys::readPieces(in.file, [&](std::string_view piece) -> Status {
        sha.update(piece);
        out.size += piece.size();
        return {};
    }));
    out.hex = sha.finish();
    if (out.hex.empty()) return Error{"sha256 " + path + ": " + sha.failure()};
    return out;
}

}  // namespace

Result<std::string> sha256ForFile(const std::string& path) {
    CODEX_TRY_ASSIGN(auto digest, digestFile(path));
    return std::move(digest.hex);
}

namespace {

// The manifest as the bytes of manifest.json (no line feed at the end).
Result<std::string> encodeManifest(const BackupManifest& manifest) {
    JsonObject files;
    for (const auto& [key, record] : manifest.Files) files.add(key, recordJson(record));  // byte order of keys
    JsonObject root;
    root.add("platform", manifest.Platform);
    root.add("created_at", manifest.CreatedAt);
    root.add("mode", std::string(ConfigModeText(manifest.Mode)));
    root.add("backup_dir", manifest.BackupDir);
    root.add("files", std::move(files));
    return EncodeJson(root);
}

// Writes <BackupDir>/manifest.json (0644 when created) and hands it to the
// drive; CreateBackup's last flush puts it in order with the rest.
Status writeManifest(const BackupManifest& manifest) {
    CODEX_TRY_ASSIGN(auto encoded, encodeManifest(manifest));
    const std::string path = JoinPath({manifest.BackupDir, "manifest.json"});
    CODEX_TRY_ASSIGN(auto file, fsys::openFile(path, O_WRONLY | O_CREAT | O_TRUNC, 0644));
    CODEX_TRY(fsys::writeAll(file, encoded));
    CODEX_TRY(fsys::syncFile(file, fsys::Flush::WriteOut));
    return file.close();
}

}  // namespace

Result<BackupManifest> CreateBackup(const CodexPaths& paths, ConfigMode mode, std::string_view platform) {
    return CreateBackup(paths, mode, platform, systemNow);
}

Status CheckBackupPossible(const CodexPaths& paths) {
    // In the order of CreateBackup's own steps, so that the first obstacle
    // is the one it would meet.
    for (const CodexFile& file : backupFileNames) {
        CODEX_TRY(refuseUncopyable(paths.*file.live));
    }
    CODEX_TRY(fsys::checkCanCreateIn(paths.BackupRoot));
    for (const CodexFile& file : backupFileNames) {
        const std::string& live = paths.*file.live;
        auto opened = fsys::openForReading(live);
        if (!opened) {
            if (opened.error().code == ENOENT) continue;
            return opened.error();
        }
        if (S_ISDIR(opened->st.st_mode)) return SysError("read", live, EISDIR);
        CODEX_TRY(opened->file.close());
    }
    return {};
}

namespace {

// What a backup has made so far, removed again when the backup fails: the
// copies and manifest in its own directory, that directory, and the parents
// made for it (the backups folder, the Codex directory), newest first.
class MadeByBackup {
public:
    void dir(const std::string& path) { dirs_.push_back(path); }
    void file(const std::string& path) { files_.push_back(path); }

    // Removes all of it; the first removal that fails is the error, and the
    // rest is still removed. What a failed step never created is not there.
    Status remove() const {
        Status first;
        auto removeOne = [&](const std::string& path) {
            const Status st = fsys::removePath(path);
            if (!st && st.error().code != ENOENT && first) first = st;
        };
        for (const std::string& path : files_) removeOne(path);
        for (auto it = dirs_.rbegin(); it != dirs_.rend(); ++it) removeOne(*it);
        return first;
    }

private:
    std::vector<std::string> dirs_;
    std::vector<std::string> files_;
};

Result<BackupManifest> fillBackup(const CodexPaths& paths, ConfigMode mode, std::string_view platform,
                                  const BackupClock& now, MadeByBackup& made, std::string& madeDir) {
    const std::string base = JoinPath({paths.BackupRoot, TimestampString(utc(now()))});

    // Note which parents are new, so that their entries are flushed too.
    const bool codexDirExisted = fileExists(paths.CodexDir).value_or(false);
    const bool rootExisted = fileExists(paths.BackupRoot).value_or(false);
    for (const CodexFile& file : backupFileNames) {
        CODEX_TRY(refuseUncopyable(paths.*file.live));
    }
    CODEX_TRY(fsys::makeDirAll(paths.BackupRoot, 0755, [&](const std::string& dir) -> Status {
        made.dir(dir);
        return {};
    }));
    // The backups folder and this backup's own are held open for the rest of
    // the run, the restore included.
    CODEX_TRY(fsys::holdDirAt(paths.BackupRoot));
    CODEX_TRY_ASSIGN(auto dir, makeFreshDir(base));
    const std::string& backupDir = dir;
    made.dir(backupDir);
    madeDir = backupDir;
    CODEX_TRY(fsys::holdDirAt(backupDir));

    BackupManifest manifest;
    for (const CodexFile& file : backupFileNames) {
        const std::string& live = paths.*file.live;
        const std::string copyPath = JoinPath({backupDir, file.copyName});
        CODEX_TRY_ASSIGN(auto exists, fileExists(live));
        FileBackupRecord record;
        record.OriginalPath = live;
        if (exists) {
            made.file(copyPath);
            CODEX_TRY_ASSIGN(auto digest, copyWithDigest(live, copyPath));
            record.BackupPath = copyPath;
            record.Existed = true;
            record.SHA256 = std::move(digest);
        }
        manifest.Files.emplace(std::string(file.key), std::move(record));
    }

    manifest.Platform = std::string(platform);
    manifest.CreatedAt = RFC3339UTC(utc(now()));
    manifest.Mode = mode;
    manifest.BackupDir = backupDir;
    made.file(JoinPath({backupDir, "manifest.json"}));
    CODEX_TRY(writeManifest(manifest));

    // The backup must be on disk before any live file is replaced. Its files
    // and folders are handed to the drive, and the last flush is a barrier:
    // nothing written after it reaches the disk before them. That is all a
    // replacement needs, and it spares a full drive flush.
    std::vector<std::string> dirs = {backupDir, paths.BackupRoot};
    if (!rootExisted) dirs.push_back(paths.CodexDir);
    if (!codexDirExisted) dirs.push_back(ParentDir(paths.CodexDir));
    for (size_t i = 0; i < dirs.size(); ++i) {
        const fsys::Flush flush = i + 1 == dirs.size() ? fsys::Flush::Barrier : fsys::Flush::WriteOut;
        CODEX_TRY(fsys::syncDir(dirs[i], flush));
    }
    return manifest;
}

}  // namespace

Result<BackupManifest> CreateBackup(const CodexPaths& paths, ConfigMode mode, std::string_view platform,
                                    const BackupClock& now) {
    // A backup directory on disk always holds its manifest: one that failed
    // halfway is taken away again, with whatever was made for it.
    MadeByBackup made;
    std::string madeDir;
    auto backup = fillBackup(paths, mode, platform, now, made, madeDir);
    if (backup) return backup;
    const Status removed = made.remove();
    if (removed) return backup.error();
    Error error = backup.error();
    error.text += "; removing the incomplete backup " + (madeDir.empty() ? paths.BackupRoot : madeDir) + ": " +
                  removed.error().text;
    return error;
}

namespace {

// Puts the copy of `record` (read and checked as `copy`) at `target` the
// way a write puts a file there. The new file takes the copy's permission
// bits, which are the live file's at backup time: a file that someone put at
// the target since then lends it none of its own. A target that already
// holds the copy's bytes with the copy's bits is left as it is.
Status putBack(const FileBackupRecord& record, const FileDigest& copy, const std::string& target) {
    // A target that cannot be examined is replaced all the same; the write
    // reports what stands in its way.
    auto st = fsys::statPath(target);
    if (st && S_ISREG(st->st_mode) && (st->st_mode & 0777) == copy.bits &&
        static_cast<uint64_t>(st->st_size) == copy.size) {
        auto live = digestFile(target);
        if (live && live->hex == record.SHA256) return {};
    }
    return fsys::replaceFileFrom(target, [&](const fsys::Fd& temp) -> Status {
        if (copy.bits != 0600) {
            CODEX_TRY(fsys::setMode(temp, copy.bits));
        }
        // The copy is checked on the way against the digest the manifest records.
        return fsys::copyChecked(record.BackupPath, temp, record.SHA256, digestMismatch(record.BackupPath));
    });
}

}  // namespace

Result<std::vector<std::string>> RestoreBackup(const BackupManifest& manifest, const CodexPaths& paths) {
    // A record that no Codex path belongs to is refused before anything is done.
    for (const auto& [key, record] : manifest.Files) {
        const auto known = [&key = key](const CodexFile& file) { return file.key == key; };
        if (std::none_of(backupFileNames.begin(), backupFileNames.end(), known)) {
            return Error{"backup record for " + key + " has no restore target"};
        }
    }
    // The files go back in the table's order, the order the wizard's report shows.
    auto recordOf = [&](std::string_view key) -> const FileBackupRecord* {
        const auto it = manifest.Files.find(std::string(key));
        return it == manifest.Files.end() ? nullptr : &it->second;
    };

    // Every copy that is to be put back is read and checked against the
    // digest recorded for it before any live file is touched.
    FileDigest copies[std::size(backupFileNames)] = {};
    for (size_t i = 0; i < std::size(backupFileNames); ++i) {
        const FileBackupRecord* record = recordOf(backupFileNames[i].key);
        if (record == nullptr || !record->Existed) continue;
        if (record->BackupPath.empty()) {
            return Error{"backup record for " + std::string(backupFileNames[i].key) + " is missing backup_path"};
        }
        CODEX_TRY_ASSIGN(auto digest, digestFile(record->BackupPath));
        if (digest.hex != record->SHA256) return digestMismatch(record->BackupPath);
        copies[i] = std::move(digest);
    }

    std::vector<std::string> actions;
    for (size_t i = 0; i < std::size(backupFileNames); ++i) {
        const FileBackupRecord* record = recordOf(backupFileNames[i].key);
        const std::string& target = paths.*backupFileNames[i].live;
        if (record == nullptr) continue;
        if (record->Existed) {
            CODEX_TRY(putBack(*record, copies[i], target));
            actions.push_back("restored " + target);
        } else {
            CODEX_TRY_ASSIGN(auto exists, fileExists(target));
            if (exists) {
                CODEX_TRY(fsys::removePath(target));
                // The removal is durable before it is reported.
                CODEX_TRY(fsys::syncDir(ParentDir(target)));
                actions.push_back("removed " + target);
            }
        }
    }
    return actions;
}

}  // namespace codex
