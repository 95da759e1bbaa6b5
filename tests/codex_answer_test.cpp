// Asking the Codex program whether it takes the files: how its answers are
// read, and that a program that does not answer in time is stopped with
// everything it started.
#include <signal.h>

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>

#include "internal/codex/platform.hpp"
#include "internal/codex/platform_detail.hpp"
#include "support/harness.hpp"

namespace codex::testing {
namespace {

ProgramAnswer finished(int status, std::string output) {
    ProgramAnswer a;
    a.started = a.finished = true;
    a.exitStatus = status;
    a.output = std::move(output);
    return a;
}

TEST(CodexDisagreement, ReadsWhatCodexSaysAndNothingElse) {
    const std::string legacy =
        "Error loading configuration: legacy `profile = \"x\"` config is no longer supported; use `--profile x` with "
        "`x.config.toml` instead";
    const struct {
        const char* name;
        ProgramAnswer answer;
        std::optional<std::string> notice;
    } cases[] = {
        // Answers of Codex 0.169 on the files of a run.
        {"API key",
         finished(0, "API key configured - sk-q***789\nAuthentication is checked when you send a request.\n"),
         std::nullopt},
        {"no login", finished(1, "Not logged in\n"), "Not logged in"},
        {"file not loaded", finished(1, legacy + "\n"), legacy},
        {"keyring", finished(1, "Error checking login status: failed to load CLI auth from keyring: no dbus\n"),
         "Error checking login status: failed to load CLI auth from keyring: no dbus"},
        {"ChatGPT login", finished(0, "Logged in using ChatGPT\n"), "Logged in using ChatGPT"},
        // As Codex wrote it: the console escapes it on the way out.
        {"carriage return and control bytes", finished(1, "Not logged in\x1b[0m\r\n"), "Not logged in\x1b[0m"},
        {"a quoted line of config.toml with a CSI and a bidi override",
         finished(1,
                  "Error loading configuration: at `\xC2\x9B"
                  "2J \xE2\x80\xAE`\n"),
         "Error loading configuration: at `\xC2\x9B"
         "2J \xE2\x80\xAE`"},
        // Not Codex, or no answer.
        {"another program", finished(2, "usage: codex [-v] file\n"), std::nullopt},
        {"same words, other status", finished(3, "Not logged in\n"), std::nullopt},
        {"success without the words", finished(0, "ok\n"), std::nullopt},
        {"a refusal on a later line", finished(1, "warning: x\nNot logged in\n"), std::nullopt},
        {"not started", ProgramAnswer{}, std::nullopt},
        {"killed at the time limit", ProgramAnswer{true, false, -1, "Not logged in\n"}, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(codexDisagreement(c.answer), c.notice);
    }
}

TEST(CodexDisagreement, ALongLineIsCutAtACharacterBoundary) {
    const std::string longLine = "Error loading configuration: " + std::string(469, 'x') + "\u4e2d\u6587" + "tail";
    const auto notice = codexDisagreement(finished(1, longLine + "\n"));
    ASSERT_TRUE(notice.has_value());
    EXPECT_EQ(*notice, longLine.substr(0, 498));
}

TEST(RunForAnswer, GivesTheProgramItsEnvironmentAndNoInput) {
    ScopedEnv kept("CODEX_TEST_KEPT", "yes");
    ScopedEnv replaced("CODEX_HOME", "/elsewhere");
    const ProgramAnswer a = runForAnswer(
        "/bin/sh", {"sh", "-c", "echo \"$CODEX_HOME $CODEX_TEST_KEPT $0\"; cat; echo done >&2; exit 7"},
        {"CODEX_HOME=/scratch/codex"}, std::chrono::seconds(10));
    EXPECT_TRUE(a.started);
    EXPECT_TRUE(a.finished);
    EXPECT_EQ(a.exitStatus, 7);
    EXPECT_EQ(a.output, "/scratch/codex yes sh\ndone\n");
}

TEST(RunForAnswer, StopsAProgramAndItsChildrenAtTheTimeLimit) {
    TempDir dir;
    const auto start = std::chrono::steady_clock::now();
    // The child of the program keeps the output open and would outlive it.
    const ProgramAnswer a = runForAnswer(
        "/bin/sh", {"sh", "-c", "sleep 30 & echo $! > '" + dir / "child" + "'; echo started; sleep 30"}, {},
        std::chrono::milliseconds(500));
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    EXPECT_TRUE(a.started);
    EXPECT_FALSE(a.finished);
    EXPECT_EQ(a.output, "started\n");
    const pid_t child = std::stoi(readFile(dir / "child"));
    bool gone = false;
    for (int i = 0; i < 100 && !gone; ++i) {
        gone = ::kill(child, 0) != 0;
        if (!gone) ::usleep(20000);
    }
    EXPECT_TRUE(gone) << "the program's own child still runs";
}

TEST(RunForAnswer, KeepsABoundedPartOfALongOutput) {
    const ProgramAnswer a = runForAnswer("/bin/sh", {"sh", "-c", "head -c 1000000 /dev/zero"}, {},
                                         std::chrono::seconds(10));
    EXPECT_TRUE(a.finished);
    EXPECT_EQ(a.exitStatus, 0);
    EXPECT_EQ(a.output.size(), kMaxProgramOutput);
}

TEST(RunForAnswer, AProgramThatCannotStartIsNotStarted) {
    TempDir dir;
    writeFile(dir / "not-a-program", "#!/bin/sh\n", 0644);
    for (const std::string& program : {dir / "missing", dir / "not-a-program", dir.path()}) {
        const ProgramAnswer a = runForAnswer(program, {"x"}, {}, std::chrono::seconds(5));
        EXPECT_FALSE(a.finished) << program;
        EXPECT_FALSE(codexDisagreement(a).has_value());
    }
}

}  // namespace
}  // namespace codex::testing
