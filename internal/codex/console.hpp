// The console: the descriptors the front end reads and writes, unbuffered
// writes, and the one line reader over standard input. The console's reads
// and writes are the terminal's, not files of the tool's: they stay outside
// the file layer's table.
#pragma once

#include <cstddef>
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

/// A text for the console. Everything the console writes is escaped on the
/// way out, here and nowhere else (EscapeUnprintable: controls, line ends,
/// bidi and invisible characters as \uXXXX, a backslash as \u005C, bytes
/// that are not UTF-8 as \xHH), so that text from outside the tool (paths
/// and their parts, link targets, directory entries, file contents, parse
/// messages, environment values, a program's output) never reaches the
/// terminal raw, whatever message carries it. The tool's own words pass as
/// they are: they are printable, and a literal given here is checked for that
/// when the tool is built (a line feed, another control or a backslash in one
/// does not compile). Line ends come only from outLine and errLine, and the
/// carriage return from returnOut. So a message is written as one line,
///     errLine("读取 auth.json 失败: " + error.text);
/// whatever it quotes, with no escaping of its own.
class ConsoleText {
public:
    template <std::size_t N>
    consteval ConsoleText(const char (&literal)[N]) : text_(literal, N - 1) {  // NOLINT: implicit on purpose
        for (const char c : text_) {
            if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f || c == '\\') {
                throw "a console literal holds a control or a backslash: write its lines with outLine or errLine";
            }
        }
    }
    ConsoleText(const std::string& text) : text_(text) {}  // NOLINT: implicit on purpose
    ConsoleText(std::string_view text) : text_(text) {}    // NOLINT: implicit on purpose

    std::string_view text() const { return text_; }

private:
    std::string_view text_;
};

/// Write `text`, escaped, at once and unbuffered; a failed write is ignored.
void writeOut(ConsoleText text);
void writeErr(ConsoleText text);

/// The same, with a line feed after `text`.
void outLine(ConsoleText text);
void errLine(ConsoleText text);

/// A carriage return, then `text` as writeOut writes it: the line shown is
/// written over.
void returnOut(ConsoleText text);

}  // namespace codex
