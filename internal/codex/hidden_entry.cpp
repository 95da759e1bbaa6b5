#include "internal/codex/hidden_entry.hpp"

#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <iterator>

#include "internal/codex/platform.hpp"

namespace codex {

namespace {

// While echo is off, every signal that would end the process switches it
// back on before the process ends by that same signal. SIGTSTP, SIGTTIN and SIGTTOU switch it
// back on before the process stops by that same signal; once it is continued
// in the foreground, echo goes off again and the prompt is shown again. A
// signal that the process was started ignoring stays ignored. Outside a
// hidden entry the signals keep their dispositions.

struct termios gSavedTerminal;
struct termios gQuietTerminal;
volatile sig_atomic_t gTerminalFd = -1;
const char* volatile gPromptText = nullptr;
volatile size_t gPromptSize = 0;
volatile sig_atomic_t gPromptFd = -1;
constexpr int kStoppingSignals[] = {SIGTSTP, SIGTTIN, SIGTTOU};

// Whether the process group owns the terminal: only then is the terminal
// changed, so that a run continued in the background leaves the shell's
// settings alone.
bool inForeground(int fd) { return ::tcgetpgrp(fd) == ::getpgrp(); }

extern "C" void restoreEchoAndReraise(int sig) {
    // tcflush, tcsetattr, signal and raise are async-signal-safe. The other
    // restoring signals are blocked while this runs, so the terminal is put
    // back once. A half-typed key is discarded first: the shell would
    // otherwise read it, and show it, once the tool is gone. A run that was
    // stopped and sent on in the background put the terminal back already.
    const int fd = gTerminalFd;
    if (fd >= 0 && inForeground(fd)) {
        ::tcflush(fd, TCIFLUSH);
        ::tcsetattr(fd, TCSANOW, &gSavedTerminal);
    }
    ::signal(sig, SIG_DFL);
    ::raise(sig);  // pending until the handler returns, then ends the process
}

extern "C" void restoreEchoAndStop(int sig) {
    // Everything here is async-signal-safe. The handled signals are all
    // blocked while this runs, so a terminal call made from the background
    // does not stop the process a second time.
    const int savedErrno = errno;
    const int fd = gTerminalFd;
    if (fd >= 0 && inForeground(fd)) {
        // The half-typed key goes: the shell would read it while the tool is
        // stopped. The whole key is typed again after the prompt.
        ::tcflush(fd, TCIFLUSH);
        ::tcsetattr(fd, TCSANOW, &gSavedTerminal);
    }
    struct sigaction stop {};
    stop.sa_handler = SIG_DFL;
    sigemptyset(&stop.sa_mask);
    struct sigaction mine {};
    ::sigaction(sig, &stop, &mine);
    ::raise(sig);
    sigset_t only;
    sigemptyset(&only);
    sigaddset(&only, sig);
    sigset_t before;
    // The pending signal stops the process here; it goes on after SIGCONT.
    ::sigprocmask(SIG_UNBLOCK, &only, &before);
    ::sigprocmask(SIG_SETMASK, &before, nullptr);
    ::sigaction(sig, &mine, nullptr);
    if (fd >= 0 && inForeground(fd)) {
        ::tcsetattr(fd, TCSANOW, &gQuietTerminal);
        const int out = gPromptFd;
        const char* text = gPromptText;
        size_t left = gPromptSize;
        while (out >= 0 && text != nullptr && left > 0) {
            const ssize_t n = ::write(out, text, left);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            text += n;
            left -= static_cast<size_t>(n);
        }
    }
    errno = savedErrno;
}

}  // namespace

HiddenEntry::HiddenEntry(int fd, int promptFd, std::string_view prompt) : fd_(fd) {
    if (::tcgetattr(fd, &gSavedTerminal) != 0) {
        fd_ = -1;
        return;
    }
    gQuietTerminal = gSavedTerminal;
    gQuietTerminal.c_lflag &= static_cast<tcflag_t>(~ECHO);
    gPromptText = prompt.data();
    gPromptSize = prompt.size();
    gTerminalFd = fd;
    const sigset_t ending = EndingSignals();
    struct sigaction sa {};
    sa.sa_mask = ending;
    for (int sig : kStoppingSignals) sigaddset(&sa.sa_mask, sig);
    for (int sig = 1; sig < NSIG && count_ < kHandledCount; ++sig) {
        if (sigismember(&ending, sig) == 1) install(count_++, sig, restoreEchoAndReraise, sa);
    }
    for (int sig : kStoppingSignals) install(count_++, sig, restoreEchoAndStop, sa);
    // TCSANOW: keys typed ahead stay in the input queue.
    ::tcsetattr(fd, TCSANOW, &gQuietTerminal);
    // The caller shows the prompt next; from now on a continued run
    // shows it again.
    gPromptFd = promptFd;
}

HiddenEntry::~HiddenEntry() {
    if (fd_ < 0) return;
    ::tcsetattr(fd_, TCSANOW, &gSavedTerminal);
    gTerminalFd = -1;
    gPromptFd = -1;
    for (size_t i = 0; i < count_; ++i) {
        if (installed_[i]) ::sigaction(signals_[i], &previous_[i], nullptr);
    }
}

void HiddenEntry::install(size_t i, int sig, void (*handler)(int), struct sigaction sa) {
    signals_[i] = sig;
    installed_[i] = false;
    if (::sigaction(sig, nullptr, &previous_[i]) != 0) return;
    if (previous_[i].sa_handler == SIG_IGN) return;
    sa.sa_handler = handler;
    installed_[i] = ::sigaction(sig, &sa, nullptr) == 0;
}

}  // namespace codex
