// The records and constants that the tool's modules share: the platform
// names, the configuration mode and status state, the relay's settings, and
// the records of paths, configurations and backups.
#pragma once

#include <ctime>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "codex/build_config.hpp"

namespace codex {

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
    /// Keys of the tool's provider table that would send the requests or the
    /// key elsewhere and were removed, as written below the table.
    std::vector<std::string> RemovedProviderKeys;
    /// The user's keys of the tool's provider table that simple mode, which
    /// writes no such table, removed.
    std::vector<std::string> DroppedProviderKeys;
    /// Keys kept in the tool's provider table that are no provider setting
    /// (a root setting written after the table lands there).
    std::vector<std::string> InsideProviderTable;
};

/// The mode a text carries and its problems: either a mode and no
/// problem, or no mode (None) and exactly one problem. Only the tool's lines
/// at their places count: L1 and L2 as keys of the root table, L3 as the
/// header of the tool's table and L4 to L8 as keys in it; a line inside a
/// string or another table is not one of them.
struct ModeDetection {
    ConfigMode Mode = ModeNone;
    std::vector<std::string> Problems;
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

}  // namespace codex
