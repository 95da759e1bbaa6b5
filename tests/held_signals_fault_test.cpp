// A signal that would end the tool and arrives while the wizard backs up and
// switches the files, or while it puts them back, waits until the run has
// finished and reported; a backup that fails is taken away again, and says
// so when that fails too.
#include <signal.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <vector>

#include "internal/codex/error.hpp"
#include "support/fault_runs.hpp"

namespace codex::testing {
namespace {

// The number of the first logged call of `op` whose path holds `part`, as K
// of an "all:K:ACTION" rule; 0 when there is none.
size_t callNumber(const std::vector<std::string>& log, const std::string& op, const std::string& part) {
    for (size_t i = 0; i < log.size(); ++i) {
        const std::string& line = log[i];
        const size_t a = line.find(' ') + 1;
        if (line.compare(a, op.size() + 1, op + " ") == 0 && line.find(part, a) != std::string::npos) return i + 1;
    }
    return 0;
}

bool endsWith(const std::string& s, const std::string& suffix) {
    return s.size() >= suffix.size() && s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

class HeldSignals : public ::testing::Test {
protected:
    void SetUp() override {
        if (!haveFaultsBinary()) GTEST_SKIP() << "built without CODEX_FAULT_INJECTION";
    }
};

// Every signal whose default action ends the process, as the fault build
// names them; SIGPIPE and SIGXFSZ the tool ignores, so that a write fails
// with an error rather than ending the run.
struct EndingSignal {
    std::string name;
    int number;
    bool ignored = false;
};

std::vector<EndingSignal> endingSignals() {
    std::vector<EndingSignal> all = {
        {"SIGHUP", SIGHUP},   {"SIGINT", SIGINT},         {"SIGTERM", SIGTERM},       {"SIGQUIT", SIGQUIT},
        {"SIGABRT", SIGABRT}, {"SIGTRAP", SIGTRAP},       {"SIGSYS", SIGSYS},         {"SIGALRM", SIGALRM},
        {"SIGUSR1", SIGUSR1}, {"SIGUSR2", SIGUSR2},       {"SIGVTALRM", SIGVTALRM},   {"SIGPROF", SIGPROF},
        {"SIGXCPU", SIGXCPU}, {"SIGPIPE", SIGPIPE, true}, {"SIGXFSZ", SIGXFSZ, true},
    };
#if defined(SIGIO) && defined(__linux__)
    all.push_back({"SIGIO", SIGIO});  // elsewhere discarded by default
#endif
#ifdef SIGPWR
    all.push_back({"SIGPWR", SIGPWR});
#endif
#ifdef SIGRTMIN
    all.push_back({"SIGRTMIN", SIGRTMIN});
    all.push_back({"SIGRTMAX", SIGRTMAX});
#endif
    return all;
}

TEST_F(HeldSignals, ASignalDuringTheSwitchActsOnceItIsReported) {
    FaultHome plain(bothFilesState());
    const FaultRun base = plain.run("");
    ASSERT_EQ(base.result.exitCode, 0) << base.result.err;
    const std::string config = readFile(plain.configPath());
    const std::string auth = readFile(plain.authPath());

    // The points of the run where a signal does the most harm if it acts: in
    // the middle of the backup (a folder without its manifest), at the flush
    // of the new auth.json, the second temporary file (the key in a
    // temporary file), and between the two replacements (a new config.toml
    // beside the old auth.json).
    const size_t backupCopy = callNumber(base.log, "open", "/auth.json.bak");
    size_t keyFlush = 0, tempFlushes = 0;
    for (size_t i = 0; i < base.log.size() && keyFlush == 0; ++i) {
        if (base.log[i].find(" fsync ") != std::string::npos &&
            base.log[i].find("/.codex-qelvix-") != std::string::npos && ++tempFlushes == 2) {
            keyFlush = i + 1;
        }
    }
    ASSERT_GT(backupCopy, 0u);
    ASSERT_GT(keyFlush, 0u);
    const std::pair<const char*, std::string> points[] = {
        {"during the backup", "all:" + std::to_string(backupCopy)},
        {"at the key file's flush", "all:" + std::to_string(keyFlush)},
        {"between the replacements", "rename:1"},
    };

    for (const EndingSignal& signal : endingSignals()) {
        for (const auto& [where, rule] : points) {
            SCOPED_TRACE(signal.name + " " + where);
            FaultHome home(bothFilesState());
            const FaultRun run = home.run(rule + ":" + signal.name);
            ASSERT_TRUE(run.hitLine);
            EXPECT_NE(run.hitLine->find(" RAISE " + signal.name), std::string::npos) << *run.hitLine;
            if (signal.ignored) {
                EXPECT_EQ(run.result.exitCode, 0) << run.result.err;
            } else {
                EXPECT_EQ(run.result.termSignal, signal.number) << run.result.err;
            }
            EXPECT_EQ(run.result.err, "");
            EXPECT_EQ(readFile(home.configPath()), config);
            EXPECT_EQ(readFile(home.authPath()), auth);
            EXPECT_EQ(home.tempLeftovers(), std::vector<std::string>{});
            const std::string dir = home.backupDir();
            ASSERT_NE(dir, "");
            EXPECT_EQ(listDir(dir), (std::vector<std::string>{"auth.json.bak", "config.toml.bak", "manifest.json"}));
            // The whole success report came out before the signal acted.
            EXPECT_TRUE(endsWith(run.result.out, "Backup: " + dir + "\n已经可以打开 Codex 并使用。\n"))
                << run.result.out;
        }
    }
}

TEST_F(HeldSignals, ASignalDuringARestoreActsOnceItIsReported) {
    FaultHome probe(bothFilesState());
    const FaultRun base = probe.run("");
    ASSERT_EQ(base.result.exitCode, 0);
    // The second temporary file (for auth.json) cannot be made: the wizard
    // puts config.toml back, and its restore renames the copy into place.
    size_t tempOpens = 0, authTempOpen = 0;
    for (size_t i = 0; i < base.log.size() && authTempOpen == 0; ++i) {
        if (base.log[i].find(" open ") != std::string::npos &&
            base.log[i].find("/.codex-qelvix-") != std::string::npos && ++tempOpens == 2) {
            authTempOpen = i + 1;
        }
    }
    ASSERT_GT(authTempOpen, 0u);

    FaultHome home(bothFilesState());
    const FaultRun run = home.run("all:" + std::to_string(authTempOpen) + ":EIO;rename:2:SIGTERM");
    EXPECT_EQ(run.result.termSignal, SIGTERM) << run.result.err;
    const std::string& err = run.result.err;
    EXPECT_EQ(err.rfind("写入配置失败: ", 0), 0u) << err;
    EXPECT_TRUE(
        endsWith(err, "已恢复本轮备份:\n- restored " + home.configPath() + "\n- restored " + home.authPath() + "\n"))
        << err;
    EXPECT_EQ(readIfPresent(home.configPath()), bothFilesState().config);
    EXPECT_EQ(readIfPresent(home.authPath()), bothFilesState().auth);
    EXPECT_EQ(home.tempLeftovers(), std::vector<std::string>{});
    EXPECT_EQ(run.result.out.find("Backup: "), std::string::npos);
}

TEST_F(HeldSignals, AFailedBackupThatCannotBeTakenAwaySaysSo) {
    FaultHome probe(bothFilesState());
    const FaultRun base = probe.run("");
    ASSERT_EQ(base.result.exitCode, 0);
    const size_t authCopy = callNumber(base.log, "open", "/auth.json.bak");
    ASSERT_GT(authCopy, 0u);
    // A run without faults removes nothing before its lock file, at its end.
    ASSERT_EQ(callNumber(base.log, "remove", "/"), callNumber(base.log, "remove", "/.codex-qelvix.lock"));
    ASSERT_GT(callNumber(base.log, "remove", "/"), authCopy);

    // The copy of auth.json cannot be made, and then the copy of config.toml
    // cannot be removed.
    FaultHome home(bothFilesState());
    const FaultRun run = home.run("all:" + std::to_string(authCopy) + ":EIO;remove:1:EACCES");
    const std::string dir = home.backupDir();
    ASSERT_NE(dir, "");
    EXPECT_EQ(run.result.exitCode, 1);
    EXPECT_EQ(run.result.err, "创建备份失败: open " + dir + "/auth.json.bak: " + ReasonText(EIO) +
                                  "; removing the incomplete backup " + dir + ": remove " + dir +
                                  "/config.toml.bak: " + ReasonText(EACCES) + "\n");
    EXPECT_EQ(readIfPresent(home.configPath()), bothFilesState().config);
    EXPECT_EQ(readIfPresent(home.authPath()), bothFilesState().auth);
    // The rest was still taken away.
    EXPECT_EQ(listDir(dir), std::vector<std::string>{"config.toml.bak"});
}

}  // namespace
}  // namespace codex::testing
