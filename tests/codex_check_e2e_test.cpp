// The wizard asks Codex's program, when there is one, about the files as they
// are before the first question and as written before it calls them ready;
// status asks it about files that are there. A refusal is never ready.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <string>

#include "internal/codex/config.hpp"
#include "support/fault_runs.hpp"
#include "support/fixtures.hpp"
#include "support/harness.hpp"
#include "support/wizard.hpp"

namespace codex::testing {
namespace {

using namespace wizard;

// Codex's words, as 0.169 and 0.177 say them.
const std::string kOnTheKey = "API key configured - sk-q***xyz\n";
// Put before an answer, it must change neither the verdict nor the line that is quoted.
const std::string kWarning =
    "WARNING: proceeding, even though we could not create PATH aliases: Cannot create Codex helper binaries\n";
// The tool quotes the first line as the reason and the second as the fix. The third must not show
// up, which the comparisons of the whole error text below would catch.
const std::string kRefusal =
    "Error loading configuration: config.toml:6:12: `wire_api = \"chat\"` is no longer supported.\n"
    "How to fix: set `wire_api = \"responses\"` in your provider config.\n"
    "More info: https://example.invalid/7782\n";
// Has to stay equal to the first line of `kRefusal`, without its newline, as `kFix` has to its
// second; the expected messages are put together from these two.
const std::string kReason =
    "Error loading configuration: config.toml:6:12: `wire_api = \"chat\"` is no longer supported.";
const std::string kFix = "How to fix: set `wire_api = \"responses\"` in your provider config.";

// The tool runs with `bin` on its PATH, which holds both the fake pgrep and the fake codex, and
// the fake codex adds a line to `log` for each call. The members are built in the order they are
// declared, so `root` comes first.
class CodexCheck : public ::testing::Test {
protected:
    TempDir root;
    std::string home = root / "home";
    std::string codexDir = home + "/.codex";
    std::string bin = fakePgrepDir(root);
    std::string log = root / "codex.log";

    void SetUp() override { makeDirs(codexDir); }

