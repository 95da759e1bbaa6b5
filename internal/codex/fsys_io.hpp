// The file layer's whole-file operations, built on the calls of fsys.hpp:
// the one streaming reader with its size bound, reading a whole file, the
// replacement of a file through a temporary one, and the checked copy.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "internal/codex/error.hpp"
#include "internal/codex/fsys.hpp"

namespace codex::fsys {

/// Reads `file` to its end in pieces, handing each to `take`, so that no
/// file is ever held whole. A file that grows past `limit` (at most
/// kMaxFileSize) while it is read fails as too large (fileTooLarge); memory
/// for the buffer that cannot be had fails the read.
Status readPieces(const Fd& file, const std::function<Status(std::string_view)>& take, off_t limit = kMaxFileSize);

/// Reads a whole file, through openForReading. A file of more than `limit`
/// bytes (at most kMaxFileSize) fails as too large (fileTooLarge, code
/// EFBIG), before a byte is read when its size says so. Memory that cannot be
/// had is an error of the read ("cannot allocate memory").
Result<std::string> readWholeFile(const std::string& path, off_t limit = kMaxFileSize);

/// How the name of a replacement's temporary file starts.
inline constexpr std::string_view kTempPrefix = ".codex-qelvix-";

/// Removes the temporary files that replacements left in the open directory
/// `dir` when a run was killed or the machine stopped: the names the tool
/// makes (kTempPrefix and decimal digits alone) of regular files that belong
/// to the user the process acts as and have one link. Each is opened without
/// following a link, emptied and flushed before it is removed, as it may
/// hold a key. Anything else of such a name (a link, a folder, a named pipe,
/// another user's file, a hard link) is left alone. Only for a directory no
/// replacement is writing into. The first failure is the error; the rest is
/// still done.
Status removeTempLeftovers(const Fd& dir);

/// Puts the bytes of a new file into its temporary file.
using TempFileFiller = std::function<Status(const Fd& temp)>;

/// Replaces the file at `path` in one step, through a temporary
/// ".codex-qelvix-<n>" file in the same directory that `fill` fills and
/// whose bytes reach stable storage before the rename does. The directory
/// entry is flushed after the rename as `entry` says: Durable leaves the new
/// file on stable storage. Missing parent directories are made with 0755;
/// the new file has 0600. An error from `fill`, the flush or the rename ends
/// the write with the file at `path` unchanged and the temporary file
/// emptied, flushed and removed; one that cannot be removed is named in the
/// error ("...; removing the temporary file <temp>: remove <temp>: reason").
/// A close that fails after the rename is an error with the new file in place.
Status replaceFileFrom(const std::string& path, const TempFileFiller& fill, Flush entry = Flush::Durable);

/// Streams `src` into `temp` and checks on the way that its bytes have the
/// SHA-256 `expected`; `mismatch` is the error when they do not.
Status copyChecked(const std::string& src, const Fd& temp, const std::string& expected, const Error& mismatch);

}  // namespace codex::fsys
