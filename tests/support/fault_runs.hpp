// Test support for the fault and crash matrices: the starting states of a
// wizard run, one run of the fault-injection build in a fresh home, and what
// was on disk before and after it.
#pragma once

#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "support/harness.hpp"

namespace codex::testing {

/// How a run starts: what is in ~/.codex and what is typed.
struct StartState {
    std::string name;
    std::optional<std::string> config;  // bytes of config.toml (through the link when linked)
    std::optional<std::string> auth;    // bytes of auth.json
    bool configLinked = false;          // config.toml is a link to dotfiles/config.toml
    std::string modeAnswer;             // "" (the default, provider) or "2" (simple)
};

/// Shows a state by its name in test output.
inline void PrintTo(const StartState& state, std::ostream* os) { *os << state.name; }

/// The five starting states of the matrices.
const std::vector<StartState>& startStates();

/// The state with config.toml and auth.json in place and no backups yet.
const StartState& bothFilesState();

/// One line of a run's call log, "N op path[ rest]", split.
struct LoggedCall {
    std::string op, path, rest;
};
LoggedCall parseLoggedCall(const std::string& line);

/// What the wizard prints on standard error after its success output for
/// `state`: the notice that the minimal text replaced the user's settings,
/// naming the copy in `backupDir`, or nothing.
std::string successNotice(const StartState& state, const std::string& backupDir);

/// Standard error of a run without what the wizard says before it asks
/// whether to replace config.toml (up to the line on what continuing does);
/// FaultHome::run gives it so.
std::string afterReplacementQuestion(const std::string& err);

/// The API key that every run types; it must show up in no output.
extern const std::string kFaultKey;

/// Whether this build has the fault-injection binary.
bool haveFaultsBinary();
/// The fault-injection binary, or "" when this build has none.
std::string faultsBinary();

/// The built tools whose process check runs the fake pgrep that a test puts
/// in PATH: the shipped tool where it looks pgrep up along PATH (every system
/// but Apple's, where it runs /usr/bin/pgrep), and the fault-injection build,
/// which toolEnv's CODEX_FAULT_PGREP=search tells to do so everywhere.
std::vector<std::string> toolsThatRunPgrepFromPath();

/// One finished run of codex-qelvix-config-faults.
struct FaultRun {
    RunResult result;
    std::vector<std::string> log;        // one line per counted call
    std::optional<std::string> hitLine;  // the line of the call that failed, was killed or raised a signal
};

/// A home laid out for `state`, run with CODEX_FAULT=`fault` (empty: none).
class FaultHome {
public:
    explicit FaultHome(const StartState& state);
    /// Runs the wizard with the state's answers and CODEX_FAULT=`fault`;
    /// `host` "apple" flushes as Apple's systems do (CODEX_FAULT_HOST).
    FaultRun run(const std::string& fault, const std::string& host = "");

    std::string codexDir() const { return root_ / "home/.codex"; }
    std::string configPath() const { return codexDir() + "/config.toml"; }
    std::string authPath() const { return codexDir() + "/auth.json"; }
    std::string linkTarget() const { return root_ / "home/dotfiles/config.toml"; }
    /// The run's backup directory: the only one under backups/, or "" when
    /// none was made. More than one fails the test.
    std::string backupDir() const;
    std::vector<std::string> tempLeftovers() const { return codex::testing::tempLeftovers(root_ / "home"); }
    std::string homeDir() const { return root_ / "home"; }

private:
    TempDir root_{TempPlace::Memory};
    std::string bin_;
    std::string input_;
};

}  // namespace codex::testing
