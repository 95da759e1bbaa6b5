// Shared types, constants and small helpers of codex-qelvix-config.
#pragma once

#include <ctime>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "codex/build_config.hpp"

namespace codex {

// ---------------------------------------------------------------------------
// Errors are values: one line of text, passed up unchanged below the front end.

/// A failure, described by one line of text. File-system errors read
/// "operation path: reason"; `code` keeps the errno (0 when there is none) so
/// that callers can tell "no such file or directory" from other failures.
/// The kinds of failure that callers tell apart beyond their errno value.
enum class ErrorKind {
    Other,
    NotRegularFile,  // a named pipe, socket or device where a file must be
};

struct Error {
    std::string text;
    int code = 0;
    ErrorKind kind = ErrorKind::Other;
};

/// A value, or the error of the operation that was to produce it. Tests true
/// when it holds the value; the value is reached only through `*` and `->`,
/// which must not be used on a failure.
template <typename T>
class [[nodiscard]] Result {
public:
    Result(T value) : value_(std::move(value)) {}
    Result(Error error) : error_(std::move(error)) {}

    explicit operator bool() const { return value_.has_value(); }

    T& operator*() & { return *value_; }
    const T& operator*() const& { return *value_; }
    T&& operator*() && { return std::move(*value_); }
    T* operator->() { return &*value_; }
    const T* operator->() const { return &*value_; }

    /// The error; meaningful only when the result does not hold a value.
    const Error& error() const { return error_; }

    template <typename U>
    T value_or(U&& fallback) const& {
        return value_ ? *value_ : static_cast<T>(std::forward<U>(fallback));
    }

private:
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
    const Error& error() const { return *error_; }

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

// ---------------------------------------------------------------------------
// Names of things.

/// The host platform the tool reports and passes around.
using PlatformName = std::string;
inline constexpr std::string_view PlatformMacOS = "macos";
inline constexpr std::string_view PlatformWindows = "windows";

/// The two kinds of system whose calls and tools differ for this tool:
/// Apple's, and every other POSIX system.
enum class HostKind { Apple, Other };

/// The kind of system this build is for.
#ifdef __APPLE__
inline constexpr HostKind kBuildHost = HostKind::Apple;
#else
inline constexpr HostKind kBuildHost = HostKind::Other;
#endif

/// The configuration mode: provider, simple, or ModeNone when no mode was
/// recognised. Its text ("provider", "simple", "") is given at the edges,
/// by ConfigModeText. The values are written unqualified (`ModeProvider`).
enum class ConfigMode { ModeNone, ModeProvider, ModeSimple };
using enum ConfigMode;

/// The text of `mode` as the reports and the backup manifest show it; empty
/// for None.
constexpr std::string_view ConfigModeText(ConfigMode mode) {
    switch (mode) {
        case ModeNone: return "";
        case ModeProvider: return "provider";
        case ModeSimple: return "simple";
    }
    return "";
}

/// The state that `status` reports. Its text ("unconfigured", "broken",
/// "simple", "provider") is given at the edge, by StatusStateText.
/// The values are written unqualified (`StateBroken`).
enum class StatusState { StateUnconfigured, StateBroken, StateSimple, StateProvider };
using enum StatusState;

/// The text of `state` as the status report shows it.
constexpr std::string_view StatusStateText(StatusState state) {
    switch (state) {
        case StateUnconfigured: return "unconfigured";
        case StateBroken: return "broken";
        case StateSimple: return "simple";
        case StateProvider: return "provider";
    }
    return "broken";
}

/// The relay's endpoint. Its only definition is the CODEX_TARGET_BASE_URL
/// build setting; the build refuses values that are not https with path
/// "/v1" or that hold a double quote, a backslash or a control character.
inline constexpr std::string_view TargetBaseURL = CODEX_TARGET_BASE_URL;
/// The id of the model provider the tool defines in Codex's configuration.
inline constexpr std::string_view ProviderID = "openai_http";
/// The display name of that provider.
inline constexpr std::string_view ProviderDisplayName = "OpenAI HTTP only";

namespace detail {
constexpr bool isPlainQuotedValue(std::string_view s) {
    for (char c : s) {
        const auto u = static_cast<unsigned char>(c);
        if (c == '"' || c == '\\' || u < 0x20 || u == 0x7f) return false;
    }
    return true;
}
constexpr bool isRelayURL(std::string_view s) {
    constexpr std::string_view scheme = "https://";
    constexpr std::string_view path = "/v1";
    if (s.size() <= scheme.size() + path.size()) return false;
    if (s.substr(0, scheme.size()) != scheme) return false;
    if (s.substr(s.size() - path.size()) != path) return false;
    const std::string_view host = s.substr(scheme.size(), s.size() - scheme.size() - path.size());
    for (char c : host) {
        if (c == '/' || c == '?' || c == '#' || c == '@' || c == ' ') return false;
    }
    return true;
}
}  // namespace detail

static_assert(detail::isPlainQuotedValue(TargetBaseURL) && detail::isRelayURL(TargetBaseURL),
              "CODEX_TARGET_BASE_URL must be https://HOST/v1 without quotes, backslashes or control characters");
static_assert(detail::isPlainQuotedValue(ProviderID) && detail::isPlainQuotedValue(ProviderDisplayName));

// ---------------------------------------------------------------------------
// Records.

/// Where the Codex files are. Built only by ResolveCodexPaths.
struct CodexPaths {
    std::string CodexDir;
    std::string ConfigPath;
    std::string AuthPath;
    std::string BackupRoot;

