// SHA-256: from CommonCrypto, part of the system, on Apple platforms; from
// OpenSSL's libcrypto elsewhere, loaded when the first digest is taken, so
// that a run which takes none (`status`) never loads it.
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
    /// Why the digest failed, for a message: the loader's reason when the
    /// library could not be loaded ("libcrypto.so.3: cannot open shared
    /// object file: ..."), else "digest failed".
    std::string failure() const;

private:
    struct State;
    std::unique_ptr<State> state_;
};

}  // namespace codex
