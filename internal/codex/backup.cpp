#include "internal/codex/backup.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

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

Status copyFile(const std::string& src, const std::string& dst) {
    auto in = fsys::openFile(src, O_RDONLY);
    if (!in.ok()) return in.error;
    fsys::FdGuard source(in.value, src);

    auto out = fsys::openFile(dst, O_RDWR | O_CREAT | O_TRUNC, 0600);
    if (!out.ok()) return out.error;
    fsys::FdGuard target(out.value, dst);

    auto buffer = std::make_unique<char[]>(kCopyBufferSize);
    for (;;) {
        auto n = fsys::readSome(in.value, src, buffer.get(), kCopyBufferSize);
        if (!n.ok()) return n.error;
        if (n.value == 0) break;
        if (auto err = fsys::writeAll(out.value, dst, std::string_view(buffer.get(), n.value))) return err;
    }
    if (auto err = fsys::syncFile(out.value, dst)) return err;
    auto closed = target.close();
    (void)source.close();
    return closed;
}

Result<std::string> sha256ForFile(const std::string& path) {
    auto in = fsys::openFile(path, O_RDONLY);
    if (!in.ok()) return Result<std::string>::failure(*in.error);
    fsys::FdGuard file(in.value, path);

    Sha256 digest;
    auto buffer = std::make_unique<char[]>(kCopyBufferSize);
    for (;;) {
        auto n = fsys::readSome(in.value, path, buffer.get(), kCopyBufferSize);
        if (!n.ok()) return Result<std::string>::failure(*n.error);
        if (n.value == 0) break;
        if (!digest.update(std::string_view(buffer.get(), n.value))) break;
    }
    std::string out = digest.finish();
    if (out.empty()) return Result<std::string>::failure(Error{"sha256 " + path + ": digest failed"});
    return {std::move(out), std::nullopt};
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
    if (auto err = fsys::writeAll(fd.value, path, encoded.value)) return err;
    if (auto err = fsys::syncFile(fd.value, path)) return err;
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
    if (auto err = fsys::makeDirAll(paths.BackupRoot, 0755)) return Failure::failure(*err);
    auto dir = makeFreshDir(base);
    if (!dir.ok()) return Failure::failure(*dir.error);
    const std::string& backupDir = dir.value;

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
            if (auto err = copyFile(live, copyPath)) return Failure::failure(*err);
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

    // The backup must be on disk before any live file is replaced.
    if (auto err = fsys::syncDir(backupDir)) return Failure::failure(*err);
    if (auto err = fsys::syncDir(paths.BackupRoot)) return Failure::failure(*err);
    if (!rootExisted) {
        if (auto err = fsys::syncDir(paths.CodexDir)) return Failure::failure(*err);
    }
    if (!codexDirExisted) {
        if (auto err = fsys::syncDir(ParentDir(paths.CodexDir))) return Failure::failure(*err);
    }
    return {std::move(manifest), std::nullopt};
}

Result<std::vector<std::string>> RestoreBackup(const BackupManifest& manifest, const CodexPaths& paths) {
    using Failure = Result<std::vector<std::string>>;
    // A record that no Codex path belongs to is refused before anything is done.
    for (const auto& [key, record] : manifest.Files) {
        if (key != "config" && key != "auth") {
            return Failure::failure(Error{"backup record for " + key + " has no restore target"});
        }
    }
    std::vector<std::string> actions;
    // config.toml first, then auth.json: the order the wizard's report shows.
    for (const auto& [key, target] : {std::pair<std::string_view, const std::string&>{"config", paths.ConfigPath},
                                      std::pair<std::string_view, const std::string&>{"auth", paths.AuthPath}}) {
        const auto it = manifest.Files.find(std::string(key));
        if (it == manifest.Files.end()) continue;
        const FileBackupRecord& record = it->second;
        if (record.Existed) {
            if (record.BackupPath.empty()) {
                return Failure::failure(Error{"backup record for " + std::string(key) + " is missing backup_path"});
            }
            if (auto err = fsys::makeDirAll(ParentDir(target), 0755)) return Failure::failure(*err);
            if (auto err = copyFile(record.BackupPath, target)) return Failure::failure(*err);
            actions.push_back("restored " + target);
        } else {
            auto exists = fileExists(target);
            if (!exists.ok()) return Failure::failure(*exists.error);
            if (exists.value) {
                if (auto err = fsys::removePath(target)) return Failure::failure(*err);
                actions.push_back("removed " + target);
            }
        }
    }
    return {std::move(actions), std::nullopt};
}

}  // namespace codex