    bool operator==(const CodexPaths&) const = default;
};

/// What the wizard asks WriteConfiguration to write.
struct DesiredConfig {
    ConfigMode Mode = ModeNone;
    std::string BaseURL;
    std::string APIKey;
};

/// Fills a DesiredConfig for the chosen mode and the key exactly as given.
DesiredConfig BuildDesiredConfig(ConfigMode mode, const std::string& key);

/// What became of the user's earlier config.toml when it was rewritten.
enum class EarlierSettings {
    /// Carried over by the merge, or there were none beyond the tool's own.
    Kept,
    /// The minimal text replaced a file that held other settings.
    Dropped,
    /// The old text is not TOML in the user's own lines: the minimal text
    /// replaced it.
    NotToml,
};

/// What WriteConfiguration did with the old config.toml.
struct ConfigWriteOutcome {
    EarlierSettings Earlier = EarlierSettings::Kept;
    /// For NotToml: the line and column, from 1, where the old text stops
    /// being TOML.
    size_t Line = 0;
    size_t Column = 0;
    /// The root settings that kept Codex off the API key and were removed,
    /// by name.
    std::vector<std::string> Removed;
};

/// The result of ValidateConfiguration.
struct ValidationResult {
    bool Valid = false;
    ConfigMode Mode = ModeNone;
    std::vector<std::string> Problems;
    /// Settings of the user's that may keep Codex from this setup, which the
    /// tool leaves alone: problems for status, a notice after the wizard.
    std::vector<std::string> Notices;
};

/// The result of GetStatusSnapshot.
struct StatusSnapshot {
    StatusState State = StateUnconfigured;
    ConfigMode Mode = ModeNone;
    CodexPaths Paths;
    std::vector<std::string> Problems;
};

/// The record of one file in a backup.
struct FileBackupRecord {
    std::string OriginalPath;
    std::string BackupPath;  // empty when the live file did not exist
    bool Existed = false;
    std::string SHA256;  // empty when the live file did not exist

    bool operator==(const FileBackupRecord&) const = default;
};

/// The record of one backup run; `Files` is keyed "config" and "auth".
struct BackupManifest {
    PlatformName Platform;
    std::string CreatedAt;
    ConfigMode Mode = ModeNone;
    std::string BackupDir;
    std::map<std::string, FileBackupRecord> Files;

    bool operator==(const BackupManifest&) const = default;
};

/// The backup directory name for `t`, taken as it is (no zone conversion):
/// "YYYYMMDDTHHMMSS" followed by the nine fixed characters "000000000".
std::string TimestampString(const std::tm& t);

/// The RFC 3339 form of `t` in UTC, "YYYY-MM-DDTHH:MM:SSZ".
std::string RFC3339UTC(const std::tm& t);

// ---------------------------------------------------------------------------
// Text.

/// Length (1 to 4) of the valid UTF-8 sequence at the start of `s`, or 0 when
/// `s` is empty or does not start with one (overlong forms, surrogates and
/// values above U+10FFFF are not valid).
size_t Utf8SequenceLength(std::string_view s);

/// Removes leading and trailing Unicode White_Space from UTF-8 text. Bytes
/// that are not valid UTF-8 are never white space and stop the trim.
std::string_view TrimSpace(std::string_view s);

// ---------------------------------------------------------------------------
// Secrets.

/// Overwrites `size` bytes at `p` with zeros in a way the compiler keeps.
void WipeBytes(void* p, size_t size);

/// Overwrites every byte that `s` holds (its whole capacity) and empties it,
/// for buffers that held the key once they are no longer needed.
void WipeSecret(std::string& s);

/// Wipes a string that holds the key on every way out of a scope.
class WipeOnExit {
public:
    explicit WipeOnExit(std::string& s) : s_(s) {}
    WipeOnExit(const WipeOnExit&) = delete;
    WipeOnExit& operator=(const WipeOnExit&) = delete;
    ~WipeOnExit() { WipeSecret(s_); }

private:
    std::string& s_;
};

}  // namespace codex
