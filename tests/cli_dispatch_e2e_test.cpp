// Command dispatch and help, through the built binary.
#include <gtest/gtest.h>

#include <regex>

#include "support/harness.hpp"

namespace codex::testing {
namespace {

// Compared for equality with the tool's standard output, so the column spacing and the final
// newline count too. Help words and unknown commands are both held to this one text.
const std::string kHelp =
    "Usage:\n"
    "  codex-qelvix-config            进入交互式配置向导\n"
    "  codex-qelvix-config status     检查当前 Codex Qelvix 配置状态\n";

class DispatchTest : public ::testing::Test {
protected:
    TempDir home;
    std::string bin = fakePgrepDir(home);
    RunResult run(std::vector<std::string> args) {
        RunOptions o;
        o.args = std::move(args);
        o.env = toolEnv(home.path(), bin);
        return runTool(o);
    }
};

TEST_F(DispatchTest, HelpWordsPrintTheHelpAndSucceed) {
    // The first word decides: `help status` has to print the help, not run status.
    for (std::vector<std::string> args :
         {std::vector<std::string>{"help"}, {"-h"}, {"--help"}, {"help", "status"}, {"--help", "x", "y"}}) {
        const RunResult r = run(args);
        EXPECT_EQ(r.exitCode, 0) << args[0];
        EXPECT_EQ(r.out, kHelp) << args[0];
        EXPECT_EQ(r.err, "") << args[0];
    }
}

/// The version that project() of CMakeLists.txt gives.
std::string projectVersion() {
    const std::string lists = readFile(std::string(CODEX_SOURCE_DIR) + "/CMakeLists.txt");
    std::smatch match;
    // If project() is reworded and the pattern no longer matches, the text returned below ends up
    // in the expected output, so the comparison fails and names the cause.
    if (!std::regex_search(lists, match,
                           std::regex(R"(project\(codex-qelvix-config VERSION ([0-9]+\.[0-9]+\.[0-9]+))")))
        return "(no version in CMakeLists.txt)";
    // The match holds iterators into `lists`; the conversion to std::string copies the digits
    // before that string goes away.
    return match[1];
}

TEST_F(DispatchTest, VersionWordsPrintTheProjectVersion) {
    for (std::vector<std::string> args :
         {std::vector<std::string>{"--version"}, {"version"}, {"--version", "status"}}) {
        const RunResult r = run(args);
        EXPECT_EQ(r.exitCode, 0) << args[0];
        EXPECT_EQ(r.out, "codex-qelvix-config " + projectVersion() + "\n") << args[0];
        EXPECT_EQ(r.err, "") << args[0];
    }
}

TEST_F(DispatchTest, UnknownCommandsAreReportedWithTheHelp) {
    // -v and -V are not version words: only the two long forms are.
    for (const std::string arg : {"HELP", "Status", "-help", "--h", "--status", " status", "status ", "", "未知", "-v",
                                  "-V", "Version", "--Version", "-version", "--version "}) {
        // The `status` after it must not rescue an unknown first word. An empty word counts as
        // unknown as well and leaves nothing between the colon and the line end.
        const RunResult r = run({arg, "status"});
        EXPECT_EQ(r.exitCode, 1) << "[" << arg << "]";
        EXPECT_EQ(r.err, "未知命令: " + arg + "\n\n") << "[" << arg << "]";
        EXPECT_EQ(r.out, kHelp) << "[" << arg << "]";
    }
}

TEST_F(DispatchTest, StatusIgnoresFurtherArguments) {
    const RunResult plain = run({"status"});
    // Were the further words read, `help` would change the output and `--verbose` might be
    // refused.
    const RunResult extra = run({"status", "--verbose", "help"});
    EXPECT_EQ(plain.exitCode, 0);
    EXPECT_EQ(extra.exitCode, plain.exitCode);
    EXPECT_EQ(extra.out, plain.out);
    EXPECT_EQ(extra.err, plain.err);
}

TEST_F(DispatchTest, NoArgumentRunsTheWizard) {
    // With no input the wizard shows its menu and fails on end of input.
    const RunResult r = run({});
    // End of input at the menu is a failure, so a caller without a terminal does not take it for a
    // finished setup.
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_NE(r.out.find("请选择配置模式\n"), std::string::npos);
    EXPECT_EQ(r.err, "读取配置模式失败: EOF\n");
}

}  // namespace
}  // namespace codex::testing
