// The flushes of a whole wizard run of the fault-injection build, with the
// Apple logic played on this system: which calls are made on which paths, and
// what a failing or unsupported call does to the run.
#include <gtest/gtest.h>

#include <algorithm>
#include <regex>

#include "internal/codex/error.hpp"
#include "support/fault_runs.hpp"

namespace codex::testing {
namespace {

class WizardFlushes : public ::testing::Test {
protected:
    void SetUp() override {
        if (!haveFaultsBinary()) GTEST_SKIP() << "built without CODEX_FAULT_INJECTION";
    }

    using Call = LoggedCall;
    static std::vector<Call> parse(const FaultRun& run) {
        std::vector<Call> calls;
        for (const std::string& line : run.log) calls.push_back(parseLoggedCall(line));
        return calls;
    }
    static bool isFlush(const std::string& op) { return op == "fsync" || op == "fullfsync" || op == "barrierfsync"; }

    // `path` with its leading `prefix` written as `label`.
    static std::string relabel(const std::string& path, const std::string& prefix, const std::string& label) {
        if (prefix.empty() || path.compare(0, prefix.size(), prefix) != 0) return path;
        std::string out = label;
        out.append(path, prefix.size(), std::string::npos);
        return out;
    }

    // "op path" for every flush call, the home shown as "~", the backup
    // folder as "<backup>" and temporary names as ".codex-qelvix-N".
    static std::vector<std::string> flushes(const FaultHome& home, const FaultRun& run) {
        const std::regex temp("\\.codex-qelvix-[0-9]+");
        std::vector<std::string> out;
        for (const Call& c : parse(run)) {
            if (!isFlush(c.op)) continue;
            const std::string path = relabel(relabel(c.path, home.backupDir(), "<backup>"), home.homeDir(), "~");
            out.push_back(c.op + " " + std::regex_replace(path, temp, ".codex-qelvix-N"));
        }
        return out;
    }

