/*
 * One process-wide owner decides whether either hand-over does anything; the directory version
 * opens a descriptor and passes it to the file version.
 */
#include "internal/codex/fsys_owner.hpp"

#include <fcntl.h>

namespace codex::fsys {

namespace {
std::optional<FileOwner> gNewFileOwner;
}  // namespace

void setNewFileOwner(std::optional<FileOwner> owner) { gNewFileOwner = owner; }

Status giveOwner(const Fd& file) {
    if (!gNewFileOwner) return {};
    return setOwner(file, gNewFileOwner->uid, gNewFileOwner->gid);
}

Status giveDirOwner(const std::string& path) {
    if (!gNewFileOwner) return {};
    CODEX_TRY_ASSIGN(auto dir, openFile(path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW));
    CODEX_TRY(giveOwner(dir));
    // A failing close is reported even though the owner has already changed.
    return dir.close();
}

}  // namespace codex::fsys
