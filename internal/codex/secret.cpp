// memset_s is declared only on request.
#define __STDC_WANT_LIB_EXT1__ 1
#include "internal/codex/secret.hpp"

#include <string.h>

namespace codex {

void WipeBytes(void* p, size_t size) {
    // Returns before p is used, so p may be null when size is 0.
    if (size == 0) return;
#ifdef __APPLE__
    (void)memset_s(p, size, 0, size);
#else
    explicit_bzero(p, size);
#endif
}

// The wipe must precede clear(), after which size() is 0 and nothing would be overwritten.
void WipeUsed(std::string& s) {
    WipeBytes(s.data(), s.size());
    s.clear();
}

void WipeSecret(std::string& s) {
    WipeBytes(s.data(), s.capacity());
    s.clear();
}

}  // namespace codex
