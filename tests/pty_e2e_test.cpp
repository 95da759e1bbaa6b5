// The wizard on a real terminal: prompts show before it waits, the key is
// never echoed, and the terminal gets its echo back on every way out,
// interrupts included.
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <thread>

#include "support/harness.hpp"
#include "support/pty.hpp"
#include "support/wizard.hpp"

namespace codex::testing {
namespace {

using namespace wizard;

class TerminalTest : public ::testing::Test {
protected:
    TempDir home;
    std::string bin = fakePgrepDir(home);

    void SetUp() override {
        if (!PtyChild::available()) GTEST_SKIP() << "no pseudo-terminal can be opened on this machine";
    }

    std::unique_ptr<PtyChild> start(const std::vector<int>& ignored = {}) {
        return std::make_unique<PtyChild>(std::vector<std::string>{toolBinary()}, toolEnv(home.path(), bin), ignored);
    }

    // Answers the mode question with Enter and waits for the first key prompt.
    void reachKeyPrompt(PtyChild& tool) {
        ASSERT_TRUE(tool.waitFor(kMenu)) << tool.raw();
        EXPECT_TRUE(tool.echoOn()) << "the mode answer is typed in the open";
        tool.type("\r");
        ASSERT_TRUE(tool.waitFor("\r\n" + kKeyPrompt)) << tool.raw();
        EXPECT_FALSE(tool.echoOn()) << "echo must be off once the key prompt shows";
    }
};

TEST_F(TerminalTest, TheKeyIsTypedBlindAndTheDialogueReadsLikeTheTranscript) {
    auto tool = start();
    reachKeyPrompt(*tool);
    tool->type(kShortKey + "\r");
    // The tool ends the hidden line itself, then asks again, still hidden.
    ASSERT_TRUE(tool->waitFor("\r\n" + kConfirmPrompt)) << tool->raw();
    EXPECT_FALSE(tool->echoOn());
    tool->type(kShortKey + "\r");

    const PtyChild::Exit exit = tool->wait();
    ASSERT_TRUE(exit.finished) << tool->raw();
    EXPECT_EQ(exit.exitCode, 0);
    EXPECT_TRUE(tool->echoOn()) << "echo must be on again after the run";
    EXPECT_FALSE(leaksKey(tool->raw()));
    EXPECT_EQ(tool->transcript(), kMenu + "\n" + kKeyPrompt + "\n" + kConfirmPrompt + "\n" +
                                      successOutput("provider", home.path(), onlyBackupDir(home.path())));
    EXPECT_EQ(readFile(home / ".codex/auth.json"), authJSONFor(kShortKey));
}

TEST_F(TerminalTest, RetriesAndEndOfInputKeepTheTerminalSane) {
    auto tool = start();
    reachKeyPrompt(*tool);
    tool->type("one\r");
    ASSERT_TRUE(tool->waitFor(kConfirmPrompt));
    tool->type("two\r");
    ASSERT_TRUE(tool->waitFor("\r\n" + kKeyMismatch.substr(0, kKeyMismatch.size() - 1) + "\r\n" + kKeyPrompt))
        << tool->raw();
    EXPECT_FALSE(tool->echoOn());
    tool->type("\x04");  // ^D on an empty line: end of input

    const PtyChild::Exit exit = tool->wait();
    ASSERT_TRUE(exit.finished) << tool->raw();
    EXPECT_EQ(exit.exitCode, 1);
    EXPECT_TRUE(tool->echoOn());
    EXPECT_EQ(tool->raw().find("one"), std::string::npos);
    EXPECT_EQ(tool->raw().find("two"), std::string::npos);
    // The failure starts on a line of its own.
    const std::string tail = kKeyPrompt + "\n读取 API Key 失败: EOF\n";
    EXPECT_TRUE(tool->transcript().ends_with(tail)) << tool->raw();
    EXPECT_FALSE(pathExists(home / ".codex"));
}

TEST_F(TerminalTest, AnInterruptDuringHiddenEntryRestoresEchoAndEndsByThatSignal) {
    const struct {
        const char* name;
        int signal;
        bool viaTerminal;  // ^C typed at the terminal, else sent to the process
        bool atConfirm;    // during the second entry rather than the first
    } cases[] = {
        {"^C", SIGINT, true, false},
        {"^C at the confirmation", SIGINT, true, true},
        {"SIGINT", SIGINT, false, false},
        {"SIGTERM", SIGTERM, false, false},
        {"SIGTERM at the confirmation", SIGTERM, false, true},
        {"SIGHUP", SIGHUP, false, false},
        {"SIGQUIT", SIGQUIT, false, false},
        // Every other signal that ends the process puts the terminal back too.
        {"SIGUSR1", SIGUSR1, false, false},
        {"SIGALRM at the confirmation", SIGALRM, false, true},
        {"SIGXCPU", SIGXCPU, false, false},
        {"SIGABRT", SIGABRT, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir fresh;
        auto tool = std::make_unique<PtyChild>(std::vector<std::string>{toolBinary()}, toolEnv(fresh.path(), bin));
        ASSERT_TRUE(tool->waitFor(kMenu));
        tool->type("2\r");
        ASSERT_TRUE(tool->waitFor(kKeyPrompt));
        if (c.atConfirm) {
            tool->type(kShortKey + "\r");
            ASSERT_TRUE(tool->waitFor(kConfirmPrompt));
        }
        ASSERT_FALSE(tool->echoOn());
        tool->type(kShortKey.substr(0, 20));  // half typed, not entered
        if (c.viaTerminal) {
            tool->type("\x03");
        } else {
            // A signal races the terminal's handling of the keys typed just
            // before it; give the terminal time to queue them, so that the
            // check below is about the tool and not about that race.
            std::this_thread::sleep_for(std::chrono::milliseconds(150));
            ::kill(tool->pid(), c.signal);
        }
        const PtyChild::Exit exit = tool->wait();
        ASSERT_TRUE(exit.finished) << tool->raw();
        EXPECT_EQ(exit.termSignal, c.signal) << "exit code " << exit.exitCode;
        EXPECT_TRUE(tool->echoOn());
        EXPECT_FALSE(leaksKey(tool->raw()));
        EXPECT_FALSE(pathExists(fresh / ".codex"));
    }
}

TEST_F(TerminalTest, StoppedAndContinuedDuringHiddenEntryTheKeyStaysHidden) {
    // A shell with job control runs the tool as a job of its own, as at a
    // prompt: ^Z stops it, the shell reads a line, then brings it back.
    if (::access("/bin/bash", X_OK) != 0) GTEST_SKIP() << "no /bin/bash for job control";
    const std::string script =
        "set -m\n"
        "\"$1\"\n"
        "echo \"stopped:$?\"\n"
        "IFS= read -r line\n"
        "echo \"shell read:[$line]\"\n"
        "fg %1\n";
    PtyChild shell({"/bin/bash", "-c", script, "sh", toolBinary()}, toolEnv(home.path(), bin));
    reachKeyPrompt(shell);
    shell.type(kShortKey.substr(0, 20));  // half typed when the user stops the tool
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    shell.type("\x1a");
    ASSERT_TRUE(shell.waitFor("stopped:148\n")) << shell.raw();
    EXPECT_TRUE(shell.echoOn()) << "echo must be on while the tool is stopped";
    // The half-typed key was discarded, not left for the shell to read.
    shell.type("\r");
    ASSERT_TRUE(shell.waitFor("shell read:[]\n")) << shell.raw();

    // Back in the foreground: echo goes off and the prompt shows again.
    ASSERT_TRUE(shell.waitFor(kKeyPrompt)) << shell.raw();
    EXPECT_FALSE(shell.echoOn()) << "echo must be off again once the prompt shows";
    shell.type(kShortKey + "\r");
    ASSERT_TRUE(shell.waitFor(kConfirmPrompt)) << shell.raw();
    EXPECT_FALSE(shell.echoOn());
    shell.type(kShortKey + "\r");

    const PtyChild::Exit exit = shell.wait();
    ASSERT_TRUE(exit.finished) << shell.raw();
    EXPECT_EQ(exit.exitCode, 0) << shell.raw();
    EXPECT_TRUE(shell.echoOn()) << "echo must be on again after the run";
    EXPECT_FALSE(leaksKey(shell.raw())) << shell.raw();
    EXPECT_EQ(readFile(home / ".codex/auth.json"), authJSONFor(kShortKey));
}

TEST_F(TerminalTest, InterruptsOutsideHiddenEntryKeepTheirUsualEffect) {
    // At the mode question ^C simply ends the tool.
    auto tool = start();
    ASSERT_TRUE(tool->waitFor(kMenu));
    tool->type("\x03");
    const PtyChild::Exit exit = tool->wait();
    ASSERT_TRUE(exit.finished);
    EXPECT_EQ(exit.termSignal, SIGINT);
    EXPECT_TRUE(tool->echoOn());
}

TEST_F(TerminalTest, AnInterruptTheToolWasStartedIgnoringStaysIgnored) {
    // Started with SIGINT ignored (as from a script run in the background),
    // ^C during the hidden entry must not end the tool.
    auto tool = start({SIGINT});
    reachKeyPrompt(*tool);
    tool->type("\x03");
    tool->type(kShortKey + "\r");
    ASSERT_TRUE(tool->waitFor(kConfirmPrompt)) << tool->raw();
    tool->type(kShortKey + "\r");
    const PtyChild::Exit exit = tool->wait();
    ASSERT_TRUE(exit.finished);
    EXPECT_EQ(exit.exitCode, 0) << "signal " << exit.termSignal;
    EXPECT_TRUE(tool->echoOn());
    EXPECT_EQ(readFile(home / ".codex/auth.json"), authJSONFor(kShortKey));
}

}  // namespace
}  // namespace codex::testing
