// A config.toml that the write would replace with the minimal text is asked
// about before the first question, on a pipe and on a terminal; a CODEX_HOME
// that Codex would refuse stops every command before anything is read.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "internal/codex/config_text_detail.hpp"
#include "support/fixtures.hpp"
#include "support/harness.hpp"
#include "support/pty.hpp"
#include "support/wizard.hpp"

namespace codex::testing {
namespace {

using namespace wizard;

// A real file's shape with one smart quote pasted from a web page.
const std::string kSmartQuote =
    "# 我的设置\n"
    "model = \xE2\x80\x9Cgpt-5.1-codex\xE2\x80\x9D\n"
    "\n"
    "[mcp_servers.search]\n"
    "command = \"npx\"\n";

// The trailing space belongs to the prompt. Tests compare this text with the whole of standard
// output, so a refused run must print nothing after it there.
const std::string kQuestion = "是否继续？[y/N] ";

// What the tool says about kSmartQuote before it asks.
std::string smartQuoteNotice(const std::string& codex) {
    return "注意: " + codex + "/config.toml 不是有效的 TOML: line 2, column 9: " +
           "Error while parsing value: could not determine value type\n"
           "第 2 行: model = \xE2\x80\x9Cgpt-5.1-codex\xE2\x80\x9D\n"
           "继续将用最简配置替换 config.toml，其他设置不会保留；原文件完整保存在备份中: " +
           codex + "/backups\n";
}

class AskBeforeReplacing : public ::testing::Test {
protected:
    // Members are initialised in declaration order, and the two paths below are built from `home`,
    // so it has to stay first.
    TempDir home;
    std::string bin = fakePgrepDir(home);
    std::string codex = home / ".codex";

