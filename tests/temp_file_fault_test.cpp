// A temporary file that holds the new auth.json, and so the key, when its
// replacement fails: it is emptied before it is let go, and when it cannot be
// removed, the message names it.
#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <string_view>
#include <vector>

#include "internal/codex/error.hpp"
#include "support/fault_runs.hpp"

namespace codex::testing {
namespace {

using Call = LoggedCall;

class TempFileFaults : public ::testing::Test {
protected:
    void SetUp() override {
        if (!haveFaultsBinary()) GTEST_SKIP() << "built without CODEX_FAULT_INJECTION";
    }
};

TEST_F(TempFileFaults, AFailedReplacementWhoseTemporaryFileStaysLeavesItEmptyAndNamed) {
    FaultHome probe(bothFilesState());
    const FaultRun base = probe.run("");
    ASSERT_EQ(base.result.exitCode, 0) << base.result.err;
    std::vector<Call> calls;
    for (const std::string& line : base.log) calls.push_back(parseLoggedCall(line));
    // The second temporary file is auth.json's, the one with the key.
    std::string authTemp;
    for (size_t i = 0, opens = 0; i < calls.size() && authTemp.empty(); ++i) {
        if (calls[i].op == "open" && calls[i].path.find("/.codex-qelvix-") != std::string::npos && ++opens == 2) {
            authTemp = calls[i].path;
        }
    }
    ASSERT_NE(authTemp, "");
    auto callOn = [&](const std::string& op) {
        for (size_t i = 0; i < calls.size(); ++i) {
            if (calls[i].op == op && calls[i].path == authTemp) return i + 1;
        }
        ADD_FAILURE() << "no " << op << " of " << authTemp;
        return size_t{0};
    };

    // Each step after the key is in the file fails in turn, and so does the
    // removal that follows.
    const struct {
        const char* op;       // the call that fails
        const char* errorOp;  // how its error starts
        const char* reason;
        int code;
    } cases[] = {{"write", "write", "EIO", EIO}, {"fsync", "sync", "ENOSPC", ENOSPC}, {"rename", "rename", "EIO", EIO}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.op);
        FaultHome home(bothFilesState());
        const FaultRun run = home.run("all:" + std::to_string(callOn(c.op)) + ":" + c.reason + ";remove:1:EACCES");
        const RunResult& r = run.result;
        ASSERT_EQ(r.exitCode, 1) << r.err;
        const std::vector<std::string> left = home.tempLeftovers();
        ASSERT_EQ(left.size(), 1u);
        const std::string& temp = left.front();
        EXPECT_EQ(readFile(temp), "") << "the key stayed in " << temp;
        // The first line is the write's error, and then the file left behind.
        const std::string first = r.err.substr(0, r.err.find('\n'));
        std::string want = "写入配置失败: ";
        want.append(c.errorOp).append(" ").append(temp);
        if (c.op == std::string_view("rename")) want.append(" ").append(home.authPath());
        want.append(": ").append(ReasonText(c.code));
        want.append("; removing the temporary file ").append(temp).append(": remove ").append(temp);
        want.append(": ").append(ReasonText(EACCES));
        EXPECT_EQ(first, want);
        // The wizard then restored its backup: the key is in no file at all.
        EXPECT_NE(r.err.find("\n已恢复本轮备份:\n"), std::string::npos);
        EXPECT_EQ(readIfPresent(home.authPath()), bothFilesState().auth);
        for (const auto& [entry, content] : snapshotTree(home.homeDir())) {
            EXPECT_EQ(content.find(kFaultKey), std::string::npos) << entry;
        }
    }
}

}  // namespace
}  // namespace codex::testing
