/*
 * Prepares fault runs of the wizard and turns their results into data that tests can compare.
 * Constructing a FaultHome writes the files of a StartState under a temporary root and composes
 * the typed answers; run() hands those answers, the fault and a log path to runTool, then reads
 * the log back. Expected notices come from composeConfigText, which also decides whether the
 * answers begin with a "y". The home, the fake pgrep and the log share that one root.
 */
#include "support/fault_runs.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "internal/codex/config_text.hpp"
#include "internal/codex/types.hpp"

namespace codex::testing {

const std::string kFaultKey = "sk-fault-KEY-7c41e9d2";

std::string faultsBinary() {
#ifdef CODEX_FAULTS_BINARY
    return CODEX_FAULTS_BINARY;
#else
    return "";
#endif
}

bool haveFaultsBinary() { return !faultsBinary().empty(); }

std::vector<std::string> toolsThatRunPgrepFromPath() {
    std::vector<std::string> tools;
    if constexpr (kBuildHost == HostKind::Other) tools.push_back(toolBinary());
    if (haveFaultsBinary()) tools.push_back(faultsBinary());
    return tools;
}

// The static vector is built on the first call, so references into it, including the one from
// bothFilesState(), stay valid afterwards.
const std::vector<StartState>& startStates() {
    static const std::vector<StartState> states = {
        {"NoFiles", std::nullopt, std::nullopt, false, ""},
        {"ConfigOnly",
         "model = \"gpt-5\"\nopenai_base_url = \"https://old.example/v1\"\n\n[tui]\nnotifications = true\n",
         std::nullopt, false, "2"},
        {"BothFiles", "# mine\nmodel = \"o3\"\n[profiles.work]\nmodel = \"o4\"\n",
         "{\n  \"OPENAI_API_KEY\": \"sk-old-1234567890\",\n  \"auth_mode\": \"apikey\"\n}\n", false, ""},
        {"Unmanageable", "model = \"o3\"\nthis line is not a statement\n[tui]\n", "{\"tokens\": {\"id\": \"abc\"}}",
         false, "2"},
        {"SymlinkedConfig", "model = \"o3\"\n[tui]\nnotifications = false\n", "{}", true, ""},
    };
    return states;
}

const StartState& bothFilesState() {
    for (const StartState& state : startStates()) {
        if (state.name == "BothFiles") return state;
    }
    throw std::runtime_error("no BothFiles state");
}

// Needs a space on both sides of op; a third space ends the path. For "3 rename /a/b /a/c", a is
// 2, b is 8 and c is 13, giving "rename", "/a/b" and "/a/c". Without a third space the path runs
// to the end of the line and rest is empty.
LoggedCall parseLoggedCall(const std::string& line) {
    const size_t a = line.find(' ') + 1, b = line.find(' ', a);
    const size_t c = line.find(' ', b + 1);
    return {line.substr(a, b - a), line.substr(b + 1, c == std::string::npos ? c : c - b - 1),
            c == std::string::npos ? "" : line.substr(c + 1)};
}

std::string successNotice(const StartState& state, const std::string& backupDir) {
    if (!state.config) return "";
    const ConfigMode mode = state.modeAnswer == "2" ? ModeSimple : ModeProvider;
    const ConfigWriteOutcome outcome = composeConfigText(*state.config, mode).Outcome;
    const std::string copy = backupDir + "/config.toml.bak\n";
    switch (outcome.Earlier) {
        case EarlierSettings::Kept: return "";
        case EarlierSettings::Dropped:
            return "注意: 原 config.toml 中的其他设置未能保留，已写入最简配置；原文件已备份到: " + copy;
        case EarlierSettings::NotToml:
            return "注意: 原 config.toml 不是有效的 TOML（第 " + std::to_string(outcome.Line) + " 行第 " +
                   std::to_string(outcome.Column) + " 列），已写入最简配置；原文件已备份到: " + copy;
    }
    return "";
}

std::string afterReplacementQuestion(const std::string& err) {
    for (const std::string& marker : {std::string("继续将用最简配置替换 config.toml"), std::string("若选择 ")}) {
        // Searching for the line feed together with the marker matches only at the start of a
        // line, and rfind takes the last such line. In "a\nM x\nb\n" with marker M, at is 1 and
        // start is 2; the cut falls after the line feed at 5, leaving "b\n".
        const size_t at = err.rfind("\n" + marker);
        const size_t start = err.starts_with(marker) ? 0 : at == std::string::npos ? std::string::npos : at + 1;
        if (start != std::string::npos) return err.substr(std::min(err.size(), err.find('\n', start) + 1));
    }
    return err;
}

FaultHome::FaultHome(const StartState& state) {
    bin_ = root_ / "fakebin";
    writeScript(bin_, "pgrep", "exit 1\n");
    const std::string home = root_ / "home";
    makeDirs(home);
    if (state.config) {
        if (state.configLinked) {
            writeFile(linkTarget(), *state.config);
            makeDirs(codexDir());
            // The link text is resolved from .codex, so it leads to home/dotfiles/config.toml, the
            // path linkTarget() gives. writeFile has made only the dotfiles folder, hence the
            // makeDirs before this.
            std::filesystem::create_symlink("../dotfiles/config.toml", configPath());
        } else {
            writeFile(configPath(), *state.config, 0644);
        }
    }
    if (state.auth) writeFile(authPath(), *state.auth, 0600);
    // One line for the mode, then the key twice. An empty mode answer still gets its line feed, so
    // the key is not read as the mode.
    input_ = state.modeAnswer + "\n" + kFaultKey + "\n" + kFaultKey + "\n";
    // A file that the minimal text would replace in either mode is asked
    // about first, and the answer is yes.
    if (state.config && (composeConfigText(*state.config, ModeProvider).Outcome.Earlier != EarlierSettings::Kept ||
                         composeConfigText(*state.config, ModeSimple).Outcome.Earlier != EarlierSettings::Kept)) {
        input_ = "y\n" + input_;
    }
}

FaultRun FaultHome::run(const std::string& fault, const std::string& host) {
    RunOptions options;
    options.env = toolEnv(root_ / "home", bin_);
    options.env["CODEX_FAULT"] = fault;
    if (!host.empty()) options.env["CODEX_FAULT_HOST"] = host;
    options.env["CODEX_FAULT_LOG"] = root_ / "calls.log";
    options.stdinData = input_;
    FaultRun run;
    // runTool takes an empty name to mean toolBinary(), so haveFaultsBinary() must hold before a
    // run.
    run.result = runTool(options, faultsBinary());
    // What the run says before it asks to replace config.toml is the same
    // in every run from a state; the matrices read what follows.
    run.result.err = afterReplacementQuestion(run.result.err);
    std::ifstream log(root_ / "calls.log");
    for (std::string line; std::getline(log, line);) {
        const bool killed = line.size() >= 5 && line.compare(line.size() - 5, 5, " KILL") == 0;
        if (killed || line.find(" FAIL ") != std::string::npos || line.find(" RAISE ") != std::string::npos) {
            // Copied before the line is moved into the log below; if several lines match, the last
            // one stays.
            run.hitLine = line;
        }
        run.log.push_back(std::move(line));
    }
    return run;
}

std::string FaultHome::backupDir() const {
    // The check does not stop the test: with two directories it records a failure and the first in
    // sorted order is returned.
    const std::vector<std::string> dirs = backupDirs(root_ / "home");
    EXPECT_LE(dirs.size(), 1u) << "more than one backup directory";
    return dirs.empty() ? "" : dirs.front();
}

}  // namespace codex::testing
