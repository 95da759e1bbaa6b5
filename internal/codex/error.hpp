// Errors are values: one line of text, passed up unchanged below the front
// end, and the wording of the system's failures.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace codex {

/// The kinds of failure that callers tell apart beyond their errno value.
enum class ErrorKind {
    Other,
    NotRegularFile,  // a named pipe, socket or device where a file must be
    AnotherRun,      // another run of the tool holds the Codex directory
    UnsafePath,      // a folder or link on the way that another user could change
};

/// A failure, described by one line of text. File-system errors read
/// "operation path: reason"; `code` keeps the errno (0 when there is none) so
/// that callers can tell "no such file or directory" from other failures.
struct Error {
    std::string text;
    int code = 0;
    ErrorKind kind = ErrorKind::Other;
};

/// Stops the process with a message naming `misuse` on standard error: the
/// value of a failed Result, or the error of a Status that succeeded, was
/// asked for. Debug builds check every such access; the shipped build does not.
[[noreturn]] void stopOnMisuse(const char* misuse);

#ifdef NDEBUG
#define CODEX_EXPECT(condition, misuse) static_cast<void>(0)
#else
#define CODEX_EXPECT(condition, misuse) ((condition) ? static_cast<void>(0) : ::codex::stopOnMisuse(misuse))
#endif

/// A value, or the error of the operation that was to produce it. Tests true
/// when it holds the value; the value is reached only through `*` and `->`,
/// which must not be used on a failure (a debug build stops there).
template <typename T>
class [[nodiscard]] Result {
public:
    Result(T value) : value_(std::move(value)) {}
    Result(Error error) : error_(std::move(error)) {}

    explicit operator bool() const { return value_.has_value(); }

    T& operator*() & { return checked(); }
    const T& operator*() const& { return checked(); }
    T&& operator*() && { return std::move(checked()); }
    T* operator->() { return &checked(); }
    const T* operator->() const { return &checked(); }

    /// The error; meaningful only when the result does not hold a value.
    const Error& error() const { return error_; }

    template <typename U>
    T value_or(U&& fallback) const& {
        return value_ ? *value_ : static_cast<T>(std::forward<U>(fallback));
    }

private:
    T& checked() {
        CODEX_EXPECT(value_.has_value(), "the value of a failed Result was used");
        return *value_;
    }
    const T& checked() const {
        CODEX_EXPECT(value_.has_value(), "the value of a failed Result was used");
        return *value_;
    }

    std::optional<T> value_;
    Error error_;
};

/// The outcome of an operation that yields nothing but may fail; reads like a
/// Result at the call site: true on success, `error()` otherwise.
class [[nodiscard]] Status {
public:
    Status() = default;
    Status(Error error) : error_(std::move(error)) {}

    explicit operator bool() const { return !error_.has_value(); }
    /// The error; only on a failure (a debug build stops otherwise).
    const Error& error() const {
        CODEX_EXPECT(error_.has_value(), "the error of a Status that succeeded was used");
        return *error_;
    }

private:
    std::optional<Error> error_;
};

#define CODEX_CONCAT_INNER(a, b) a##b
#define CODEX_CONCAT(a, b) CODEX_CONCAT_INNER(a, b)

/// Passes the error of a Status or Result up to the caller in one line.
#define CODEX_TRY(expr)                              \
    do {                                             \
        if (auto codex_try_ = (expr); !codex_try_) { \
            return codex_try_.error();               \
        }                                            \
    } while (false)

/// Declares `decl` from the value of a Result, or passes its error up.
#define CODEX_TRY_ASSIGN(decl, expr)                       \
    auto CODEX_CONCAT(codex_try_, __LINE__) = (expr);      \
    if (!CODEX_CONCAT(codex_try_, __LINE__)) {             \
        return CODEX_CONCAT(codex_try_, __LINE__).error(); \
    }                                                      \
    decl = std::move(*CODEX_CONCAT(codex_try_, __LINE__))

/// The system's reason for `code`, in lower case ("no such file or directory").
std::string ReasonText(int code);

/// "op path: reason" for the errno value `code`.
Error SysError(std::string_view op, std::string_view path, int code);

/// "op id: reason" for a failed change to the user or group `id`.
Error IdError(std::string_view op, unsigned long id, int code);

}  // namespace codex
