// Keeps a termination signal from ending the run halfway through a switch.
#pragma once

#include <signal.h>

namespace codex {

/// Holds hang-up, interrupt, terminate and quit while it lives: such a
/// signal stays pending, and takes effect as it asks (normally ending the
/// process) when the hold ends, once the work it guards is finished. A signal
/// that the process ignores stays ignored.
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
