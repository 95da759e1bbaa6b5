/*
 * Builds the one-line errors for failed system calls and ends the process on misuse. SysError and
 * IdError both take their wording from ReasonText and keep the errno beside the text, so callers
 * can branch on the number without parsing words.
 */
#include "internal/codex/error.hpp"

#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <cstring>

namespace codex {

std::string ReasonText(int code) {
    std::string text = std::strerror(code);
    // tolower is undefined for a negative char, hence the cast. "Input/output error" becomes
    // "input/output error".
    if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
    return text;
}

Error SysError(std::string_view op, std::string_view path, int code) {
    std::string text(op);
    text += ' ';
    text += path;
    text += ": ";
    text += ReasonText(code);
    return Error{std::move(text), code};
}

Error IdError(std::string_view op, unsigned long id, int code) {
    return Error{std::string(op) + " " + std::to_string(id) + ": " + ReasonText(code), code};
}

void stopOnMisuse(const char* misuse) {
    // Straight to the descriptor: the console may be what is failing.
    constexpr std::string_view kPrefix = "codex-qelvix-config: internal error: ";
    (void)!::write(STDERR_FILENO, kPrefix.data(), kPrefix.size());
    (void)!::write(STDERR_FILENO, misuse, std::strlen(misuse));
    (void)!::write(STDERR_FILENO, "\n", 1);
    std::abort();
}

}  // namespace codex
