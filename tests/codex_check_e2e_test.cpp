// After a successful switch the wizard asks the Codex program on PATH, when
// there is one, whether it takes the files; status never asks.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <string>

#include "internal/codex/config.hpp"
#include "support/fixtures.hpp"
#include "support/harness.hpp"
#include "support/wizard.hpp"

namespace codex::testing {
namespace {

using namespace wizard;

const std::string kNotice = "注意: Codex 不接受写入的配置（codex login status）: ";

class CodexCheck : public ::testing::Test {
protected:
    TempDir home;
    std::string bin = fakePgrepDir(home);
    std::string log = home / "codex.log";

    // A `codex` on PATH that records how it was asked and what it read (the
    // shell's own commands only: PATH holds nothing else), then says `answer` (on standard error, as Codex does) and
    // exits with `status`.
    void fakeCodex(const std::string& answer, int status) {
        writeScript(bin, "codex",
                    "echo \"$# $1 $2|$CODEX_HOME\" >> '" + log + "'\nwhile read -r line; do echo \"$line\" >> '" + log +
                        "'; done\nprintf '%s' '" + answer + "' >&2\nexit " + std::to_string(status) + "\n");
    }
    RunResult wizard(const std::string& mode = "1") {
        RunOptions o;
        o.env = toolEnv(home.path(), bin);
        o.stdinData = mode + "\n" + kShortKey + "\n" + kShortKey + "\n";
        return runTool(o);
    }
};

TEST_F(CodexCheck, WhatCodexSaysAgainstTheFilesIsShownAndTheFilesStay) {
    const struct {
        const char* name;
        std::string answer;
        int status;
        std::string err;
    } cases[] = {
        {"API key login", "API key configured - sk-q***xyz\nAuthentication is checked when you send a request.\n", 0,
         ""},
        {"no login", "Not logged in\n", 1, kNotice + "Not logged in\n"},
        {"file not loaded",
         "Error loading configuration: approval_policy = \"untrusted\" is no longer supported; remove this setting\n",
         1,
         kNotice + "Error loading configuration: approval_policy = \"untrusted\" is no longer supported; remove this "
                   "setting\n"},
        {"ChatGPT login", "Logged in using ChatGPT\n", 0, kNotice + "Logged in using ChatGPT\n"},
        {"another program", "codex: unknown command login\n", 2, ""},
        {"another program, same status", "usage: codex FILE\n", 1, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        for (const char* mode : {"1", "2"}) {
            TempDir fresh;
            std::filesystem::remove(log);
            fakeCodex(c.answer, c.status);
            RunOptions o;
            o.env = toolEnv(fresh.path(), bin);
            o.stdinData = std::string(mode) + "\n" + kShortKey + "\n" + kShortKey + "\n";
            const RunResult r = runTool(o);
            EXPECT_EQ(r.exitCode, 0);
            EXPECT_EQ(r.out, kMenu + kKeyPrompt + kConfirmPrompt +
                                 successOutput(mode == std::string("1") ? "provider" : "simple", fresh.path(),
                                               onlyBackupDir(fresh.path())));
            EXPECT_EQ(r.err, c.err);
            EXPECT_EQ(readFile(fresh / ".codex/auth.json"), authJSONFor(kShortKey));
            // Asked once, with the Codex directory of the run and no input.
            EXPECT_EQ(readFile(log), "2 login status|" + fresh.path() + "/.codex\n");
        }
    }
}

TEST_F(CodexCheck, IsNotAskedWhenTheSwitchFailsNorByStatus) {
    fakeCodex("Not logged in\n", 1);
    // A directory where config.toml goes: the write fails.
    makeDirs(home / ".codex/config.toml");
    RunResult r = wizard();
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_FALSE(pathExists(log));

    RunOptions o;
    o.args = {"status"};
    o.env = toolEnv(home.path(), bin);
    r = runTool(o);
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_FALSE(pathExists(log));
}

TEST_F(CodexCheck, AProgramThatIsNotOnASearchedPathIsNotRun) {
    // Relative elements of PATH are not searched, nor is a file that cannot be run.
    TempDir cwd;
    writeScript(cwd.path(), "codex", "touch '" + log + "'; echo 'Not logged in' >&2; exit 1\n");
    writeFile(bin + "/codex", "#!/bin/sh\ntouch '" + log + "'\n", 0644);
    RunOptions o;
    o.env = toolEnv(home.path(), ".:" + bin);
    o.cwd = cwd.path();
    o.stdinData = "1\n" + kShortKey + "\n" + kShortKey + "\n";
    const RunResult r = runTool(o);
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_FALSE(pathExists(log));
}

}  // namespace
}  // namespace codex::testing
