// Every file-system call of a wizard run made to fail, and the process killed
// at every one of them, over five starting states, and the same again for
// every call of the restore that follows a failed write or check: the user's
// old bytes are never lost, a live file is never left half written or half
// restored, and a failure is reported with the step it broke.
#include <signal.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <iostream>

#include "internal/codex/error.hpp"
#include "support/fault_runs.hpp"

namespace codex::testing {
namespace {

const char* const kBackupFailed = "创建备份失败: ";
const char* const kSwitchFailed = "切换为主目录所有者身份失败: ";
const char* const kWriteFailed = "写入配置失败: ";
const char* const kReadFailed = "读取 config.toml 失败: ";
const char* const kCheckFailed = "写入后的静态校验失败。\n";

bool startsWith(const std::string& s, const std::string& prefix) { return s.rfind(prefix, 0) == 0; }
bool contains(const std::string& s, const std::string& part) { return s.find(part) != std::string::npos; }

// What a run without faults leaves: the new bytes and the number of calls.
struct Baseline {
    std::string config;
    std::string auth;
    size_t calls = 0;
    std::vector<std::string> log;
};

Baseline baseline(const StartState& state) {
    FaultHome home(state);
    const FaultRun run = home.run("");
    EXPECT_EQ(run.result.exitCode, 0) << run.result.err;
    EXPECT_FALSE(run.hitLine);
    return {readIfPresent(home.configPath()).value_or("<missing>"),
            readIfPresent(home.authPath()).value_or("<missing>"), run.log.size(), run.log};
}

using Call = LoggedCall;

bool endsWith(const std::string& s, const std::string& suffix) {
    return s.size() >= suffix.size() && s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// A failure that sends the wizard into its restore, as a CODEX_FAULT rule.
struct RestoreTrigger {
    const char* name;
    const char* message;  // how standard error starts
    std::string fault;
};

// Two ways in, found in a run without faults: the temporary file for
// auth.json cannot be made after config.toml was replaced (a write error),
// or config.toml cannot be opened for the check after both were replaced.
std::vector<RestoreTrigger> restoreTriggers(const Baseline& base) {
    std::vector<Call> calls;
    for (const std::string& line : base.log) calls.push_back(parseLoggedCall(line));
    size_t tempOpens = 0, authTempOpen = 0, lastRename = 0, checkOpen = 0;
    for (size_t i = 0; i < calls.size(); ++i) {
        const bool tempOpen = calls[i].op == "open" && contains(calls[i].path, "/.codex-qelvix-");
        if (tempOpen && ++tempOpens == 2) authTempOpen = i + 1;
        if (calls[i].op == "rename") lastRename = i + 1;
    }
    for (size_t i = lastRename; i < calls.size() && checkOpen == 0; ++i) {
        if (calls[i].op == "open" && endsWith(calls[i].path, "/.codex/config.toml")) checkOpen = i + 1;
    }
    EXPECT_GT(authTempOpen, 0u);
    EXPECT_GT(checkOpen, 0u);
    return {{"write error", kWriteFailed, "all:" + std::to_string(authTempOpen) + ":EIO"},
            {"failed check", kCheckFailed, "all:" + std::to_string(checkOpen) + ":EIO"}};
}

// The index in `log` of the first call that was made to fail.
size_t firstFailure(const std::vector<std::string>& log) {
    size_t i = 0;
    while (i < log.size() && log[i].find(" FAIL ") == std::string::npos) ++i;
    return i;
}

// The path of the call that was hit: "N op PATH FAIL code" or "N op PATH KILL".
std::string hitPath(const std::string& line) {
    const size_t start = line.find(' ', line.find(' ') + 1) + 1;
    return line.substr(start, line.find(' ', start) - start);
}

struct LiveFile {
    const char* name;
    std::string path;
    std::optional<std::string> old;
    std::string fresh;
    std::string copyName;
};

std::vector<LiveFile> liveFiles(const FaultHome& home, const StartState& state, const Baseline& base) {
    return {{"config.toml", home.configPath(), state.config, base.config, "config.toml.bak"},
            {"auth.json", home.authPath(), state.auth, base.auth, "auth.json.bak"}};
}

std::optional<std::string> backupCopy(const std::string& backupDir, const LiveFile& file) {
    if (backupDir.empty()) return std::nullopt;
    return readIfPresent(backupDir + "/" + file.copyName);
}

// Whatever happened, the bytes from before the run are at the live path or
// complete in the run's backup, and a linked config.toml's target is intact.
void expectOldBytesKept(const FaultHome& home, const StartState& state, const Baseline& base) {
    const std::string backup = home.backupDir();
    for (const LiveFile& f : liveFiles(home, state, base)) {
        if (!f.old) continue;
        EXPECT_TRUE(readIfPresent(f.path) == f.old || backupCopy(backup, f) == f.old)
            << f.name << " lost its old bytes";
    }
    if (state.configLinked) {
        EXPECT_EQ(readIfPresent(home.linkTarget()), state.config) << "link target changed";
    }
}

void expectNoKeyShown(const RunResult& r) {
    EXPECT_FALSE(contains(r.out, kFaultKey)) << "key on standard output";
    EXPECT_FALSE(contains(r.err, kFaultKey)) << "key on standard error";
}

class FaultMatrix : public ::testing::TestWithParam<StartState> {
protected:
    void SetUp() override {
        if (!haveFaultsBinary()) GTEST_SKIP() << "built without CODEX_FAULT_INJECTION";
    }
};

TEST_P(FaultMatrix, EveryFailingCallIsSurvivedAndReported) {
    const StartState& state = GetParam();
    const Baseline base = baseline(state);
    ASSERT_GT(base.calls, 0u);
    // The three reasons take the same ways through the tool (none of them is
    // one it tells apart), so each call gets one of them in turn.
    const std::pair<const char*, int> reasons[] = {{"EIO", EIO}, {"ENOSPC", ENOSPC}, {"EACCES", EACCES}};
    size_t endedWithSuccess = 0;
    for (size_t k = 1; k <= base.calls; ++k) {
        const auto& [reasonName, code] = reasons[k % 3];
        const std::string fault = "all:" + std::to_string(k) + ":" + reasonName;
        FaultHome home(state);
        const FaultRun run = home.run(fault);
        const RunResult& r = run.result;
        ASSERT_TRUE(run.hitLine) << fault << ": the call was not reached";
        SCOPED_TRACE(fault + " -> " + *run.hitLine + "\nstderr:\n" + r.err);

        ASSERT_EQ(r.termSignal, 0);
        expectNoKeyShown(r);
        EXPECT_EQ(home.tempLeftovers(), std::vector<std::string>{});
        expectOldBytesKept(home, state, base);
        const std::string backup = home.backupDir();
        const auto files = liveFiles(home, state, base);

        if (r.exitCode == 0) {
            // A failure the tool rightly ignores: the run must be a full success.
            ++endedWithSuccess;
            EXPECT_EQ(r.err, successNotice(state, backup));
            EXPECT_TRUE(contains(r.out, "Backup: " + backup + "\n"));
            EXPECT_FALSE(isSymlink(home.configPath()));
            for (const LiveFile& f : files) {
                EXPECT_EQ(readIfPresent(f.path), f.fresh) << f.name;
                if (f.old) {
                    EXPECT_EQ(backupCopy(backup, f), f.old) << f.name;
                }
            }
            continue;
        }

        ASSERT_EQ(r.exitCode, 1);
        EXPECT_EQ(r.out.find("Backup: "), std::string::npos);
        // The message names the step, and the reason carries the failing call.
        EXPECT_TRUE(contains(r.err, ReasonText(code)));
        EXPECT_TRUE(contains(r.err, hitPath(*run.hitLine)));
        // A failure before the first question (the checks that the backup and
        // the write can be done) uses the words of the step it foresees.
        const bool beforeQuestions = r.out.empty();
        if (startsWith(r.err, kBackupFailed) || startsWith(r.err, kSwitchFailed) || beforeQuestions) {
            ASSERT_TRUE(startsWith(r.err, kBackupFailed) || startsWith(r.err, kSwitchFailed) ||
                        startsWith(r.err, kWriteFailed) || startsWith(r.err, kReadFailed));
            // Nothing was written: every live file is exactly as it was.
            EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << "one line only";
            // A failed backup took away everything it made.
            EXPECT_EQ(backup, "");
            EXPECT_FALSE(pathExists(home.codexDir() + "/backups"));
            if (!state.config && !state.auth) {
                EXPECT_FALSE(pathExists(home.codexDir()));
            }
            for (const LiveFile& f : files) {
                EXPECT_EQ(readIfPresent(f.path), f.old) << f.name;
            }
            if (state.configLinked) {
                EXPECT_TRUE(isSymlink(home.configPath()));
            }
        } else {
            ASSERT_TRUE(startsWith(r.err, kWriteFailed) || startsWith(r.err, kCheckFailed));
            // The wizard restored its complete backup.
            EXPECT_TRUE(contains(r.err, "\n已恢复本轮备份:\n") || contains(r.err, "\n未执行任何恢复动作。\n"));
            EXPECT_FALSE(contains(r.err, "恢复备份失败"));
            for (const LiveFile& f : files) {
                EXPECT_EQ(readIfPresent(f.path), f.old) << f.name << " not restored";
                if (f.old) {
                    EXPECT_EQ(backupCopy(backup, f), f.old) << f.name;
                }
            }
        }
    }

    // One call past the last one is never reached: every call was covered.
    FaultHome past(state);
    const FaultRun beyond = past.run("all:" + std::to_string(base.calls + 1) + ":EIO");
    EXPECT_FALSE(beyond.hitLine);
    EXPECT_EQ(beyond.result.exitCode, 0);

    std::cout << "[ figures  ] " << state.name << ": " << base.calls << " injection points, " << endedWithSuccess
              << " ended in success\n";
}

// Killed at some call: every live file holds its old bytes or the whole of
// what the run wrote (nothing, when it had nothing before and the run never
// got to it).
void expectCrashSurvived(const FaultHome& home, const StartState& state, const Baseline& base) {
    expectOldBytesKept(home, state, base);
    for (const LiveFile& f : liveFiles(home, state, base)) {
        const auto live = readIfPresent(f.path);
        EXPECT_TRUE(live == f.old || live == f.fresh) << f.name << " holds neither its old nor its new bytes";
    }
}

// The backup directory after a restore ran: every copy still as it was made.
void expectBackupIntact(const FaultHome& home, const StartState& state, const Baseline& base) {
    const std::string backup = home.backupDir();
    ASSERT_NE(backup, "");
    for (const LiveFile& f : liveFiles(home, state, base)) {
        EXPECT_EQ(backupCopy(backup, f), f.old) << f.name << " backup copy";
    }
}

TEST_P(FaultMatrix, AKillAtEveryCallLosesNothing) {
    const StartState& state = GetParam();
    const Baseline base = baseline(state);
    // Runs one wizard that is killed where `fault` says, and checks what it left.
    const auto killedRun = [&](const std::string& fault, bool inRestore) {
        FaultHome home(state);
        const FaultRun run = home.run(fault);
        ASSERT_TRUE(run.hitLine) << fault;
        SCOPED_TRACE(fault + " -> " + *run.hitLine);
        EXPECT_EQ(run.result.termSignal, SIGKILL);
        expectNoKeyShown(run.result);
        expectCrashSurvived(home, state, base);
        if (inRestore) expectBackupIntact(home, state, base);
    };
    for (size_t k = 1; k <= base.calls; ++k) killedRun("all:" + std::to_string(k) + ":kill", false);

    // The same while the restore runs: after each way into it, the process
    // is killed at each call from the one after the failure on.
    std::cout << "[ figures  ] " << state.name << ": " << base.calls << " kill points in a run";
    for (const RestoreTrigger& trigger : restoreTriggers(base)) {
        FaultHome probe(state);
        const FaultRun restored = probe.run(trigger.fault);
        ASSERT_EQ(restored.result.exitCode, 1) << restored.result.err;
        ASSERT_TRUE(startsWith(restored.result.err, trigger.message)) << restored.result.err;
        ASSERT_FALSE(contains(restored.result.err, "恢复备份失败")) << restored.result.err;
        const size_t failedAt = firstFailure(restored.log);
        for (size_t k = failedAt + 2; k <= restored.log.size(); ++k) {
            killedRun(trigger.fault + ";all:" + std::to_string(k) + ":kill", true);
        }
        std::cout << ", " << restored.log.size() - failedAt - 1 << " in its restore after a " << trigger.name;
    }
    std::cout << "\n";
}

// The calls of `log` after the failure at `failedAt`: each file put back is
// flushed before its rename, and the directory after it; a removal is
// followed by a flush of the directory too, before the next change.
void expectRestoreDurable(const std::vector<std::string>& log, size_t failedAt, const std::string& codexDir) {
    std::vector<Call> calls;
    for (size_t i = failedAt + 1; i < log.size(); ++i) calls.push_back(parseLoggedCall(log[i]));
    size_t changes = 0;
    for (size_t i = 0; i < calls.size(); ++i) {
        const bool renamed = calls[i].op == "rename";
        const bool removed = calls[i].op == "remove" && (endsWith(calls[i].path, "/.codex/config.toml") ||
                                                         endsWith(calls[i].path, "/.codex/auth.json"));
        if (!renamed && !removed) continue;
        ++changes;
        if (renamed) {
            size_t flushed = 0;
            while (flushed < i && !(calls[flushed].op == "fsync" && calls[flushed].path == calls[i].path)) ++flushed;
            EXPECT_LT(flushed, i) << calls[i].path << " renamed before it was flushed";
        }
        size_t next = i + 1;
        while (next < calls.size() && calls[next].op != "rename" &&
               !(calls[next].op == "remove" && !contains(calls[next].path, "/.codex-qelvix-"))) {
            ++next;
        }
        bool dirFlushed = false;
        for (size_t j = i + 1; j < next; ++j) dirFlushed |= calls[j].op == "fsync" && calls[j].path == codexDir;
        EXPECT_TRUE(dirFlushed) << calls[i].op << " " << calls[i].path << " not followed by a flush of the directory";
    }
    EXPECT_GT(changes, 0u) << "the restore changed nothing";
}

// A second failure at every call after the one that sent the wizard into its
// restore: a restore that fails leaves each live file whole, old or as the
// run wrote it, and says why; one that succeeds has put every file back. The
// backup is intact either way.
TEST_P(FaultMatrix, EveryFailingCallOfTheRestoreLeavesWholeFiles) {
    const StartState& state = GetParam();
    const Baseline base = baseline(state);
    const std::pair<const char*, int> reasons[] = {{"EIO", EIO}, {"ENOSPC", ENOSPC}, {"EACCES", EACCES}};
    std::cout << "[ figures  ] " << state.name << ":";
    for (const RestoreTrigger& trigger : restoreTriggers(base)) {
        FaultHome probe(state);
        const FaultRun first = probe.run(trigger.fault);
        ASSERT_EQ(first.result.exitCode, 1) << first.result.err;
        const size_t failedAt = firstFailure(first.log);
        expectRestoreDurable(first.log, failedAt, probe.codexDir());
        size_t restoreFailed = 0;
        for (size_t k = failedAt + 2; k <= first.log.size(); ++k) {
            const auto& [reasonName, code] = reasons[k % 3];
            const std::string fault = trigger.fault + ";all:" + std::to_string(k) + ":" + reasonName;
            FaultHome home(state);
            const FaultRun run = home.run(fault);
            const RunResult& r = run.result;
            ASSERT_TRUE(run.hitLine) << fault << ": the call was not reached";
            SCOPED_TRACE(fault + " -> " + *run.hitLine + "\nstderr:\n" + r.err);

            ASSERT_EQ(r.termSignal, 0);
            EXPECT_EQ(r.exitCode, 1);
            EXPECT_TRUE(startsWith(r.err, trigger.message));
            expectNoKeyShown(r);
            EXPECT_EQ(home.tempLeftovers(), std::vector<std::string>{});
            expectOldBytesKept(home, state, base);
            expectBackupIntact(home, state, base);
            const auto files = liveFiles(home, state, base);
            const size_t failedLine = r.err.find("\n恢复备份失败: ");
            if (failedLine != std::string::npos) {
                ++restoreFailed;
                // The restore's own line carries the failing call.
                const std::string line = r.err.substr(failedLine + 1, r.err.find('\n', failedLine + 1) - failedLine);
                EXPECT_TRUE(contains(line, ReasonText(code)));
                EXPECT_TRUE(contains(line, hitPath(*run.hitLine)));
                expectCrashSurvived(home, state, base);
            } else {
                EXPECT_TRUE(contains(r.err, "\n已恢复本轮备份:\n") || contains(r.err, "\n未执行任何恢复动作。\n"));
                for (const LiveFile& f : files) {
                    EXPECT_EQ(readIfPresent(f.path), f.old) << f.name << " not restored";
                }
            }
        }
        // One call past the last one is never reached: every call was covered.
        FaultHome past(state);
        const FaultRun beyond = past.run(trigger.fault + ";all:" + std::to_string(first.log.size() + 1) + ":EIO");
        EXPECT_EQ(beyond.log.size(), first.log.size());
        EXPECT_EQ(std::count_if(beyond.log.begin(), beyond.log.end(),
                                [](const std::string& line) { return contains(line, " FAIL "); }),
                  1);
        std::cout << " after a " << trigger.name << " " << first.log.size() - failedAt - 1 << " injection points, "
                  << restoreFailed << " failed the restore;";
    }
    std::cout << "\n";
}

// What a power loss could undo: each new file is on stable storage before it
// takes its name, its directory entry right after, and the whole backup
// before the first live file is replaced.
TEST_P(FaultMatrix, BackupAndReplacementsReachStableStorageInOrder) {
    const StartState& state = GetParam();
    FaultHome home(state);
    const FaultRun run = home.run("");
    ASSERT_EQ(run.result.exitCode, 0);
    std::vector<Call> calls;
    for (const std::string& line : run.log) calls.push_back(parseLoggedCall(line));
    auto indexOf = [&](const std::string& op, const std::string& path, size_t from = 0) {
        for (size_t i = from; i < calls.size(); ++i) {
            if (calls[i].op == op && calls[i].path == path) return i;
        }
        return calls.size();
    };
    size_t firstRename = calls.size();
    for (size_t i = 0; i < calls.size() && firstRename == calls.size(); ++i) {
        if (calls[i].op == "rename") firstRename = i;
    }
    ASSERT_LT(firstRename, calls.size());

    const std::string backup = home.backupDir();
    std::vector<std::string> mustBeSynced = {backup, home.codexDir() + "/backups", backup + "/manifest.json"};
    if (state.config) mustBeSynced.push_back(backup + "/config.toml.bak");
    if (state.auth) mustBeSynced.push_back(backup + "/auth.json.bak");
    // The backups folder is new in every state here, so the Codex directory
    // holding its entry is flushed; when that was new too, so is the home.
    mustBeSynced.push_back(home.codexDir());
    if (!state.config && !state.auth) mustBeSynced.push_back(home.codexDir().substr(0, home.codexDir().rfind('/')));
    for (const std::string& path : mustBeSynced) {
        EXPECT_LT(indexOf("fsync", path), firstRename) << path << " not flushed before the first replacement";
    }

    size_t renames = 0;
    for (size_t i = 0; i < calls.size(); ++i) {
        if (calls[i].op != "rename") continue;
        ++renames;
        const std::string& temp = calls[i].path;
        EXPECT_LT(indexOf("fsync", temp), i) << temp << " renamed before it was flushed";
        size_t nextRename = i + 1;
        while (nextRename < calls.size() && calls[nextRename].op != "rename") ++nextRename;
        EXPECT_LT(indexOf("fsync", home.codexDir(), i), nextRename)
            << "directory not flushed after renaming " << temp << " and before the next replacement";
    }
    EXPECT_EQ(renames, 2u);
}

// The shipped tool has no fault injection: the same request changes nothing.
TEST(ShippedTool, IgnoresFaultRequests) {
    TempDir root;
    RunOptions options;
    options.env = toolEnv(root / "home", fakePgrepDir(root, 1));
    options.env["CODEX_FAULT"] = "all:1:EIO";
    options.env["CODEX_FAULT_LOG"] = root / "calls.log";
    options.stdinData = "\n" + kFaultKey + "\n" + kFaultKey + "\n";
    const RunResult r = runTool(options);
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_FALSE(pathExists(root / "calls.log"));
}

INSTANTIATE_TEST_SUITE_P(StartStates, FaultMatrix, ::testing::ValuesIn(startStates()),
                         [](const ::testing::TestParamInfo<StartState>& param) { return param.param.name; });

}  // namespace
}  // namespace codex::testing
