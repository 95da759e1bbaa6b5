// Test support: runs a program on a pseudo-terminal and drives it from the
// test, as a person at a terminal would. Every wait has a deadline, and a
// child still running when the object goes away is killed.
#pragma once

#include <sys/types.h>
#include <termios.h>

#include <chrono>
#include <map>
#include <string>
#include <vector>

namespace codex::testing {

class PtyChild {
public:
    /// Whether this machine can open a pseudo-terminal at all.
    static bool available();

    /// Starts `argv` as the leader of a new session whose controlling
    /// terminal is a fresh pseudo-terminal (standard input, output and error
    /// all on it), with exactly `env`, default signal dispositions except the
    /// `ignored` signals, and nothing blocked.
    PtyChild(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
             const std::vector<int>& ignored = {});
    ~PtyChild();
    PtyChild(const PtyChild&) = delete;
    PtyChild& operator=(const PtyChild&) = delete;

    pid_t pid() const { return pid_; }

    /// Reads the terminal until `text` (each lone "\n" in it taken as the
    /// "\r\n" that the terminal shows) shows up after what earlier waits
    /// consumed; consumes up to the end of it. False on timeout or when the
    /// terminal closed first.
    bool waitFor(const std::string& text, std::chrono::milliseconds timeout = std::chrono::seconds(10));

    /// Types `keys` into the terminal.
    void type(const std::string& keys);

    /// The terminal's current settings (those the child sees).
    struct termios attributes() const;
    bool echoOn() const;

    struct Exit {
        bool finished = false;  // false: timed out and killed
        int exitCode = -1;      // -1 when ended by a signal
        int termSignal = 0;
    };
    /// Reads until the terminal closes, then reaps the child.
    Exit wait(std::chrono::milliseconds timeout = std::chrono::seconds(20));

    /// Everything the terminal showed so far, with "\r\n" turned into "\n".
    std::string transcript() const;
    /// Everything the terminal showed so far, as it came.
    const std::string& raw() const { return output_; }

private:
    /// Reads what is there within `timeout`; false when the terminal closed.
    bool readSome(std::chrono::milliseconds timeout);

    pid_t pid_ = -1;
    int master_ = -1;
    bool closed_ = false;
    std::string output_;
    size_t consumed_ = 0;
};

}  // namespace codex::testing
