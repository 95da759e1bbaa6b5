// A library that the key-in-memory test preloads into the tool (glibc only):
// it stands in for free(3), and before each block goes back it looks for
// the text of CODEX_FREE_SCAN_KEY in it. It appends to CODEX_FREE_SCAN_LOG
// "watching" at the first block, and "found at OFFSET" for each block that
// holds the text, OFFSET being where the text starts in the block. Blocks
// freed by the C library's own free from inside itself are not seen.
#include <fcntl.h>
#include <malloc.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

extern "C" void __libc_free(void* p);

namespace {

bool gWatching = false;

void logLine(const char* line) {
    const char* path = std::getenv("CODEX_FREE_SCAN_LOG");
    if (path == nullptr) return;
    const int fd = ::open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd < 0) return;
    (void)!::write(fd, line, std::strlen(line));
    ::close(fd);
}

}  // namespace

extern "C" void free(void* p) noexcept {
    const char* key = std::getenv("CODEX_FREE_SCAN_KEY");
    if (p != nullptr && key != nullptr && *key != '\0') {
        if (!gWatching) {
            gWatching = true;
            logLine("watching\n");
        }
        const size_t size = malloc_usable_size(p);
        if (const void* at = memmem(p, size, key, std::strlen(key))) {
            char line[64];
            std::snprintf(line, sizeof line, "found at %zu\n",
                          static_cast<size_t>(static_cast<const char*>(at) - static_cast<const char*>(p)));
            logLine(line);
        }
    }
    __libc_free(p);
}
