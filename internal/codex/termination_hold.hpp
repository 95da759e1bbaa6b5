// Keeps a signal from ending the run halfway through a switch.
#pragma once

#include <signal.h>

namespace codex {

/// Holds, while it lives, every signal whose default action ends the process
/// and that can be held: hang-up, interrupt, terminate and quit, and also the
/// user signals, the timers, the resource limits, the real-time signals and
/// the rest. Such a signal stays pending, and takes effect as it asks
/// (normally ending the process) when the hold ends, once the work it guards
/// is finished. A signal that the process ignores stays ignored.
///
/// Not held: SIGKILL and SIGSTOP, which no process can hold; SIGSEGV,
/// SIGBUS, SIGFPE and SIGILL, which report a fault of the process itself at
/// the instruction that made it and must act there; and the signals whose
/// default is to do nothing or to stop or continue the process. SIGABRT is
/// held: sent by another process it is a request to end like SIGTERM, while
/// abort(3) in this process acts at once all the same.
class TerminationHold {
public:
    TerminationHold();
    ~TerminationHold() { release(); }
    TerminationHold(const TerminationHold&) = delete;
    TerminationHold& operator=(const TerminationHold&) = delete;

    /// Ends the hold now; a pending signal is delivered before this returns.
    void release();

private:
    sigset_t previous_;
    bool held_ = false;
};

}  // namespace codex
