// A closed or broken output stream changes neither the exit status nor what
// the tool does to the user's files.
#include <signal.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>

#include "internal/codex/error.hpp"
#include "internal/codex/types.hpp"
#include "support/harness.hpp"

namespace codex::testing {
namespace {

const char* name(OutputStream s) {
    switch (s) {
        case OutputStream::Captured: return "captured";
        case OutputStream::Closed: return "closed";
        case OutputStream::BrokenPipe: return "broken pipe";
        case OutputStream::IntoStdout: return "into stdout";
    }
    return "?";
}

class OutputTest : public ::testing::Test {
protected:
    ScopedUmask mask{022};
    TempDir home;
    std::string bin = fakePgrepDir(home);
    std::string codexDir = home / ".codex";

    RunOptions options(std::vector<std::string> args, OutputStream out, OutputStream err) {
        RunOptions o;
        o.args = std::move(args);
        o.env = toolEnv(home.path(), bin);
        o.out = out;
        o.err = err;
        return o;
    }

    std::vector<std::string> backups() { return listDir(codexDir + "/backups"); }
};

TEST_F(OutputTest, MessagesOfBothStreamsAppearInTheOrderTheyWereIssued) {
    // Both streams share one pipe, as they share a terminal: the error line
    // of an unknown command comes before the help, and the wizard's prompt
    // before the error that ends it.
    const RunResult unknown = runTool(options({"bogus"}, OutputStream::Captured, OutputStream::IntoStdout));
    EXPECT_EQ(unknown.exitCode, 1);
    EXPECT_EQ(unknown.out,
              "未知命令: bogus\n\n"
              "Usage:\n"
              "  codex-qelvix-config            进入交互式配置向导\n"
              "  codex-qelvix-config status     检查当前 Codex Qelvix 配置状态\n");

    const RunResult wizard = runTool(options({}, OutputStream::Captured, OutputStream::IntoStdout));
    EXPECT_EQ(wizard.exitCode, 1);
    EXPECT_TRUE(wizard.out.starts_with("请选择配置模式\n")) << wizard.out;
    EXPECT_TRUE(wizard.out.ends_with("输入模式编号 [默认 1]: 读取配置模式失败: EOF\n")) << wizard.out;
}

TEST_F(OutputTest, CommandsKeepTheirExitStatusWhenOutputFails) {
    const std::pair<OutputStream, OutputStream> streams[] = {
        {OutputStream::Closed, OutputStream::Captured},       {OutputStream::BrokenPipe, OutputStream::Captured},
        {OutputStream::Captured, OutputStream::Closed},       {OutputStream::Captured, OutputStream::BrokenPipe},
        {OutputStream::BrokenPipe, OutputStream::BrokenPipe},
    };
    struct Command {
        std::vector<std::string> args;
        std::string configToml;  // written before the run when not empty
    };
    const Command commands[] = {
        {{"help"}, ""},
        {{"status"}, ""},
        {{"status"}, "not = [toml\n"},  // problems found: status 1
        {{"bogus"}, ""},
    };
    for (const Command& c : commands) {
        if (!c.configToml.empty()) writeFile(codexDir + "/config.toml", c.configToml);
        const RunResult normal = runTool(options(c.args, OutputStream::Captured, OutputStream::Captured));
        ASSERT_EQ(normal.termSignal, 0);
        for (const auto& [out, err] : streams) {
            const RunResult r = runTool(options(c.args, out, err));
            const std::string what = c.args[0] + " " + c.configToml + " stdout " + name(out) + ", stderr " + name(err);
            EXPECT_EQ(r.termSignal, 0) << what;
            EXPECT_EQ(r.exitCode, normal.exitCode) << what;
            // The stream that still works carries what it always does.
            if (out == OutputStream::Captured) {
                EXPECT_EQ(r.out, normal.out) << what;
            }
            if (err == OutputStream::Captured) {
                EXPECT_EQ(r.err, normal.err) << what;
            }
        }
        std::filesystem::remove_all(codexDir);
    }
}

TEST_F(OutputTest, WizardWritesBothFilesWhenStdoutIsBroken) {
    for (const OutputStream out : {OutputStream::BrokenPipe, OutputStream::Closed}) {
        RunOptions o = options({}, out, OutputStream::Captured);
        o.stdinData = "\nKEY-123\nKEY-123\n";
        const RunResult r = runTool(o);
        EXPECT_EQ(r.termSignal, 0) << name(out);
        EXPECT_EQ(r.exitCode, 0) << name(out);
        EXPECT_EQ(r.err, "") << name(out);
        EXPECT_NE(readFile(codexDir + "/config.toml").find(std::string(TargetBaseURL)), std::string::npos);
        EXPECT_NE(readFile(codexDir + "/auth.json").find("\"KEY-123\""), std::string::npos);
        EXPECT_EQ(backups().size(), 1u) << name(out);
        std::filesystem::remove_all(codexDir);
    }
}

TEST_F(OutputTest, WizardStillRestoresWhenItsMessagesCannotBeWritten) {
    // With a file-size limit that the long key's auth.json exceeds, writing
    // auth.json fails after config.toml was replaced, so the backup must be
    // put back. SIGXFSZ is ignored so that the limit shows as a write error.
    const std::string key(8000, 'k');
    const std::string userConfig = "model = \"o3\"\n";
    for (const OutputStream err : {OutputStream::Captured, OutputStream::BrokenPipe, OutputStream::Closed}) {
        writeFile(codexDir + "/config.toml", userConfig, 0644);
        RunOptions o = options({}, OutputStream::BrokenPipe, err);
        o.stdinData = "\n" + key + "\n" + key + "\n";
        o.shellSetup = "trap '' XFSZ; ulimit -f 4";
        const RunResult r = runTool(o);
        EXPECT_EQ(r.termSignal, 0) << name(err);
        EXPECT_EQ(r.exitCode, 1) << name(err);
        if (err == OutputStream::Captured) {
            EXPECT_NE(r.err.find(ReasonText(EFBIG)), std::string::npos) << r.err;
            EXPECT_NE(r.err.find("restored " + codexDir + "/config.toml"), std::string::npos) << r.err;
        }
        EXPECT_EQ(readFile(codexDir + "/config.toml"), userConfig) << name(err);
        EXPECT_FALSE(pathExists(codexDir + "/auth.json")) << name(err);
        EXPECT_EQ(listDir(codexDir), (std::vector<std::string>{"backups", "config.toml"})) << name(err);
        EXPECT_EQ(backups().size(), 1u) << name(err);
        std::filesystem::remove_all(codexDir);
    }
}

TEST_F(OutputTest, StreamsTheToolStartsWithoutNeverReceiveItsFiles) {
    // Started with standard input, output and error closed, the tool must not
    // hand their numbers to the files it opens: the success banner would
    // otherwise land in a file it writes. A closed input reads as the null
    // device: the wizard ends on "EOF".
    RunOptions closedIn = options({}, OutputStream::Closed, OutputStream::Captured);
    closedIn.shellSetup = "exec 0<&-";
    const RunResult eof = runTool(closedIn);
    EXPECT_EQ(eof.termSignal, 0);
    EXPECT_EQ(eof.exitCode, 1);
    EXPECT_EQ(eof.err, "读取配置模式失败: EOF\n");
    EXPECT_FALSE(pathExists(codexDir));

    RunOptions o = options({}, OutputStream::Closed, OutputStream::Closed);

    writeFile(codexDir + "/config.toml", "model = \"o3\"\n", 0644);
    o.shellSetup = "";
    o.stdinData = "\nKEY-123\nKEY-123\n";
    const RunResult ok = runTool(o);
    EXPECT_EQ(ok.exitCode, 0);
    const std::string config = readFile(codexDir + "/config.toml");
    EXPECT_EQ(config.find("配 置 完 成"), std::string::npos) << config;
    EXPECT_EQ(config.rfind("model = \"o3\"\n", 0), 0u) << config;
    for (const std::string& dir : backups()) {
        EXPECT_EQ(readFile(codexDir + "/backups/" + dir + "/config.toml.bak"), "model = \"o3\"\n");
    }
}

}  // namespace
}  // namespace codex::testing
