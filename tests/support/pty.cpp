/*
 * Runs a child process on the far side of a pseudo-terminal while the test holds the master side.
 * The constructor does the fork and exec; from then on readSome is the one place that takes bytes
 * off the master and adds them to output_, and waitFor and wait both call it in a loop against
 * their own deadline. waitFor moves consumed_ forward through output_, so successive calls match
 * successive text, while output_ keeps everything for transcript. wait reaps the child and resets
 * pid_, so it comes once, as the last step of a dialogue.
 */
#include "support/pty.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/select.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

namespace codex::testing {

bool PtyChild::available() {
    const int fd = ::posix_openpt(O_RDWR | O_NOCTTY);
    if (fd < 0) return false;
    ::close(fd);
    return true;
}

PtyChild::PtyChild(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
                   const std::vector<int>& ignored) {
    master_ = ::posix_openpt(O_RDWR | O_NOCTTY);
    if (master_ < 0 || ::grantpt(master_) != 0 || ::unlockpt(master_) != 0) {
        throw std::runtime_error("cannot open a pseudo-terminal");
    }
    ::fcntl(master_, F_SETFD, FD_CLOEXEC);
    const char* slaveName = ::ptsname(master_);
    if (slaveName == nullptr) throw std::runtime_error("ptsname failed");
    // Copied because ptsname may return static storage that a later call overwrites.
    const std::string slavePath = slaveName;

    // Everything the child needs is prepared before the fork.
    std::vector<std::string> argStrings = argv;
    // These pointers lead into argStrings, which must neither change nor go away before execve;
    // the closing null ends the list. argv needs at least a path in front, since args[0] is also
    // the file that execve runs, with no PATH search.
    std::vector<char*> args;
    for (auto& a : argStrings) args.push_back(a.data());
    args.push_back(nullptr);
    std::vector<std::string> envStrings;
    for (const auto& [k, v] : env) envStrings.push_back(k + "=" + v);
    std::vector<char*> envp;
    for (auto& e : envStrings) envp.push_back(e.data());
    envp.push_back(nullptr);

    pid_ = ::fork();
    if (pid_ < 0) throw std::runtime_error("fork failed");
    if (pid_ == 0) {
        ::setsid();
        const int slave = ::open(slavePath.c_str(), O_RDWR);
        if (slave < 0) ::_exit(127);
        ::ioctl(slave, TIOCSCTTY, 0);
        ::dup2(slave, 0);
        ::dup2(slave, 1);
        ::dup2(slave, 2);
        // If the terminal was opened as 0, 1 or 2, closing it would take away a standard stream.
        if (slave > 2) ::close(slave);
        // Ignored signals stay ignored across exec, so whatever the test runner ignores is undone
        // here, before the requested ones are set.
        for (int sig = 1; sig < NSIG; ++sig) {
            if (sig != SIGKILL && sig != SIGSTOP) ::signal(sig, SIG_DFL);
        }
        for (int sig : ignored) ::signal(sig, SIG_IGN);
        sigset_t none;
        sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        ::execve(args[0], args.data(), envp.data());
        ::_exit(127);
    }
}

PtyChild::~PtyChild() {
    // Once wait has reaped the child pid_ is -1, and kill with -1 would signal every process it is
    // allowed to.
    if (pid_ > 0) {
        ::kill(pid_, SIGKILL);
        while (::waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
        }
    }
    if (master_ >= 0) ::close(master_);
}

bool PtyChild::readSome(std::chrono::milliseconds timeout) {
    if (closed_) return false;
    // select, not poll: macOS's poll does not wait on devices such as a
    // terminal's master side.
    if (master_ >= FD_SETSIZE) throw std::runtime_error("pseudo-terminal descriptor too large for select");
    fd_set readable;
    FD_ZERO(&readable);
    FD_SET(master_, &readable);
    struct timeval wait {};
    wait.tv_sec = static_cast<time_t>(timeout.count() / 1000);
    // The remainder below a second, in microseconds: 1500 ms gives 1 s and 500000 µs.
    wait.tv_usec = static_cast<suseconds_t>((timeout.count() % 1000) * 1000);
    const int ready = ::select(master_ + 1, &readable, nullptr, nullptr, &wait);
    // Running out of time, or a signal, is not the end of the terminal: true means only that more
    // may come, and the caller checks its own deadline.
    if (ready <= 0) return true;
    char buf[4096];
    const ssize_t n = ::read(master_, buf, sizeof buf);
    if (n > 0) {
        output_.append(buf, static_cast<size_t>(n));
        return true;
    }
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) return true;
    closed_ = true;  // EIO once every descriptor of the terminal's other side is closed
    return false;
}

