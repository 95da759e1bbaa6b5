// Hidden entry on a terminal: echo off while the key is typed, and the
// terminal put back whatever signal ends or stops the process meanwhile.
// The terminal and signal calls are not file operations: they stay outside
// the file layer's table.
#pragma once

#include <signal.h>

#include <cstddef>
#include <string_view>

namespace codex {

/// While echo is off, every signal that would end the process (hang-up,
/// interrupt, terminate, quit and the rest of EndingSignals) switches it back
/// on before the process ends by that same signal. SIGTSTP, SIGTTIN and SIGTTOU
/// switch it back on before the process stops by that same signal; once it is
/// continued in the foreground, echo goes off again and the prompt is shown
/// again on `promptFd`. A signal that the process was started ignoring stays
/// ignored. Outside a hidden entry the signals keep their dispositions.
class HiddenEntry {
public:
    /// At most every signal the system has, and the three that stop.
    static constexpr size_t kHandledCount = NSIG + 3;

    /// Switches echo off on the terminal `fd` until the object goes away;
    /// `prompt` is shown again when the process is continued after a stop.
    HiddenEntry(int fd, int promptFd, std::string_view prompt);
    HiddenEntry(const HiddenEntry&) = delete;
    HiddenEntry& operator=(const HiddenEntry&) = delete;
    ~HiddenEntry();

private:
    void install(size_t i, int sig, void (*handler)(int), struct sigaction sa);

    int fd_;
    int signals_[kHandledCount]{};
    struct sigaction previous_[kHandledCount] {};
    bool installed_[kHandledCount]{};
    size_t count_ = 0;
};

}  // namespace codex
