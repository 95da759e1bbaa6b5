#include "internal/codex/cli.hpp"

#include <cstdlib>
#include <string>

#include "codex/build_config.hpp"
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
    // Not in the help, which stays the three lines it has always been.
    if (command == "--version" || command == "version") {
        writeOut("codex-qelvix-config " CODEX_VERSION "\n");
        return 0;
    }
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
    const StatusSnapshot snapshot = held->missing ? StatusSnapshot{StateUnconfigured, ModeNone, paths, {}}
                                                  : GetStatusSnapshot(paths);

    outLine("Codex Qelvix Status");
    outLine("Platform: " + std::string(PlatformMacOS));
    outLine("Codex Dir: " + paths.CodexDir);
    outLine("Config: " + paths.ConfigPath);
    outLine("Auth: " + paths.AuthPath);
    outLine("State: " + std::string(StatusStateText(snapshot.State)));
    if (snapshot.Mode != ModeNone) outLine("Mode: " + std::string(ConfigModeText(snapshot.Mode)));
    outLine("Target Base URL: " + std::string(TargetBaseURL));
    if (snapshot.Problems.empty()) return 0;
    outLine("发现问题:");
    for (const std::string& problem : snapshot.Problems) outLine("- " + problem);
    return 1;
}

}  // namespace

}  // namespace codex
