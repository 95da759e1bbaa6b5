#include "internal/codex/sha256.hpp"

#if defined(__APPLE__)
#include <CommonCrypto/CommonDigest.h>
#else
#include <dlfcn.h>
#include <openssl/evp.h>

#include "codex/build_config.hpp"
#endif

#include <algorithm>
#include <limits>

namespace codex {

namespace {

constexpr size_t kDigestSize = 32;

std::string hex(const unsigned char* digest) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(kDigestSize * 2);
    for (size_t i = 0; i < kDigestSize; ++i) {
        out += digits[digest[i] >> 4];
        out += digits[digest[i] & 0xf];
    }
    return out;
}

}  // namespace

#if defined(__APPLE__)

// CommonCrypto is part of libSystem, so every Mac has it.
struct Sha256::State {
    CC_SHA256_CTX ctx;
    bool ok = true;
};

Sha256::Sha256() : state_(std::make_unique<State>()) { state_->ok = CC_SHA256_Init(&state_->ctx) == 1; }

bool Sha256::update(std::string_view bytes) {
    // CommonCrypto takes lengths as 32-bit CC_LONG.
    constexpr size_t kMaxPiece = std::numeric_limits<CC_LONG>::max();
    while (state_->ok && !bytes.empty()) {
        const size_t n = std::min(bytes.size(), kMaxPiece);
        state_->ok = CC_SHA256_Update(&state_->ctx, bytes.data(), static_cast<CC_LONG>(n)) == 1;
        bytes.remove_prefix(n);
    }
    return state_->ok;
}

std::string Sha256::finish() {
    unsigned char digest[CC_SHA256_DIGEST_LENGTH];
    static_assert(sizeof digest == kDigestSize);
    if (!state_->ok || CC_SHA256_Final(digest, &state_->ctx) != 1) return "";
    return hex(digest);
}

std::string Sha256::failure() const { return "digest failed"; }

#else

// Elsewhere the digest comes from OpenSSL's libcrypto, loaded the first time
// a digest is taken rather than linked: linked in, its start-up code and its
// pages cost every start of the tool, and `status` takes no digest at all.
namespace {

// The EVP calls the digest makes, with the types of <openssl/evp.h>, so that
// the compiler checks what the library's symbols are taken as.
struct Libcrypto {
    decltype(&EVP_MD_CTX_new) mdCtxNew = nullptr;
    decltype(&EVP_MD_CTX_free) mdCtxFree = nullptr;
    decltype(&EVP_sha256) sha256 = nullptr;
    decltype(&EVP_DigestInit_ex) digestInit = nullptr;
    decltype(&EVP_DigestUpdate) digestUpdate = nullptr;
    decltype(&EVP_DigestFinal_ex) digestFinal = nullptr;
    std::string failure;  // the loader's reason when the library is not usable
};

template <typename Fn>
bool bind(void* library, const char* name, Fn& fn, std::string& failure) {
    void* symbol = dlsym(library, name);
    if (symbol == nullptr) {
        const char* reason = dlerror();
        failure = reason != nullptr ? reason : std::string(CODEX_LIBCRYPTO_SONAME ": no ") + name;
        return false;
    }
    fn = reinterpret_cast<Fn>(symbol);
    return true;
}

Libcrypto loadLibcrypto() {
    Libcrypto lib;
    // Kept open for the rest of the run.
    void* library = dlopen(CODEX_LIBCRYPTO_SONAME, RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr) {
        const char* reason = dlerror();
        lib.failure = reason != nullptr ? reason : CODEX_LIBCRYPTO_SONAME ": cannot be loaded";
        return lib;
    }
    const bool bound = bind(library, "EVP_MD_CTX_new", lib.mdCtxNew, lib.failure) &&
                       bind(library, "EVP_MD_CTX_free", lib.mdCtxFree, lib.failure) &&
                       bind(library, "EVP_sha256", lib.sha256, lib.failure) &&
                       bind(library, "EVP_DigestInit_ex", lib.digestInit, lib.failure) &&
                       bind(library, "EVP_DigestUpdate", lib.digestUpdate, lib.failure) &&
                       bind(library, "EVP_DigestFinal_ex", lib.digestFinal, lib.failure);
    if (!bound) lib.mdCtxNew = nullptr;  // usable only whole
    return lib;
}

// Loaded once, by the first digest of the run, whichever thread takes it.
const Libcrypto& libcrypto() {
    static const Libcrypto lib = loadLibcrypto();
    return lib;
}

}  // namespace

struct Sha256::State {
    const Libcrypto& lib = libcrypto();
    EVP_MD_CTX* ctx = nullptr;
    bool ok = false;
    std::string failure;

    State() {
        if (lib.mdCtxNew == nullptr) {
            failure = lib.failure;
            return;
        }
        ctx = lib.mdCtxNew();
        ok = ctx != nullptr && lib.digestInit(ctx, lib.sha256(), nullptr) == 1;
    }
    ~State() {
        if (ctx != nullptr) lib.mdCtxFree(ctx);
    }
    State(const State&) = delete;
    State& operator=(const State&) = delete;
};

Sha256::Sha256() : state_(std::make_unique<State>()) {}

bool Sha256::update(std::string_view bytes) {
    if (state_->ok && !bytes.empty()) {
        state_->ok = state_->lib.digestUpdate(state_->ctx, bytes.data(), bytes.size()) == 1;
    }
    return state_->ok;
}

std::string Sha256::finish() {
    State& s = *state_;
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    const bool done = s.ok && s.lib.digestFinal(s.ctx, digest, &length) == 1 && length == kDigestSize;
    s.ok = false;  // nothing may follow
    if (!done) return "";
    return hex(digest);
}

std::string Sha256::failure() const { return state_->failure.empty() ? "digest failed" : state_->failure; }

#endif

Sha256::~Sha256() = default;

}  // namespace codex
