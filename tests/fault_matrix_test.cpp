// Every file-system call of a wizard run made to fail, and the process killed
// at every one of them, over five starting states: the user's old bytes are
// never lost, a live file is never left half written, and a failure is
// reported with the step it broke.
#include <signal.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <iostream>

#include "internal/codex/fsys.hpp"
#include "support/fault_runs.hpp"

namespace codex::testing {
namespace {

const char* const kBackupFailed = "创建备份失败: ";
const char* const kWriteFailed = "写入配置失败: ";
const char* const kCheckFailed = "写入后的静态校验失败。\n";

bool startsWith(const std::string& s, const std::string& prefix) { return s.rfind(prefix, 0) == 0; }
bool contains(const std::string& s, const std::string& part) { return s.find(part) != std::string::npos; }

// What a run without faults leaves: the new bytes and the number of calls.
struct Baseline {
    std::string config;
    std::string auth;
    size_t calls = 0;
};

Baseline baseline(const StartState& state) {
    FaultHome home(state);
    const FaultRun run = home.run("");
    EXPECT_EQ(run.result.exitCode, 0) << run.result.err;
    EXPECT_FALSE(run.hitLine);
    return {readIfPresent(home.configPath()).value_or("<missing>"), readIfPresent(home.authPath()).value_or("<missing>"),
            run.log.size()};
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
        EXPECT_TRUE(readIfPresent(f.path) == f.old || backupCopy(backup, f) == f.old) << f.name << " lost its old bytes";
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
            EXPECT_EQ(r.err, "");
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
        EXPECT_TRUE(contains(r.err, fsys::reasonText(code)));
        EXPECT_TRUE(contains(r.err, hitPath(*run.hitLine)));
        if (startsWith(r.err, kBackupFailed)) {
            // Nothing was written: every live file is exactly as it was.
            EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << "one line only";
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

// Killed at the k-th call. `inRestore` runs had auth.json's replacement fail
// first, so that the restore runs and is killed too.
void expectCrashSurvived(const FaultHome& home, const StartState& state, const Baseline& base, bool inRestore) {
    expectOldBytesKept(home, state, base);
    const std::string backup = home.backupDir();
    for (const LiveFile& f : liveFiles(home, state, base)) {
        const auto live = readIfPresent(f.path);
        if (!f.old) {
            EXPECT_TRUE(!live || live == f.fresh) << f.name << " is neither absent nor complete";
            continue;
        }
        // The restore truncates and copies back; only then may the live file
        // be partial, and only while the backup copy is complete.
        EXPECT_TRUE(live == f.old || live == f.fresh || (inRestore && backupCopy(backup, f) == f.old))
            << f.name << " holds neither its old nor its new bytes";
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
        expectCrashSurvived(home, state, base, inRestore);
    };
    for (size_t k = 1; k <= base.calls; ++k) killedRun("all:" + std::to_string(k) + ":kill", false);

    // The same while the restore runs: auth.json's rename (the second one)
    // fails, and the process is killed at each call from there on.
    const std::string failing = "rename:2:EIO";
    FaultHome probe(state);
    const FaultRun restored = probe.run(failing);
    ASSERT_EQ(restored.result.exitCode, 1) << restored.result.err;
    ASSERT_TRUE(contains(restored.result.err, "已恢复本轮备份:"));
    size_t failedAt = 0;
    while (failedAt < restored.log.size() && restored.log[failedAt].find(" FAIL ") == std::string::npos) ++failedAt;
    for (size_t k = failedAt + 2; k <= restored.log.size(); ++k) {
        killedRun(failing + ";all:" + std::to_string(k) + ":kill", true);
    }
    std::cout << "[ figures  ] " << state.name << ": " << base.calls << " kill points in a run, "
              << restored.log.size() - failedAt - 1 << " in its restore\n";
}

// What a power loss could undo: each new file is on stable storage before it
// takes its name, its directory entry right after, and the whole backup
// before the first live file is replaced.
TEST_P(FaultMatrix, BackupAndReplacementsReachStableStorageInOrder) {
    const StartState& state = GetParam();
    FaultHome home(state);
    const FaultRun run = home.run("");
    ASSERT_EQ(run.result.exitCode, 0);
    struct Call {
        std::string op, path;
    };
    std::vector<Call> calls;
    for (const std::string& line : run.log) {
        const size_t a = line.find(' ') + 1, b = line.find(' ', a);
        calls.push_back({line.substr(a, b - a), line.substr(b + 1)});
    }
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
