// The console's parts that tests reach: pointing it at other descriptors.
#pragma once

#include "internal/codex/console.hpp"

namespace codex {

/// Points the console at other descriptors for as long as it lives, with a
/// fresh line reader; puts the old ones back when it goes.
class ConsoleGuard {
public:
    explicit ConsoleGuard(Console replacement);
    ConsoleGuard(const ConsoleGuard&) = delete;
    ConsoleGuard& operator=(const ConsoleGuard&) = delete;
    ~ConsoleGuard();

private:
    Console saved_;
};

/// Drops whatever the shared line reader holds, for a run that starts over.
void resetLineReader();

}  // namespace codex
