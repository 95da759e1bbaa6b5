#include "internal/codex/fsys_io.hpp"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <new>
#include <random>

#include "internal/codex/error.hpp"
#include "internal/codex/paths.hpp"
#include "internal/codex/secret.hpp"
#include "internal/codex/sha256.hpp"

namespace codex::fsys {

namespace {

constexpr size_t kPieceSize = 64 * 1024;

}  // namespace

Status readPieces(const Fd& file, const std::function<Status(std::string_view)>& take, off_t limit) {
    limit = std::min(limit, kMaxFileSize);
    std::unique_ptr<char[]> buffer(new (std::nothrow) char[kPieceSize]);
    if (!buffer) return SysError("read", file.path(), ENOMEM);
    // The pieces of auth.json hold the key: the buffer is wiped, as far as
    // it was filled, before it is given back.
    size_t filled = 0;
    struct Wipe {
        char* bytes;
        const size_t& filled;
        ~Wipe() { WipeBytes(bytes, filled); }
    } wipe{buffer.get(), filled};
    uint64_t total = 0;
    for (;;) {
        CODEX_TRY_ASSIGN(auto n, readSome(file, buffer.get(), kPieceSize));
        filled = std::max(filled, n);
        if (n == 0) return {};
        total += n;
        if (total > static_cast<uint64_t>(limit)) return fileTooLarge(file.path(), limit);
        CODEX_TRY(take(std::string_view(buffer.get(), n)));
    }
}

Result<std::string> readWholeFile(const std::string& path, off_t limit) {
    limit = std::min(limit, kMaxFileSize);
    CODEX_TRY_ASSIGN(auto opened, openForReading(path));
    if (S_ISREG(opened.st.st_mode) && opened.st.st_size > limit) return fileTooLarge(path, limit);
    std::string data;
    try {
        if (S_ISREG(opened.st.st_mode) && opened.st.st_size > 0) {
            data.reserve(static_cast<size_t>(opened.st.st_size) + 1);
        }
        CODEX_TRY(readPieces(
            opened.file,
            [&](std::string_view piece) -> Status {
                data.append(piece);
                return {};
            },
            limit));
    } catch (const std::bad_alloc&) {
        return SysError("read", path, ENOMEM);
    }
    return data;
}

namespace {

uint32_t randomNumber() {
    uint32_t value = 0;
    if (getentropy(&value, sizeof value) == 0) return value;
    static std::mt19937 fallback{std::random_device{}()};
    return static_cast<uint32_t>(fallback());
}

// How many random names a temporary file tries before the write gives up;
// a taken name is a rare event, a run of them a sign of something wrong.
constexpr int kTempNameAttempts = 100;

// Creates a new temporary file in `dir`, exclusively, under a drawn name.
Result<Fd> createTempFile(const std::string& dir) {
    for (int attempt = 0; attempt < kTempNameAttempts; ++attempt) {
        auto opened = openFile(JoinPath({dir, std::string(kTempPrefix) + std::to_string(randomNumber())}),
                               O_RDWR | O_CREAT | O_EXCL, 0600);
        if (opened || opened.error().code != EEXIST) return opened;
    }
    return SysError("open", JoinPath({dir, std::string(kTempPrefix) + "*"}), EEXIST);
}

// The temporary file of a replacement until it takes its final name. It may
// hold a key, so on every way out before that it is emptied through its
// descriptor and the empty file flushed, before it is closed and removed: no
// byte of it stays on disk even where the removal fails.
class PendingTemp {
public:
    explicit PendingTemp(Fd file) : file_(std::move(file)) {}
    PendingTemp(const PendingTemp&) = delete;
    PendingTemp& operator=(const PendingTemp&) = delete;
    ~PendingTemp() {
        if (!settled_) (void)discard();
    }

    const Fd& file() const { return file_; }

    // Closes the file once it has its final name.
    Status closeNamed() {
        settled_ = true;
        return file_.close();
    }

