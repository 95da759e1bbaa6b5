// Wiping the key from memory once it is no longer needed.
#pragma once

#include <cstddef>
#include <string>

namespace codex {

/// Overwrites `size` bytes at `p` with zeros in a way the compiler keeps.
void WipeBytes(void* p, size_t size);

/// Overwrites every byte that `s` holds (its whole capacity) and empties it,
/// for buffers that held the key once they are no longer needed.
void WipeSecret(std::string& s);

/// Overwrites the bytes that `s` holds now (its size, not its capacity) and
/// empties it, for a buffer whose bytes beyond its end were wiped already.
void WipeUsed(std::string& s);

/// Wipes a string that holds the key on every way out of a scope.
class WipeOnExit {
public:
    explicit WipeOnExit(std::string& s) : s_(s) {}
    WipeOnExit(const WipeOnExit&) = delete;
    WipeOnExit& operator=(const WipeOnExit&) = delete;
    ~WipeOnExit() { WipeSecret(s_); }

private:
    std::string& s_;
};

}  // namespace codex
