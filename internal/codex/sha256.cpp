#include "internal/codex/sha256.hpp"

#if defined(__APPLE__)
#include <CommonCrypto/CommonDigest.h>
#else
#include <openssl/evp.h>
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

#else

struct Sha256::State {
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx{EVP_MD_CTX_new(), &EVP_MD_CTX_free};
    bool ok = true;
};

Sha256::Sha256() : state_(std::make_unique<State>()) {
    state_->ok = state_->ctx && EVP_DigestInit_ex(state_->ctx.get(), EVP_sha256(), nullptr) == 1;
}

bool Sha256::update(std::string_view bytes) {
    if (state_->ok && !bytes.empty()) {
        state_->ok = EVP_DigestUpdate(state_->ctx.get(), bytes.data(), bytes.size()) == 1;
    }
    return state_->ok;
}

std::string Sha256::finish() {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (!state_->ok || EVP_DigestFinal_ex(state_->ctx.get(), digest, &length) != 1 || length != kDigestSize) {
        return "";
    }
    return hex(digest);
}

#endif

Sha256::~Sha256() = default;

}  // namespace codex
