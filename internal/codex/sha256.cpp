#include "internal/codex/sha256.hpp"

#if defined(__APPLE__)
#include <CommonCrypto/CommonDigest.h>
#endif

#include <algorithm>
#include <cstdint>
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

// Elsewhere the tool computes the digest itself, by FIPS 180-4: a cryptographic
// library linked in for one digest cost every start of the tool its
// initialisation and its pages, and `status` takes no digest at all.
namespace {

constexpr std::uint32_t kRoundConstants[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2,
};

constexpr std::uint32_t kInitialHash[8] = {
    0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a, 0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19,
};

constexpr size_t kBlockSize = 64;

std::uint32_t rotateRight(std::uint32_t x, int n) { return (x >> n) | (x << (32 - n)); }

// The compression function: folds one 64-byte block into `hash`.
void compressBlock(std::uint32_t (&hash)[8], const unsigned char* block) {
    std::uint32_t w[64];
    for (size_t t = 0; t < 16; ++t) {
        w[t] = std::uint32_t{block[4 * t]} << 24 | std::uint32_t{block[4 * t + 1]} << 16 |
               std::uint32_t{block[4 * t + 2]} << 8 | std::uint32_t{block[4 * t + 3]};
    }
    for (size_t t = 16; t < 64; ++t) {
        const std::uint32_t s0 = rotateRight(w[t - 15], 7) ^ rotateRight(w[t - 15], 18) ^ (w[t - 15] >> 3);
        const std::uint32_t s1 = rotateRight(w[t - 2], 17) ^ rotateRight(w[t - 2], 19) ^ (w[t - 2] >> 10);
        w[t] = w[t - 16] + s0 + w[t - 7] + s1;
    }
    std::uint32_t a = hash[0], b = hash[1], c = hash[2], d = hash[3];
    std::uint32_t e = hash[4], f = hash[5], g = hash[6], h = hash[7];
    for (size_t t = 0; t < 64; ++t) {
        const std::uint32_t sum1 = rotateRight(e, 6) ^ rotateRight(e, 11) ^ rotateRight(e, 25);
        const std::uint32_t choose = (e & f) ^ (~e & g);
        const std::uint32_t t1 = h + sum1 + choose + kRoundConstants[t] + w[t];
        const std::uint32_t sum0 = rotateRight(a, 2) ^ rotateRight(a, 13) ^ rotateRight(a, 22);
        const std::uint32_t majority = (a & b) ^ (a & c) ^ (b & c);
        const std::uint32_t t2 = sum0 + majority;
        h = g;
        g = f;
        f = e;
        e = d + t1;
        d = c;
        c = b;
        b = a;
        a = t1 + t2;
    }
    hash[0] += a;
    hash[1] += b;
    hash[2] += c;
    hash[3] += d;
    hash[4] += e;
    hash[5] += f;
    hash[6] += g;
    hash[7] += h;
}

}  // namespace

struct Sha256::State {
    std::uint32_t hash[8];
    unsigned char pending[kBlockSize];  // the bytes of a block not yet complete
    size_t pendingSize = 0;
    std::uint64_t messageSize = 0;  // in bytes; the message may not reach 2^61 bytes
    bool ok = true;
};

Sha256::Sha256() : state_(std::make_unique<State>()) { std::copy_n(kInitialHash, 8, state_->hash); }

bool Sha256::update(std::string_view bytes) {
    State& s = *state_;
    if (!s.ok) return false;
    const auto* in = reinterpret_cast<const unsigned char*>(bytes.data());
    size_t left = bytes.size();
    if (left > std::numeric_limits<std::uint64_t>::max() / 8 - s.messageSize) {
        s.ok = false;  // beyond the 2^64 bits that the padding can count
        return false;
    }
    s.messageSize += left;
    if (s.pendingSize > 0) {
        const size_t n = std::min(left, kBlockSize - s.pendingSize);
        std::copy_n(in, n, s.pending + s.pendingSize);
        s.pendingSize += n;
        in += n;
        left -= n;
        if (s.pendingSize < kBlockSize) return true;
        compressBlock(s.hash, s.pending);
        s.pendingSize = 0;
    }
    for (; left >= kBlockSize; in += kBlockSize, left -= kBlockSize) compressBlock(s.hash, in);
    std::copy_n(in, left, s.pending);
    s.pendingSize = left;
    return true;
}

std::string Sha256::finish() {
    State& s = *state_;
    if (!s.ok) return "";
    // The padding: one 1 bit, zeros up to 8 bytes before a block's end, and
    // the message's length in bits, big-endian.
    const std::uint64_t bits = s.messageSize * 8;
    s.pending[s.pendingSize++] = 0x80;
    if (s.pendingSize > kBlockSize - 8) {
        std::fill(s.pending + s.pendingSize, s.pending + kBlockSize, 0);
        compressBlock(s.hash, s.pending);
        s.pendingSize = 0;
    }
    std::fill(s.pending + s.pendingSize, s.pending + kBlockSize - 8, 0);
    for (size_t i = 0; i < 8; ++i) s.pending[kBlockSize - 1 - i] = static_cast<unsigned char>(bits >> (8 * i));
    compressBlock(s.hash, s.pending);
    s.ok = false;  // nothing may follow

    unsigned char digest[kDigestSize];
    for (size_t i = 0; i < kDigestSize; ++i)
        digest[i] = static_cast<unsigned char>(s.hash[i / 4] >> (24 - 8 * (i % 4)));
    return hex(digest);
}

#endif

Sha256::~Sha256() = default;

}  // namespace codex
