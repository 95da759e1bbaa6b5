#include "internal/codex/cli.hpp"

#include <cstdlib>
#include <string>

#include "internal/codex/cli_detail.hpp"
#include "internal/codex/config.hpp"
#include "internal/codex/console.hpp"
#include "internal/codex/error.hpp"
#include "internal/codex/fsys.hpp"
#include "internal/codex/held_dir.hpp"
#include "internal/codex/platform.hpp"
#include "internal/codex/text.hpp"
#include "internal/codex/types.hpp"
#include "internal/codex/wizard.hpp"

namespace codex {

namespace {
int runStatus(const CodexPaths& paths);
}  // namespace

// --- Dispatch and help --------------------------------------------------------

namespace {

// The three help lines, on standard output.
void printHelp() {
    writeOut("Usage:\n");
    writeOut("  codex-qelvix-config            进入交互式配置向导\n");
    writeOut("  codex-qelvix-config status     检查当前 Codex Qelvix 配置状态\n");
}

}  // namespace

CodexPaths resolvePathsFromEnv() {
    const char* value = std::getenv("CODEX_QELVIX_CONFIG_HOME");
    const std::string home(TrimSpace(value != nullptr ? value : ""));
    if (home.empty()) {
        // Codex itself reads $CODEX_HOME, untrimmed, when it is not empty.
        if (const char* codexHome = std::getenv("CODEX_HOME"); codexHome != nullptr && *codexHome != '\0') {
            return CodexPathsIn(codexHome);
        }
    }
    return ResolveCodexPaths(home);
}

int Run(const std::vector<std::string>& args) {
    const CodexPaths paths = resolvePathsFromEnv();
    if (args.empty()) return runWizard(paths, WizardSteps::real());
    const std::string& command = args.front();
    if (command == "help" || command == "-h" || command == "--help") {
        printHelp();
        return 0;
    }
    if (command == "status") return runStatus(paths);
    writeErr("未知命令: " + command + "\n\n");
    printHelp();
    return 1;
}

// --- Status report ------------------------------------------------------------

namespace {

// `status`: prints the report on the Codex files at `paths`; 1 when
// problems were found, else 0.
int runStatus(const CodexPaths& paths) {
    // As in the wizard: root in another user's home looks as that user, and
    // a home that is not there is not looked into at all.
    const fsys::HeldDirs heldDirs;
    Result<HeldCodexDir> held = HoldCodexDir(paths, CodexDirUse::Look);
    if (!reportHeldCodexDir(held)) return 1;
    // The files are read through the Codex directory the walk holds.
    if (held->reached) fsys::holdDir(paths.CodexDir, std::move(held->dir));
    StatusSnapshot snapshot = held->missing ? StatusSnapshot{StateUnconfigured, ModeNone, paths, {}}
                                            : GetStatusSnapshot(paths);
    // Codex has the last word on files that are there: what it refuses is
    // broken, whatever the files carry. Without a Codex program nothing is
    // started.
    std::string notice;
    if (snapshot.State != StateUnconfigured) {
        const CodexAnswer answer = ReadCodexAnswer(askCodexLoginStatus(paths));
        if (answer.refuses()) {
            snapshot.State = StateBroken;
            snapshot.Problems.push_back("Codex 不接受这些配置（codex login status）: " + answer.reason);
            if (!answer.fix.empty()) snapshot.Problems.push_back(answer.fix);
        }
        notice = codexSilenceNotice(answer);
    }

    outLine("Codex Qelvix Status");
    outLine("Platform: " + std::string(PlatformMacOS));
    outLine("Codex Dir: " + paths.CodexDir);
    outLine("Config: " + paths.ConfigPath);
    outLine("Auth: " + paths.AuthPath);
    outLine("State: " + std::string(StatusStateText(snapshot.State)));
    if (snapshot.Mode != ModeNone) outLine("Mode: " + std::string(ConfigModeText(snapshot.Mode)));
    outLine("Target Base URL: " + std::string(TargetBaseURL));
    if (!snapshot.Problems.empty()) {
        outLine("发现问题:");
        for (const std::string& problem : snapshot.Problems) outLine("- " + problem);
    }
    if (!notice.empty()) errLine(notice);
    return snapshot.Problems.empty() ? 0 : 1;
}

}  // namespace

}  // namespace codex