    // A `codex` on PATH that notes each call (its arguments, CODEX_HOME, its
    // working directory) and says `before` while auth.json holds no API key
    // and `after` once it does, each with its exit status; on standard error,
    // as Codex does.
    void fakeCodex(const std::string& before, int beforeStatus, const std::string& after, int afterStatus) {
        // The answers are kept in files and printed with `cat`, because the backticks and quotes
        // in them would be interpreted if they stood in the script. Calling this again replaces
        // both the answers and the script, but leaves the log as it is.
        writeFile(root / "before", before, 0644);
        writeFile(root / "after", after, 0644);
        writeScript(bin, "codex",
                    "echo \"$* | $CODEX_HOME | $(pwd -P)\" >> '" + log + "'\n" +
                        "if grep -q OPENAI_API_KEY \"$CODEX_HOME/auth.json\" 2>/dev/null; then cat '" + root / "after" +
                        "' >&2; exit " + std::to_string(afterStatus) + "; fi\ncat '" + root / "before" +
                        "' >&2; exit " + std::to_string(beforeStatus) + "\n");
    }
    // Answers the menu, then gives the key and its confirmation. A run that asks anything before
    // the menu needs an input of its own.
    RunResult wizard(const std::string& mode = "1") {
        RunOptions o;
        o.env = toolEnv(home, bin);
        o.stdinData = mode + "\n" + kShortKey + "\n" + kShortKey + "\n";
        return runTool(o);
    }
    RunResult status() {
        RunOptions o;
        o.args = {"status"};
        o.env = toolEnv(home, bin);
        return runTool(o);
    }
    // The whole log expected after so many calls, so a call with other arguments fails as surely
    // as one too many. The directory appears twice: as given in CODEX_HOME, and with links
    // resolved as `pwd -P` prints it.
    std::string asked(int times) const {
        std::string line = "login status | " + codexDir + " | " + std::filesystem::canonical(codexDir).string() + "\n";
        std::string out;
        for (int i = 0; i < times; ++i) out += line;
        return out;
    }
    // Call it after the run, since it looks up the backup folder that the run made.
    std::string summary() const {
        return "Mode: provider\nBase URL: " + std::string(TargetBaseURL) + "\nConfig: " + codexDir +
               "/config.toml\nAuth: " + codexDir + "/auth.json\nBackup: " + onlyBackupDir(home) + "\n";
    }
};

TEST_F(CodexCheck, WhatCodexSaysDecidesWhetherTheRunIsReady) {
    const std::string unreadable = "注意: 读不懂 Codex 的回答（codex login status），不能确认它接受这些配置。\n";
    // In these cases the run succeeds. An answer that cannot be read is no refusal: it adds a note
    // on standard error and leaves the exit status at 0.
    const struct {
        const char* name;
        std::string after;
        int status;
        std::string err;
    } cases[] = {
        {"the API key", kOnTheKey, 0, ""},
        {"the API key after a warning", kWarning + kOnTheKey, 0, ""},
        {"another program's answer", "usage: codex FILE\n", 2, unreadable},
        {"no answer at all", "", 0, unreadable},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Every case starts without files. The log has to go as well, because the fake codex
        // appends to it and the count of two calls would include those of the case before.
        std::filesystem::remove_all(codexDir);
        makeDirs(codexDir);
        std::filesystem::remove(log);
        fakeCodex("Not logged in\n", 1, c.after, c.status);
        const RunResult r = wizard();
        EXPECT_EQ(r.exitCode, 0);
        EXPECT_EQ(r.out, kMenu + kKeyPrompt + kConfirmPrompt + successOutput("provider", home, onlyBackupDir(home)));
        EXPECT_EQ(r.err, c.err);
        EXPECT_EQ(readFile(codexDir + "/auth.json"), authJSONFor(kShortKey));
        // Asked before the first question and once the files are written,
        // in the Codex directory, with no input.
        EXPECT_EQ(readFile(log), asked(2));
    }
}

TEST_F(CodexCheck, FilesThatCodexLoadedBeforeAndRefusesNowAreRestored) {
    writeFile(codexDir + "/config.toml", kUserConfig, 0600);
    writeFile(codexDir + "/auth.json", kUserAuth, 0600);
    // The second answer exits 0 and shows that the files load, but Codex is still on the ChatGPT
    // login and not on the key just written. That is enough to restore. The loop can go on with
    // the same files because the first round has put them back.
    for (const std::string& after : {kRefusal, kWarning + "Logged in using ChatGPT\n"}) {
        fakeCodex("Logged in using ChatGPT\n", 0, after, after == kRefusal ? 1 : 0);
        const RunResult r = wizard();
        EXPECT_EQ(r.exitCode, 1);
        EXPECT_EQ(r.out, kMenu + kKeyPrompt + kConfirmPrompt);
        // A refusal brings its reason and its fix, a login of another kind just the one line.
        const std::string reason = after == kRefusal ? "- " + kReason + "\n- " + kFix + "\n"
                                                     : "- Logged in using ChatGPT\n";
        EXPECT_TRUE(r.err.starts_with(
            "写入后 Codex 不接受新的配置（codex login status），而原来的配置它没有拒绝。\n已恢复本轮备份:\n"))
            << r.err;
        // The list of restored files may end with either of the two, so their order is left open.
        EXPECT_TRUE(r.err.ends_with("/auth.json\n" + reason) || r.err.ends_with("/config.toml\n" + reason)) << r.err;
        EXPECT_EQ(r.err.find("已经可以打开"), std::string::npos);
        EXPECT_EQ(readFile(codexDir + "/config.toml"), kUserConfig);
        EXPECT_EQ(readFile(codexDir + "/auth.json"), kUserAuth);
    }
}

TEST_F(CodexCheck, FilesThatCodexRefusedBeforeTooStayAsWrittenAndTheRunIsNotReady) {
    // The setting Codex refuses stands in a provider of the user's own, which the switch keeps.
    // Restoring the backup would therefore not help.
    const std::string config = "model = \"o3\"\n\n[model_providers.local]\nname = \"Local\"\nwire_api = \"chat\"\n";
    writeFile(codexDir + "/config.toml", config, 0600);
    // Same answer before and after: this is what separates the case from the one above, where
    // Codex had taken the old files.
    fakeCodex(kWarning + kRefusal, 1, kWarning + kRefusal, 1);
    const RunResult r = wizard();
    EXPECT_EQ(r.exitCode, 1);
    // A word before the menu, then the files written, and why they are not ready.
    EXPECT_EQ(r.out, kMenu + kKeyPrompt + kConfirmPrompt + "\n" + summary());
    // The first sentence comes from the question asked before the menu, the rest from the one
    // after writing. It gives the reason both times but the fix only once, with the step the user
    // has to take.
    EXPECT_EQ(
        r.err,
        "注意: Codex 现在就不接受当前的配置，这次切换不会改变这一点（codex login status）: " + kReason +
            "\n"
            "配置已写入，但 Codex 不接受它（codex login status）:\n- " +
            kReason + "\n- " + kFix +
            "\n原来的配置 Codex 也不接受：原因在保留下来的设置里，所以没有恢复备份。\n"
            "下一步: 按 Codex 的提示修改 config.toml 中它指出的设置，然后运行 codex-qelvix-config status 确认。\n");
    // Both halves of the outcome: the new key was written and left in place, and the user's
    // refused setting is still there.
    EXPECT_EQ(readFile(codexDir + "/auth.json"), authJSONFor(kShortKey));
    EXPECT_NE(readFile(codexDir + "/config.toml").find("wire_api = \"chat\""), std::string::npos);
    EXPECT_EQ(readFile(log), asked(2));
}

TEST_F(CodexCheck, AFileThatIsToBeReplacedIsAskedAboutWithoutSayingTheSwitchLeavesItRefused) {
    // Not TOML: Codex refuses it now, and the minimal text that replaces it
    // once the user agrees is one that Codex takes.
    writeFile(codexDir + "/config.toml", "model = \xe2\x80\x9cgpt-5\xe2\x80\x9d\n", 0600);
    fakeCodex(kRefusal, 1, kOnTheKey, 0);
    RunOptions o;
    o.env = toolEnv(home, bin);
    // The leading `y` agrees to the replacement of the unreadable file, a question that comes
    // before the menu; `wizard()` has no answer for it.
    o.stdinData = "y\n1\n" + kShortKey + "\n" + kShortKey + "\n";
    const RunResult r = runTool(o);
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_NE(r.out.find("是否继续？[y/N] "), std::string::npos) << r.out;
    // That note would be wrong here: the refused text is about to be replaced, so the switch does
    // change what Codex says.
    EXPECT_EQ(r.err.find("这次切换不会改变这一点"), std::string::npos) << r.err;
    EXPECT_EQ(readFile(codexDir + "/auth.json"), authJSONFor(kShortKey));
    EXPECT_EQ(readFile(log), asked(2));
}

TEST_F(CodexCheck, StatusReportsWhatCodexRefuses) {
    // Files as the tool writes them, which Codex then refuses or takes.
    fakeCodex("Not logged in\n", 1, kOnTheKey, 0);
    // Lets the tool write the files itself, so that status has nothing of its own to complain
    // about and the later differences come from Codex's answer alone.
    ASSERT_EQ(wizard().exitCode, 0);
    // Drops the two calls the wizard made, so that the single line expected below is the one from
    // status.
    std::filesystem::remove(log);
    RunResult r = status();
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_NE(r.out.find("State: provider\nMode: provider\n"), std::string::npos) << r.out;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(readFile(log), asked(1));

    // The files are the same as before; the new answer by itself turns the state from provider to
    // broken and the exit status from 0 to 1.
    fakeCodex("Not logged in\n", 1, kWarning + kRefusal, 1);
    r = status();
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_TRUE(r.out.ends_with("State: broken\nMode: provider\nTarget Base URL: " + std::string(TargetBaseURL) +
                                "\n发现问题:\n- Codex 不接受这些配置（codex login status）: " + kReason + "\n- " +
                                kFix + "\n"))
        << r.out;
    // For status a refusal is part of the report on standard output; the note about an unreadable
    // answer further down goes to standard error.
    EXPECT_EQ(r.err, "");

    // An answer that is none of Codex's changes nothing, but says so.
    fakeCodex("Not logged in\n", 1, "usage: codex FILE\n", 2);
    r = status();
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_NE(r.out.find("State: provider\n"), std::string::npos) << r.out;
    EXPECT_EQ(r.err, "注意: 读不懂 Codex 的回答（codex login status），不能确认它接受这些配置。\n");
}

TEST_F(CodexCheck, IsNotAskedWithoutFilesNorWhenTheRunStopsEarlier) {
    // A codex has to be on PATH here: without one the missing log would prove nothing.
    fakeCodex("Not logged in\n", 1, "Not logged in\n", 1);
    // Nothing there: status has nothing to ask about.
    RunResult r = status();
    EXPECT_EQ(r.exitCode, 0);
    // The fake creates the log on its first call, so no file means that it was not asked.
    EXPECT_FALSE(pathExists(log));
    // A directory where config.toml goes: the run stops before the first
    // question, and Codex has nothing to say about it.
    makeDirs(codexDir + "/config.toml");
    r = wizard();
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_FALSE(pathExists(log));
}

TEST_F(CodexCheck, CodexRunsInAWorldOfItsOwn) {
    const std::string dump = root / "dump";
    // The dump is overwritten on each call, so it holds the last one. The answer on standard error
    // is one that Codex gives on the key, which lets the run end with 0.
    writeScript(bin, "codex",
                "{ env | sort; pwd -P; for n in 3 4 5 6 7 8 9; do [ -e /dev/fd/$n ] && echo \"open $n\"; done; } > '" +
                    dump + "'\necho 'API key configured - x' >&2\n");
    RunOptions o;
    o.env = toolEnv(home, bin);
    o.env["CODEX_TEST_SECRET"] = "root-only";
    o.env["LANG"] = "C.UTF-8";
    o.stdinData = "1\n" + kShortKey + "\n" + kShortKey + "\n";
    // A descriptor the caller leaves open.
    o.shellSetup = "exec 7<'" + root / "before" + "'";
    // Has to exist before the run, as the shell opens it as descriptor 7 ahead of the tool.
    writeFile(root / "before", "x", 0600);
    ASSERT_EQ(runTool(o).exitCode, 0);
    // The newline in front lets the first line be found by the same "\nNAME=" pattern as the
    // others, so a longer name that merely ends in NAME does not match.
    const std::string seen = "\n" + readFile(dump);
    EXPECT_EQ(seen.find("CODEX_TEST_SECRET"), std::string::npos) << seen;
    EXPECT_EQ(seen.find("CODEX_QELVIX_CONFIG_HOME"), std::string::npos) << seen;
    EXPECT_EQ(seen.find("open "), std::string::npos) << seen;
    EXPECT_NE(seen.find("\nCODEX_HOME=" + codexDir + "\n"), std::string::npos) << seen;
    EXPECT_NE(seen.find("\nLANG=C.UTF-8\n"), std::string::npos) << seen;
    // Built anew from the folder of the program and the system folders, not handed on from the
    // tool's own PATH.
    EXPECT_NE(seen.find("\nPATH=" + bin + ":/usr/bin:/bin:/usr/sbin:/sbin\n"), std::string::npos) << seen;
    // The working directory is printed after the variables, and a descriptor left open would add a
    // line behind it.
    EXPECT_TRUE(seen.ends_with("\n" + std::filesystem::canonical(codexDir).string() + "\n")) << seen;
}

TEST_F(CodexCheck, TheRunningProgramStopsTheWizard) {
    const std::vector<std::string> tools = toolsThatRunPgrepFromPath();
    // A build that takes pgrep from elsewhere would look at the real processes of the machine, and
    // the result would depend on what runs there.
    if (tools.empty()) GTEST_SKIP() << "no build of the tool here takes pgrep from PATH";
    // Takes the place of the fixture's pgrep and lists a process named codex.
    writeScript(bin, "pgrep", "echo '1 launchd'\necho '77 codex'\n");
    for (const std::string& tool : tools) {
        RunOptions o;
        o.env = toolEnv(home, bin);
        o.stdinData = "1\n";
        const RunResult r = runTool(o, tool);
        EXPECT_EQ(r.exitCode, 1);
        // Nothing on standard output shows that the run stopped before the menu, although an
        // answer to it was waiting on standard input.
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err,
                  "检测到 Codex 命令行程序（codex）仍在运行。\n"
                  "请先结束正在运行的 codex（命令行会话，或编辑器扩展启动的 codex app-server），再重新运行此工具。\n");
    }
}

}  // namespace
}  // namespace codex::testing
