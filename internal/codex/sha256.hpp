// SHA-256: from CommonCrypto, part of the system, on Apple platforms; the
// tool's own, by FIPS 180-4, elsewhere.
#pragma once

#include <memory>
#include <string>
#include <string_view>

namespace codex {

/// A running SHA-256 digest, fed in pieces of any size.
class Sha256 {
public:
    Sha256();
    ~Sha256();
    Sha256(const Sha256&) = delete;
    Sha256& operator=(const Sha256&) = delete;

    /// Adds `bytes` to the message. False once the digest has failed.
    bool update(std::string_view bytes);
    /// The digest as 64 lowercase hexadecimal digits; empty when it failed.
    /// Nothing may be added afterwards.
    std::string finish();

private:
    struct State;
    std::unique_ptr<State> state_;
};

}  // namespace codex
