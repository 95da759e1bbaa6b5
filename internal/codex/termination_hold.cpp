/*
 * Blocks the ending signals, then restores the signal mask saved beforehand.
 */
#include "internal/codex/termination_hold.hpp"

#include "internal/codex/platform.hpp"

namespace codex {

TerminationHold::TerminationHold() {
    const sigset_t held = EndingSignals();
    held_ = ::sigprocmask(SIG_BLOCK, &held, &previous_) == 0;
}

void TerminationHold::release() {
    if (!held_) return;
    // Makes the destructor's call after an early release do nothing.
    held_ = false;
    ::sigprocmask(SIG_SETMASK, &previous_, nullptr);
}

}  // namespace codex