    // The wizard succeeded and left the new files and a complete backup.
    static void expectSuccess(const FaultHome& home, const StartState& state, const FaultRun& run) {
        EXPECT_EQ(run.result.exitCode, 0) << run.result.err;
        EXPECT_EQ(run.result.err, successNotice(state, home.backupDir()));
        EXPECT_NE(readIfPresent(home.configPath()), state.config);
        EXPECT_NE(readIfPresent(home.authPath()), state.auth);
        EXPECT_EQ(readIfPresent(home.backupDir() + "/config.toml.bak"), state.config);
        EXPECT_EQ(readIfPresent(home.backupDir() + "/auth.json.bak"), state.auth);
    }
};

TEST_F(WizardFlushes, AppleRunMakesOneFullFlushAndOrdersTheRestWithBarriers) {
    // Before: each of these ten flushes was a full drive flush.
    FaultHome home(bothFilesState());
    const FaultRun run = home.run("", "apple");
    expectSuccess(home, bothFilesState(), run);
    const std::vector<std::string> want = {
        "fsync <backup>/config.toml.bak",
        "fsync <backup>/auth.json.bak",
        "fsync <backup>/manifest.json",
        "fsync <backup>",
        "fsync ~/.codex/backups",
        "barrierfsync ~/.codex",                  // the backup is ordered before what follows
        "barrierfsync ~/.codex/.codex-qelvix-N",  // config.toml's bytes before its rename
        "fsync ~/.codex",
        "barrierfsync ~/.codex/.codex-qelvix-N",  // auth.json's bytes before its rename
        "fullfsync ~/.codex",                     // both files and their entries on disk before success
    };
    EXPECT_EQ(flushes(home, run), want);
}

TEST_F(WizardFlushes, EveryAppleRunEndsWithItsOnlyFullFlushAfterTheLastRename) {
    for (const StartState& state : startStates()) {
        SCOPED_TRACE(state.name);
        FaultHome home(state);
        const FaultRun run = home.run("", "apple");
        ASSERT_EQ(run.result.exitCode, 0) << run.result.err;
        const std::vector<Call> calls = parse(run);
        size_t fullFlushes = 0, lastFlush = 0, lastRename = 0, firstRename = calls.size();
        for (size_t i = 0; i < calls.size(); ++i) {
            if (calls[i].op == "fullfsync") ++fullFlushes;
            if (isFlush(calls[i].op)) lastFlush = i;
            if (calls[i].op == "rename") {
                lastRename = i;
                firstRename = std::min(firstRename, i);
                // The temporary file's bytes are ordered before its new name.
                size_t before = i;
                while (before > 0 && !isFlush(calls[before].op)) --before;
                EXPECT_EQ(calls[before].op + " " + calls[before].path, "barrierfsync " + calls[i].path);
            }
        }
        EXPECT_EQ(fullFlushes, 1u);
        EXPECT_GT(lastFlush, lastRename);
        EXPECT_EQ(calls[lastFlush].op + " " + calls[lastFlush].path, "fullfsync " + home.codexDir());
        // The backup's last flush, before the first temporary file is made, is a barrier.
        size_t backupEnd = firstRename;
        while (backupEnd > 0 &&
               !(isFlush(calls[backupEnd].op) && calls[backupEnd].path.find(".codex-qelvix-") == std::string::npos)) {
            --backupEnd;
        }
        EXPECT_EQ(calls[backupEnd].op, "barrierfsync");
    }
}

TEST_F(WizardFlushes, AHomeWithoutFlushesStillGetsItsFilesWritten) {
    // Every flush call of the run answers "not supported": the run succeeds
    // and each Apple flush tried every call in its line before giving up.
    for (const std::string host : {"", "apple"}) {
        for (const char* code : {"EINVAL", "ENOTSUP", "EOPNOTSUPP", "ENOTTY"}) {
            std::string fault;
            for (const char* op : {"fsync", "fullfsync", "barrierfsync"}) {
                for (int k = 1; k <= 12; ++k) {
                    fault += std::string(fault.empty() ? "" : ";") + op + ":" + std::to_string(k) + ":" + code;
                }
            }
            SCOPED_TRACE(host + " " + code);
            FaultHome home(bothFilesState());
            const FaultRun run = home.run(fault, host);
            expectSuccess(home, bothFilesState(), run);
            const std::vector<std::string> seen = flushes(home, run);
            if (host.empty()) {
                EXPECT_EQ(seen.size(), 10u);
                continue;
            }
            // Ten flushes: six handed to the drive (fsync alone), three
            // barriers (three calls each), one full flush (two calls).
            EXPECT_EQ(seen.size(), 6u * 1 + 3u * 3 + 1u * 2);
        }
    }
}

TEST_F(WizardFlushes, AFailingAppleFlushCallFailsTheRunAndIsNotRetriedAnotherWay) {
    // Each flush call of an Apple run in turn fails for real: the run fails
    // with that call's path and reason, the next call is not a fallback for
    // it, and the old files are back or were never touched.
    FaultHome probe(bothFilesState());
    const FaultRun clean = probe.run("", "apple");
    const std::vector<Call> cleanCalls = parse(clean);
    size_t tried = 0;
    for (size_t k = 1; k <= cleanCalls.size(); ++k) {
        if (!isFlush(cleanCalls[k - 1].op)) continue;
        ++tried;
        FaultHome home(bothFilesState());
        const FaultRun run = home.run("all:" + std::to_string(k) + ":EIO", "apple");
        SCOPED_TRACE(run.hitLine.value_or("call " + std::to_string(k) + " not reached"));
        const std::vector<Call> calls = parse(run);
        ASSERT_GE(calls.size(), k);
        EXPECT_EQ(calls[k - 1].rest, "FAIL " + std::to_string(EIO));
        EXPECT_EQ(run.result.exitCode, 1);
        EXPECT_NE(run.result.err.find("sync " + calls[k - 1].path + ": " + ReasonText(EIO)), std::string::npos)
            << run.result.err;
        if (k < calls.size()) {
            EXPECT_FALSE(isFlush(calls[k].op) && calls[k].path == calls[k - 1].path) << "the failure was retried";
        }
        EXPECT_EQ(readIfPresent(home.configPath()), bothFilesState().config);
        EXPECT_EQ(readIfPresent(home.authPath()), bothFilesState().auth);
        EXPECT_EQ(home.tempLeftovers(), std::vector<std::string>{});
    }
    EXPECT_EQ(tried, 10u);
}

TEST_F(WizardFlushes, AnUnsupportedFullFlushFallsBackToFsyncOnTheSamePath) {
    FaultHome home(bothFilesState());
    const FaultRun run = home.run("fullfsync:1:ENOTSUP", "apple");
    expectSuccess(home, bothFilesState(), run);
    const std::vector<std::string> seen = flushes(home, run);
    ASSERT_GE(seen.size(), 2u);
    EXPECT_EQ(seen[seen.size() - 2], "fullfsync ~/.codex");
    EXPECT_EQ(seen.back(), "fsync ~/.codex");
}

}  // namespace
}  // namespace codex::testing
