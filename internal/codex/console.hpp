// The console: the descriptors the front end reads and writes, unbuffered
// writes, and the one line reader over standard input. The console's reads
// and writes are the terminal's, not files of the tool's: they stay outside
// the file layer's table.
#pragma once

#include <string>
#include <string_view>

#include "internal/codex/error.hpp"

namespace codex {

/// The descriptors the front end reads and writes: the standard streams,
/// unless a test points them elsewhere through a ConsoleGuard.
struct Console {
    int in = 0;
    int out = 1;
    int err = 2;
};
Console& console();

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

/// The next line of standard input, with its line feed. Whatever was read
/// beyond it stays for the next request; a partial last line is dropped with
/// the end of input ("EOF"). The key passes through here: every buffer that
/// held it is wiped.
Result<std::string> readConsoleLine();

/// Write at once, unbuffered; a failed write is ignored.
void writeOut(std::string_view text);
void writeErr(std::string_view text);

/// The same, with a line feed after `text`.
void outLine(std::string_view text);
void errLine(std::string_view text);

}  // namespace codex
