#include "internal/codex/console.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <new>
#include <string>

#include "internal/codex/error.hpp"
#include "internal/codex/secret.hpp"
#include "internal/codex/text.hpp"

namespace codex {

Console& console() {
    static Console c;
    return c;
}

namespace {

void writeAllIgnoringErrors(int fd, std::string_view text) {
    while (!text.empty()) {
        const ssize_t n = ::write(fd, text.data(), text.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return;  // a closed or broken stream changes nothing the tool does
        }
        text.remove_prefix(static_cast<size_t>(n));
    }
}

// The one way to the terminal: `lead`, `text` escaped, then `end`, in one
// write. The console's own `lead` and `end` are a carriage return or a line
// feed. When memory is short, text that shows as itself still goes out.
void put(int fd, std::string_view lead, ConsoleText text, std::string_view end) {
    try {
        std::string out(lead);
        out += EscapeUnprintable(text.text());
        out += end;
        writeAllIgnoringErrors(fd, out);
    } catch (const std::bad_alloc&) {
        writeAllIgnoringErrors(fd, lead);
        if (ShowsAsItself(text.text())) writeAllIgnoringErrors(fd, text.text());
        writeAllIgnoringErrors(fd, end);
    }
}

}  // namespace

void writeOut(ConsoleText text) { put(console().out, {}, text, {}); }

void writeErr(ConsoleText text) { put(console().err, {}, text, {}); }

void outLine(ConsoleText text) { put(console().out, {}, text, "\n"); }

void errLine(ConsoleText text) { put(console().err, {}, text, "\n"); }

void returnOut(ConsoleText text) { put(console().out, "\r", text, {}); }

namespace {

// The one reader over standard input: each request hands out the next line,
// and whatever was read beyond it stays here for the next request.
class LineReader {
public:
    Result<std::string> readLine() {
        size_t scanFrom = 0;
        for (;;) {
            const size_t nl = buffer_.find('\n', scanFrom);
            if (nl != std::string::npos) {
                std::string line = buffer_.substr(0, nl + 1);
                buffer_.erase(0, nl + 1);
                wipeSpareCapacity();
                return line;
            }
            scanFrom = buffer_.size();
            if (eof_) return eofError();
            char chunk[64 * 1024];
            const ssize_t n = ::read(console().in, chunk, sizeof chunk);
            if (n < 0) {
                if (errno == EINTR) continue;
                const int code = errno;
                WipeSecret(buffer_);
                return SysError("read", "/dev/stdin", code);
            }
            if (n == 0) {
                eof_ = true;
                continue;
            }
            appendKeepingNoCopy(chunk, static_cast<size_t>(n));
            WipeBytes(chunk, static_cast<size_t>(n));
        }
    }

    void reset() {
        WipeSecret(buffer_);
        eof_ = false;
    }

private:
    // A partial last line is dropped with the end of input.
    Result<std::string> eofError() {
        WipeSecret(buffer_);
        return Error{"EOF"};
    }

    // The buffer holds the key while it is typed: when it has to grow, the
    // old storage is wiped before it is given back.
    void appendKeepingNoCopy(const char* data, size_t size) {
        if (buffer_.size() + size > buffer_.capacity()) {
            std::string bigger;
            bigger.reserve(std::max(buffer_.capacity() * 2, buffer_.size() + size));
            bigger.append(buffer_);
            WipeSecret(buffer_);
            buffer_.swap(bigger);
        }
        buffer_.append(data, size);
    }

    // What a handed-out line leaves behind the buffer's end is wiped too.
    void wipeSpareCapacity() { WipeBytes(buffer_.data() + buffer_.size(), buffer_.capacity() - buffer_.size()); }

    std::string buffer_;
    bool eof_ = false;
};

LineReader& lineReader() {
    static LineReader reader;
    return reader;
}

}  // namespace

Result<std::string> readConsoleLine() { return lineReader().readLine(); }

ConsoleGuard::ConsoleGuard(Console replacement) : saved_(console()) {
    console() = replacement;
    lineReader().reset();  // a fresh start for the new descriptors
}

ConsoleGuard::~ConsoleGuard() {
    console() = saved_;
    lineReader().reset();
}

}  // namespace codex
