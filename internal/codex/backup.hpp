// Backups of the two Codex files before anything is written, and restore.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "internal/codex/error.hpp"
#include "internal/codex/types.hpp"

namespace codex {

/// Whether CreateBackup can be done, found read-only before anything is
/// asked: each Codex file that exists can be opened and copied, and the
/// backups folder can be made and take a new backup directory. The error is
/// the one CreateBackup would meet, as near as a check can tell it.
Status CheckBackupPossible(const CodexPaths& paths);

/// Copies the live config.toml and auth.json into a new directory
/// <BackupRoot>/<timestamp>, each copy with the permission bits of its live
/// file, and writes its manifest.json. The directory is
/// always a new one: when the timestamp's name is taken, "-2", "-3", ... is
/// appended. Everything is flushed to stable storage before it returns. A
/// backup that fails removes what it made (copies, manifest, its directory,
/// and a backups folder or Codex directory made for it) and returns its error;
/// when that removal fails too, the error ends with "; removing the incomplete
/// backup <dir>: <reason>".
Result<BackupManifest> CreateBackup(const CodexPaths& paths, ConfigMode mode, std::string_view platform);

/// Puts the files of `manifest` back at the paths that its keys select in
/// `paths`, and removes live files that did not exist at backup time.
/// Returns one "restored <path>" or "removed <path>" line per action. Every
/// copy is checked against its recorded SHA-256 before anything changes; each
/// file goes back through a flushed temporary file and a rename, so a crash
/// leaves a live file whole, old or restored. A restored file gets the
/// permission bits of its copy, which CreateBackup gave the live file's bits:
/// never those of whatever stands at the target now. A live file that already
/// holds the copy's bytes with the copy's bits is left as it is and still
/// counts as restored.
Result<std::vector<std::string>> RestoreBackup(const BackupManifest& manifest, const CodexPaths& paths);

// --- File primitives ------------------------------------------------------------

/// Whether something exists at `path` (following symbolic links). A missing
/// file is (false, no error); any other failure of the test is an error.
Result<bool> fileExists(const std::string& path);

}  // namespace codex
