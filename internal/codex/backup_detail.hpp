// The parts of backups that only the tests reach: a backup at a given time,
// and the checked copy and digest of one file.
#pragma once

#include <ctime>
#include <functional>
#include <string>
#include <string_view>

#include "internal/codex/error.hpp"
#include "internal/codex/fsys.hpp"
#include "internal/codex/sha256.hpp"
#include "internal/codex/types.hpp"

namespace codex {

/// The current time in seconds since the epoch; tests inject their own.
using BackupClock = std::function<std::time_t()>;

/// CreateBackup with its timestamp taken from `now`.
Result<BackupManifest> CreateBackup(const CodexPaths& paths, ConfigMode mode, std::string_view platform,
                                    const BackupClock& now);

/// The permission bits that copyFile leaves on its destination.
enum class CopyBits {
    Private,     // 0600 when created; an existing file keeps its bits
    FromSource,  // the permission bits of the file copied
};

/// Copies the bytes of `src` into `dst`, creating it or truncating it, with
/// the bits `bits` says, and flushes `dst` as `flush` says. Every byte copied
/// is also fed to `copied`, when given.
Status copyFile(const std::string& src, const std::string& dst, fsys::Flush flush = fsys::Flush::Durable,
                Sha256* copied = nullptr, CopyBits bits = CopyBits::Private);

/// SHA-256 of the file's bytes as 64 lowercase hexadecimal digits.
Result<std::string> sha256ForFile(const std::string& path);

}  // namespace codex