    // The tool in `home` as its working directory.
    RunResult run(const std::string& stdinData, std::map<std::string, std::string> extra = {},
                  std::vector<std::string> args = {}) {
        RunOptions o;
        o.env = toolEnv(home.path(), bin);
        for (auto& [name, value] : extra) {
            // CODEX_HOME counts only without the tool's own override.
            if (name == "CODEX_HOME") {
                // Replaces the whole environment instead of adding to it, so nothing that toolEnv
                // set can outrank CODEX_HOME.
                o.env = {{"HOME", home.path()}, {"PATH", bin}, {"CODEX_FAULT_PGREP", "search"}};
            }
        }
        // A second pass is needed because the first may have swapped the environment; values
        // stored during that pass could be lost.
        for (auto& [name, value] : extra) o.env[name] = value;
        o.stdinData = stdinData;
        o.args = std::move(args);
        // A relative CODEX_HOME would resolve against this directory, so anything wrongly made
        // there shows up in a listing of `home`.
        o.cwd = home.path();
        return runTool(o);
    }
    // Clears the backups of earlier rounds too, which lets onlyBackupDir find exactly one after
    // the next run.
    void fresh(const std::string& config) {
        std::filesystem::remove_all(codex);
        writeFile(codex + "/config.toml", config, 0600);
    }
};

TEST_F(AskBeforeReplacing, OnAPipeOnlyYesReplacesTheFile) {
    const struct {
        const char* name;
        std::string answer;
        std::string err;  // after the notice
    } refusals[] = {
        {"no", "n\n", "未做任何更改。\n"},
        {"empty line", "\n", "未做任何更改。\n"},
        {"yes in words", "yes\n", "未做任何更改。\n"},
        {"end of input", "", "读取回答失败: EOF\n"},
    };
    // No fresh() is needed between rows: each refusal must leave the tree as it was.
    for (const auto& c : refusals) {
        writeFile(codex + "/config.toml", kSmartQuote, 0600);
        writeFile(codex + "/auth.json", kUserAuth, 0600);
        const auto before = snapshotTree(codex);
        // Valid menu and key input follows each refusal, so a run that wrongly went on would have
        // answers to read and would show the menu. The end-of-input row gets nothing at all, as
        // any further line would itself be taken as the answer.
        const RunResult r = run(c.answer.empty() ? "" : c.answer + input("1"));
        EXPECT_EQ(r.exitCode, 1) << c.name;
        EXPECT_EQ(r.out, kQuestion) << c.name;
        EXPECT_EQ(r.err, smartQuoteNotice(codex) + c.err) << c.name;
        // Comparing the whole tree, not just the two files, also catches a backup folder left
        // behind by a refused run.
        EXPECT_EQ(snapshotTree(codex), before) << c.name;
    }

    // The second answer shows that case and surrounding blanks do not matter, while the word "yes"
    // is refused above.
    for (const std::string yes : {"y\n", " Y \n"}) {
        fresh(kSmartQuote);
        const RunResult r = run(yes + input("1"));
        EXPECT_EQ(r.exitCode, 0) << r.err;
        EXPECT_TRUE(r.out.starts_with(kQuestion + kMenu)) << r.out;
        EXPECT_TRUE(r.err.starts_with(smartQuoteNotice(codex))) << r.err;
        EXPECT_EQ(readFile(codex + "/config.toml"), buildMinimalConfig(ModeProvider));
        const std::string backup = onlyBackupDir(home.path());
        EXPECT_EQ(readFile(backup + "/config.toml.bak"), kSmartQuote);
    }
}

TEST_F(AskBeforeReplacing, WhatIsAskedAboutAndWhatIsNot) {
    const struct {
        const char* name;
        std::string old;
        bool asks;
        std::string notice;  // the first line, after the config path
    } cases[] = {
        {"a table written twice names the path as the file has it",
         "[projects.\"/Users/me/work\"]\ntrust_level = \"trusted\"\n\n[projects.\"/Users/me/work\"]\n", true,
         " 不是有效的 TOML: line 4, column 1: Error while parsing table header: cannot redefine existing table "
         "'projects.\"/Users/me/work\"'\n第 4 行: [projects.\"/Users/me/work\"]\n"},
        {"unprintable characters show as codes", "a = \"x\"\x1b[2J\n", true, ""},
        {"a long line is cut around the fault", "k = \"" + std::string(2000, 'a') + "\" x\n", true,
         " 不是有效的 TOML: line 1, column 2008: "},
        {"providers as an inline table are merged", "model_providers = { local = { name = \"l\" } }\n", false, ""},
        {"a fault only in the tool's own lines is healed", "model_provider = \"a\"\nmodel_provider = \"b\"\nx = 1\n",
         false, ""},
        {"an empty file", "", false, ""},
    };
    // The columns expected in the rows can be counted: in the long line, `k = "` takes 5 columns,
    // the letters 2000, the closing quote 1 and the space 1, which puts the stray x at 2008.
    for (const auto& c : cases) {
        fresh(c.old);
        // In rows that are not asked about, the "n" line meets the menu instead of the question,
        // and the run must still end with 0.
        const RunResult r = run("n\n" + input("1"));
        if (!c.asks) {
            EXPECT_EQ(r.exitCode, 0) << c.name << "\n" << r.err;
            EXPECT_TRUE(r.out.starts_with(kMenu)) << c.name;
            continue;
        }
        EXPECT_EQ(r.exitCode, 1) << c.name;
        EXPECT_EQ(r.out, kQuestion) << c.name;
        if (!c.notice.empty()) {
            EXPECT_TRUE(r.err.starts_with("注意: " + codex + "/config.toml" + c.notice)) << r.err;
        }
        // A raw escape byte from the file would act on the terminal, such as the clear-screen
        // sequence in the second row.
        EXPECT_EQ(r.err.find('\x1b'), std::string::npos) << c.name;
        // The line quoted is one terminal line or a few, never the whole of a long one.
        const size_t quoted = r.err.find("\n第 ");
        // Must stop the test here: with npos, `quoted + 1` below would wrap to 0 and measure the
        // wrong line.
        ASSERT_NE(quoted, std::string::npos) << r.err;
        // Counted in bytes. The long row holds over 2000, so quoting it uncut would fail.
        EXPECT_LT(r.err.find('\n', quoted + 1) - quoted, 400u) << c.name;
        EXPECT_EQ(readFile(codex + "/config.toml"), c.old) << c.name;
    }
}

TEST_F(AskBeforeReplacing, OnATerminalTheAnswerIsTypedInTheOpen) {
    if (!PtyChild::available()) GTEST_SKIP() << "no pseudo-terminal can be opened on this machine";
    for (const bool yes : {false, true}) {
        fresh(kSmartQuote);
        PtyChild tool({toolBinary()}, toolEnv(home.path(), bin));
        // Both output streams reach the same terminal, so the notice and the question are matched
        // as one text.
        ASSERT_TRUE(tool.waitFor(smartQuoteNotice(codex) + kQuestion)) << tool.raw();
        // Checked while the question is waiting; the answer is no secret, so the user should see
        // it typed.
        EXPECT_TRUE(tool.echoOn());
        if (!yes) {
            tool.type("n\r");
            const PtyChild::Exit exit = tool.wait();
            ASSERT_TRUE(exit.finished);
            EXPECT_EQ(exit.exitCode, 1);
            EXPECT_TRUE(tool.transcript().ends_with(kQuestion + "n\n未做任何更改。\n")) << tool.raw();
            EXPECT_EQ(readFile(codex + "/config.toml"), kSmartQuote);
            continue;
        }
        tool.type("y\r");
        ASSERT_TRUE(tool.waitFor(kMenu)) << tool.raw();
        // Enter alone accepts the menu's default, which the final comparison shows to be provider
        // mode.
        tool.type("\r");
        ASSERT_TRUE(tool.waitFor(kKeyPrompt));
        tool.type(kShortKey + "\r");
        ASSERT_TRUE(tool.waitFor(kConfirmPrompt));
        tool.type(kShortKey + "\r");
        const PtyChild::Exit exit = tool.wait();
        ASSERT_TRUE(exit.finished);
        EXPECT_EQ(exit.exitCode, 0) << tool.raw();
        EXPECT_EQ(readFile(codex + "/config.toml"), buildMinimalConfig(ModeProvider));
    }
}

TEST_F(AskBeforeReplacing, ACodexHomeCodexWouldRefuseStopsBeforeAnythingIsRead) {
    const std::string why = "CODEX_HOME 以 ~ 开头，而 Codex 不展开 ~";
    const std::string relative = "CODEX_HOME 是相对路径";
    const struct {
        std::string value;
        std::string problem;  // the start of the one line, or "" when the value is taken
    } cases[] = {
        {"~/.codex-work", why},   {"~other/.codex", why}, {"~", why}, {".codex-work", relative},
        {"codex home", relative}, {" /abs", relative},    {"", ""},   {home / "absolute codex", ""},
    };
    // The rejected values must come first. They expect a single entry in `home`, and the accepted
    // ones at the end create Codex directories there.
    for (const auto& c : cases) {
        const RunResult r = run(input("1"), {{"CODEX_HOME", c.value}});
        const RunResult status = run("", {{"CODEX_HOME", c.value}}, {"status"});
        if (c.problem.empty()) {
            EXPECT_EQ(r.exitCode, 0) << c.value << r.err;
            // An empty CODEX_HOME counts as unset, so the run succeeds without the Dock note.
            const bool set = !c.value.empty();
            // The summary says where an app from the Dock reads its files.
            EXPECT_EQ(r.out.find("注意: 从程序坞（Dock）启动的 Codex App") != std::string::npos, set) << c.value;
            EXPECT_EQ(status.exitCode, 0) << c.value << status.out;
            continue;
        }
        EXPECT_EQ(r.exitCode, 1) << c.value;
        EXPECT_EQ(r.out, "") << c.value;
        EXPECT_TRUE(r.err.starts_with(c.problem)) << r.err;
        EXPECT_TRUE(r.err.ends_with("当前值: " + c.value + "\n")) << r.err;
        // One line feed in all means the refusal is a single line, with no later failure reported
        // after it.
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
        EXPECT_EQ(status.exitCode, 1) << c.value;
        // The status command reports the same problem on standard output, as part of its findings,
        // where the wizard uses standard error.
        EXPECT_NE(status.out.find("State: broken\n"), std::string::npos) << status.out;
        EXPECT_NE(status.out.find("发现问题:\n- " + c.problem), std::string::npos) << status.out;
        // Nothing was made where the value would point from here.
        EXPECT_EQ(listDir(home.path()).size(), 1u) << c.value;
    }
}

}  // namespace
}  // namespace codex::testing
