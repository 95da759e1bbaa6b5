#include "internal/codex/termination_hold.hpp"

#include <initializer_list>

namespace codex {

sigset_t EndingSignals() {
    sigset_t held;
    sigemptyset(&held);
    for (int sig : {SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGABRT, SIGTRAP, SIGSYS, SIGPIPE, SIGALRM, SIGUSR1, SIGUSR2,
                    SIGVTALRM, SIGPROF, SIGXCPU, SIGXFSZ}) {
        sigaddset(&held, sig);
    }
    // Those that not every system has, or whose default differs: SIGIO ends
    // the process on Linux (where SIGPOLL is the same signal) and is
    // discarded on Apple's systems, where holding it changes nothing.
#ifdef SIGIO
    sigaddset(&held, SIGIO);
#endif
#ifdef SIGPOLL
    sigaddset(&held, SIGPOLL);
#endif
#ifdef SIGPWR
    sigaddset(&held, SIGPWR);
#endif
#ifdef SIGSTKFLT
    sigaddset(&held, SIGSTKFLT);
#endif
#ifdef SIGEMT
    sigaddset(&held, SIGEMT);
#endif
#ifdef SIGLOST
    sigaddset(&held, SIGLOST);
#endif
#ifdef SIGRTMIN
    for (int sig = SIGRTMIN; sig <= SIGRTMAX; ++sig) sigaddset(&held, sig);
#endif
    return held;
}

TerminationHold::TerminationHold() {
    const sigset_t held = EndingSignals();
    held_ = ::sigprocmask(SIG_BLOCK, &held, &previous_) == 0;
}

void TerminationHold::release() {
    if (!held_) return;
    held_ = false;
    ::sigprocmask(SIG_SETMASK, &previous_, nullptr);
}

}  // namespace codex