    // `failure`, after the file was emptied, closed and removed; when it
    // could not be removed, the text names it with the reason.
    Error discardAfter(Error failure) {
        if (const Status removed = discard(); !removed) {
            failure.text += "; removing the temporary file " + file_.path() + ": " + removed.error().text;
        }
        return failure;
    }

private:
    // Empties, flushes, closes and removes the file. Each step is tried
    // whatever the one before did; the result is the removal's.
    Status discard() {
        settled_ = true;
        (void)truncateOpen(file_, 0);
        (void)syncFile(file_, Flush::Durable);
        (void)file_.close();
        Status removed = removePath(file_.path());
        if (!removed && removed.error().code != ENOENT) return removed;
        return {};
    }

    Fd file_;
    bool settled_ = false;
};

}  // namespace

Status replaceFileFrom(const std::string& path, const TempFileFiller& fill, Flush entry) {
    const std::string dir = ParentDir(path);
    CODEX_TRY(makeDirAll(dir, 0755));
    CODEX_TRY_ASSIGN(auto created, createTempFile(dir));
    PendingTemp temp(std::move(created));
    Status ready = fill(temp.file());
    // The bytes before the name: a barrier is enough for that order.
    if (ready) ready = syncFile(temp.file(), Flush::Barrier);
    // Renamed while it is still open, so that a failed rename can empty it.
    if (ready) ready = renamePath(temp.file().path(), path);
    if (!ready) return temp.discardAfter(ready.error());
    // A close that fails now is reported with the new file in place.
    CODEX_TRY(temp.closeNamed());
    return syncDir(dir, entry);
}

namespace {

// Whether `name` is one that createTempFile makes: the prefix, then digits.
bool isTempName(std::string_view name) {
    if (name.rfind(kTempPrefix, 0) != 0) return false;
    const std::string_view number = name.substr(kTempPrefix.size());
    return !number.empty() && std::all_of(number.begin(), number.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool ownLeftover(const struct stat& st) { return S_ISREG(st.st_mode) && st.st_uid == ::geteuid() && st.st_nlink == 1; }

// Empties, flushes and removes the leftover `name` of `dir`, when it is one.
Status removeLeftover(const Fd& dir, const std::string& name) {
    const std::string path = JoinPath({dir.path(), name});
    CODEX_TRY_ASSIGN(auto st, statAt(dir, name, path, AT_SYMLINK_NOFOLLOW));
    if (!ownLeftover(st)) return {};
    // Never through a link, never blocking on a pipe put there meanwhile.
    CODEX_TRY_ASSIGN(auto file, openAt(dir, name, path, O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY));
    CODEX_TRY_ASSIGN(auto opened, statOpen(file));
    if (!ownLeftover(opened) || opened.st_dev != st.st_dev || opened.st_ino != st.st_ino) return {};
    CODEX_TRY(truncateOpen(file, 0));
    CODEX_TRY(syncFile(file, Flush::Durable));
    CODEX_TRY(file.close());
    return removeFileAt(dir, name, path);
}

}  // namespace

Status removeTempLeftovers(const Fd& dir) {
    CODEX_TRY_ASSIGN(auto names, dirNames(dir));
    Status first;
    for (const std::string& name : names) {
        if (!isTempName(name)) continue;
        const Status removed = removeLeftover(dir, name);
        if (!removed && removed.error().code != ENOENT && first) first = removed;
    }
    return first;
}

Status copyChecked(const std::string& src, const Fd& temp, const std::string& expected, const Error& mismatch) {
    CODEX_TRY_ASSIGN(auto in, openForReading(src));
    Sha256 sha;
    CODEX_TRY(readPieces(in.file, [&](std::string_view piece) {
        sha.update(piece);
        return writeAll(temp, piece);
    }));
    (void)in.file.close();
    const std::string digest = sha.finish();
    if (digest.empty()) return Error{"sha256 " + src + ": " + sha.failure()};
    if (digest != expected) return mismatch;
    return {};
}

}  // namespace codex::fsys
