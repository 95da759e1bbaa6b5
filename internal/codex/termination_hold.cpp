#include "internal/codex/termination_hold.hpp"

#include <initializer_list>

namespace codex {

TerminationHold::TerminationHold() {
    sigset_t held;
    sigemptyset(&held);
    for (int sig : {SIGHUP, SIGINT, SIGTERM, SIGQUIT}) sigaddset(&held, sig);
    held_ = ::sigprocmask(SIG_BLOCK, &held, &previous_) == 0;
}

void TerminationHold::release() {
    if (!held_) return;
    held_ = false;
    ::sigprocmask(SIG_SETMASK, &previous_, nullptr);
}

}  // namespace codex