bool PtyChild::waitFor(const std::string& plain, std::chrono::milliseconds timeout) {
    // The terminal shows each line feed written as "\r\n".
    std::string text;
    // "a\nb\r\n" is searched for as "a\r\nb\r\n".
    for (size_t i = 0; i < plain.size(); ++i) {
        if (plain[i] == '\n' && (i == 0 || plain[i - 1] != '\r')) text += '\r';
        text += plain[i];
    }
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        // Searched before reading, as an earlier read may have brought this text already; starting
        // from consumed_ in each round also finds text split over two reads.
        const size_t at = output_.find(text, consumed_);
        if (at != std::string::npos) {
            consumed_ = at + text.size();
            return true;
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline -
                                                                                std::chrono::steady_clock::now());
        if (left.count() <= 0 || !readSome(left)) return false;
    }
}

void PtyChild::type(const std::string& keys) {
    size_t done = 0;
    while (done < keys.size()) {
        const ssize_t n = ::write(master_, keys.data() + done, keys.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            throw std::runtime_error("cannot write to the pseudo-terminal");
        }
        done += static_cast<size_t>(n);
    }
}

struct termios PtyChild::attributes() const {
    struct termios t {};
    if (::tcgetattr(master_, &t) != 0) throw std::runtime_error("tcgetattr failed");
    return t;
}

bool PtyChild::echoOn() const { return (attributes().c_lflag & ECHO) != 0; }

PtyChild::Exit PtyChild::wait(std::chrono::milliseconds timeout) {
    Exit result;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    int status = 0;
    for (;;) {
        // WNOHANG leaves the loop free to read between checks, for at most 50 ms at a time, so the
        // child's end is noticed soon.
        const pid_t done = ::waitpid(pid_, &status, WNOHANG);
        if (done == pid_) break;
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline -
                                                                                std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            ::kill(pid_, SIGKILL);
            while (::waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
            }
            pid_ = -1;
            return result;
        }
        // Keep draining so that a child writing a lot never blocks.
        if (!readSome(std::min(left, std::chrono::milliseconds(50)))) {
            ::usleep(10000);
        }
    }
    pid_ = -1;
    // What the child wrote just before it ended.
    while (!closed_) {
        // An unchanged size means that 100 ms passed with nothing new; stopping there matters when
        // a grandchild still holds the terminal open.
        const size_t before = output_.size();
        if (!readSome(std::chrono::milliseconds(100)) || output_.size() == before) break;
    }
    result.finished = true;
    if (WIFEXITED(status)) {
        result.exitCode = WEXITSTATUS(status);
    } else if (WIFSIGNALED(status)) {
        result.termSignal = WTERMSIG(status);
    }
    return result;
}

std::string PtyChild::transcript() const {
    std::string out;
    for (size_t i = 0; i < output_.size(); ++i) {
        // Only a "\r" right before "\n" goes: "a\r\r\nb" gives "a\r\nb".
        if (output_[i] == '\r' && i + 1 < output_.size() && output_[i + 1] == '\n') continue;
        out += output_[i];
    }
    return out;
}

}  // namespace codex::testing
